/*
 * Drives a socket's connect with a single-shot timer: begin() resets the counters, connectNow()
 * starts an attempt and arms the timer, and retry() either waits on, gives way to an answer, or
 * aborts and connects again. The socket's connected and errorOccurred signals stop the timer.
 */
#include "transport/connectionattempt.h"

#include <QAbstractSocket>

#include <poll.h>

#include "common/diagnostics.h"

namespace {
// The kernel has an answer (a connection or a refusal) that the event loop
// has not yet reported.
bool answered(const QAbstractSocket &socket)
{
    pollfd connecting{static_cast<int>(socket.socketDescriptor()), POLLOUT, 0};
    // The zero timeout makes poll() return at once. A socket without a descriptor yields -1 and
    // counts as unanswered.
    return connecting.fd >= 0 && ::poll(&connecting, 1, 0) > 0;
}
} // namespace

ConnectionAttempt::ConnectionAttempt(QAbstractSocket *socket, QObject *parent)
    : QObject(parent)
    , socket(socket)
{
    retryTimer.setSingleShot(true);
    connect(&retryTimer, &QTimer::timeout, this, &ConnectionAttempt::retry);
    connect(socket, &QAbstractSocket::connected, this, &ConnectionAttempt::stop);
    connect(socket, &QAbstractSocket::errorOccurred, this, &ConnectionAttempt::stop);
}

void ConnectionAttempt::start(const QString &peer, quint16 toPort)
{
    host = peer;
    // A null address is what makes connectNow() use the host name.
    address.clear();
    begin(toPort);
}

void ConnectionAttempt::start(const QHostAddress &peer, quint16 toPort)
{
    host.clear();
    address = peer;
    begin(toPort);
}

void ConnectionAttempt::begin(quint16 toPort)
{
    port = toPort;
    made = 0;
    retryMs = firstRetryMs;
    connectNow();
}

void ConnectionAttempt::connectNow()
{
    ++made;
    if (address.isNull())
        socket->connectToHost(host, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    else
        socket->connectToHost(address, port, QIODevice::ReadWrite);
    retryTimer.start(retryMs);
}

int ConnectionAttempt::attempts() const
{
    return made;
}

void ConnectionAttempt::retry()
{
    // A name lookup has sent no SYN yet, so it is left to continue and does not count as an
    // attempt.
    if (socket->state() == QAbstractSocket::HostLookupState) {
        retryTimer.start(retryMs);
        return;
    }
    // Also ends the retries when the connect failed before connectNow() armed the timer.
    if (socket->state() != QAbstractSocket::ConnectingState || answered(*socket))
        return;
    socket->abort();
    qCDebug(farmDiagnostics) << "no answer to a connection to" << (address.isNull() ? host : address.toString())
                             << port << "yet, attempt" << made + 1;
    // The waits run 250, 500, 1000, 2000 and then 2000 ms again, so attempts start at about 0,
    // 250, 750, 1750 and 3750 ms.
    retryMs = qMin(2 * retryMs, longestRetryMs);
    connectNow();
}

void ConnectionAttempt::stop()
{
    retryTimer.stop();
}
