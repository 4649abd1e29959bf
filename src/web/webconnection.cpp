/*
 * Runs one HTTP connection as a state machine over a non-blocking socket. It collects the request
 * line and headers and passes them to the server; after that the connection is driven by an answer
 * to send, a body to receive, a wait for a control decision, or a handler that borrows the socket.
 * The phase decides which socket events and clocks count. Each way out sets the phase to Closed
 * and then tells the server to forget the connection.
 */
#include "web/webconnection.h"

#include <QDebug>
#include <QHostAddress>
#include <QSocketNotifier>

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/diagnostics.h"
#include "common/peeraddress.h"
#include "web/sceneupload.h"
#include "web/webcontrol.h"
#include "web/webserver.h"

namespace {
// A request line longer than this is refused: no page or file has such a name.
const int requestLineLimit = 8192;
// The request line with its header lines; browsers send a few kilobytes.
const int headerBlockLimit = 65536;
// Browsers send their header block in one piece: a request line followed by
// this much silence is answered with what has arrived.
const qint64 headerGraceMs = 100;
// Bytes taken from the socket per read.
const int readChunkBytes = 16384;

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }
} // namespace

WebConnection::WebConnection(int socketDescriptor, WebServer &server)
    : QObject(&server)
    , server(server)
    , socketDescriptor(socketDescriptor)
    , acceptedAt(server.now())
    , lastActive(acceptedAt)
    , deadlineMs(server.connectionDeadline())
{
    ::fcntl(socketDescriptor, F_SETFL, O_NONBLOCK);
}

// The notifiers go before the descriptor is closed, so none watches a number the system may
// already have given to another socket.
WebConnection::~WebConnection()
{
    delete readNotifier;
    delete writeNotifier;
    if (socketDescriptor >= 0)
        ::close(socketDescriptor);
}

// Reads at once, so a request that has already arrived whole needs no notifier.
void WebConnection::begin() { onReadable(); }

bool WebConnection::isWaitingForRequest() const { return phase == Phase::Reading; }

qint64 WebConnection::lastActivity() const { return lastActive; }

void WebConnection::checkClocks(qint64 now)
{
    if (phase == Phase::Closed)
        return;
    // An upload or a pending decision is timed from its last activity, so a long upload may
    // outlast the deadline as long as bytes keep coming. The other phases are timed from the
    // accept.
    if (phase == Phase::Body || phase == Phase::Control) {
        if (now - lastActive >= deadlineMs) {
            qCDebug(farmDiagnostics).noquote() << "control request silent too long, closed:" << peer();
            finish();
        }
        return;
    }
    if (now - acceptedAt >= deadlineMs) {
        // The handler is using the socket; it is closed when it comes back.
        if (phase == Phase::WithHandler) {
            // takeBack() looks at this flag and closes the socket instead of sending on.
            pastDeadline = true;
            return;
        }
        qCDebug(farmDiagnostics).noquote() << "connection closed at its deadline:" << peer();
        finish();
        return;
    }
    // The request line is there but no blank line has followed. With the last bytes at 5000 ms,
    // the first check at 5100 ms or later goes ahead.
    if (phase == Phase::Reading && requestLineEnd >= 0 && now - lastActive >= headerGraceMs)
        requestComplete();
}

void WebConnection::dropAsIdle()
{
    qCDebug(farmDiagnostics).noquote() << "too many connections, the longest idle one closed:" << peer();
    finish();
}

void WebConnection::onReadable()
{
    if (phase == Phase::Body) {
        readBody();
        return;
    }
    if (phase != Phase::Reading)
        return;
    char chunk[readChunkBytes];
    bool peerDone = false;
    for (;;) {
        // Until the line's end is found the smaller limit holds: with 8000 bytes received, room is
        // 8192 - 8000 = 192.
        const int limit = requestLineEnd < 0 ? requestLineLimit : headerBlockLimit;
        const int room = qMin(limit - received.size(), readChunkBytes);
        if (room <= 0)
            break;
        const ssize_t got = ::recv(socketDescriptor, chunk, size_t(room), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && wouldBlock())
            break;
        // Zero means the peer has ended its side; other errors are treated the same way.
        if (got <= 0) {
            peerDone = true;
            break;
        }
        const int before = received.size();
        received.append(chunk, int(got));
        lastActive = server.now();
        if (requestLineEnd < 0)
            requestLineEnd = received.indexOf('\n', before);
        // A short read has emptied the socket.
        if (got < room)
            break;
    }

    if (requestLineEnd < 0 && received.size() >= requestLineLimit) {
        qCDebug(farmDiagnostics).noquote() << "request line too long, connection closed:" << peer();
        finish();
        return;
    }
    // A peer that has ended its side after a request line still gets the answer.
    if (requestLineEnd >= 0
        && (peerDone || received.size() >= headerBlockLimit || received.contains("\r\n\r\n")
            || received.contains("\n\n"))) {
        requestComplete();
        return;
    }
    // The peer left before finishing its request line, so there is nothing to answer.
    if (peerDone) {
        finish();
        return;
    }
    if (!readNotifier) {
        readNotifier = new QSocketNotifier(socketDescriptor, QSocketNotifier::Read, this);
        connect(readNotifier, &QSocketNotifier::activated, this, &WebConnection::onReadable);
    }
}

void WebConnection::requestComplete()
{
    // Later bytes wait in the kernel until receiveBody() switches the notifier on again.
    if (readNotifier)
        readNotifier->setEnabled(false);
    // Set before the call, because the server may move this connection to another phase during it,
    // and a later assignment would undo that.
    phase = Phase::Writing;
    server.answer(*this, received);
}

// `start` is written ahead of anything read here, since file and hash take the bytes in order. If
// it is longer than the announced length, write() refuses it and the connection closes.
void WebConnection::receiveBody(std::unique_ptr<SceneUpload> bodyUpload, const QByteArray &start)
{
    phase = Phase::Body;
    upload = std::move(bodyUpload);
    lastActive = server.now();
    if (!upload->write(start.constData(), start.size())) {
        finish();
        return;
    }
    if (readNotifier)
        readNotifier->setEnabled(true);
    // `start` may already complete the body, and bytes may be waiting in the socket, so this does
    // not wait for a signal.
    readBody();
}

void WebConnection::readBody()
{
    char chunk[readChunkBytes];
    while (!upload->isWhole()) {
        // Asks for no more than is missing, so nothing beyond the body is read: with 5000 bytes to
        // go it asks for 5000, not 16384.
        const ssize_t got = ::recv(socketDescriptor, chunk, size_t(qMin<qint64>(readChunkBytes, upload->missingBytes())), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && wouldBlock())
            break;
        if (got <= 0 || !upload->write(chunk, got)) {
            qCDebug(farmDiagnostics).noquote() << "scene upload ended before its length:" << peer();
            finish();
            return;
        }
        lastActive = server.now();
    }
    if (upload->isWhole()) {
        if (readNotifier)
            readNotifier->setEnabled(false);
        // The phase changes before the hand-over for the same reason as in requestComplete(). The
        // upload now belongs to the receiver, and `upload` is null afterwards.
        phase = Phase::Control;
        server.control.bodyArrived(*this, std::move(upload));
        return;
    }
    if (!readNotifier) {
        readNotifier = new QSocketNotifier(socketDescriptor, QSocketNotifier::Read, this);
        connect(readNotifier, &QSocketNotifier::activated, this, &WebConnection::onReadable);
    }
}

void WebConnection::sendInterim(const QByteArray &bytes)
{
    // The first bytes on a fresh connection: the socket's buffer takes them.
    ssize_t sent = -1;
    do
        sent = ::send(socketDescriptor, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
}

void WebConnection::awaitControl()
{
    phase = Phase::Control;
    // The wait gets a full deadline of its own, counted from now.
    lastActive = server.now();
}

bool WebConnection::isAwaitingControl() const { return phase == Phase::Control; }

void WebConnection::send(WebAnswer ready)
{
    phase = Phase::Writing;
    answer = std::move(ready);
    // An empty answer means closing without sending a byte.
    if (answer.isEmpty()) {
        finish();
        return;
    }
    continueSending();
}

int WebConnection::handOver()
{
    phase = Phase::WithHandler;
    const int handed = socketDescriptor;
    // The caller owns the descriptor now; -1 keeps finish() and the destructor from closing it
    // under the handler.
    socketDescriptor = -1;
    return handed;
}

// For a handler that does not give the socket back. There is nothing to close here, as handOver()
// already cleared the descriptor.
void WebConnection::handlerFinished()
{
    phase = Phase::Closed;
    server.forget(this);
}

void WebConnection::takeBack(WebAnswer rest, int handedBack)
{
    // Restored first, so that finish() below closes it when the deadline passed meanwhile.
    socketDescriptor = handedBack;
    phase = Phase::Writing;
    if (pastDeadline) {
        finish();
        return;
    }
    answer = std::move(rest);
    continueSending();
}

void WebConnection::onWritable()
{
    // A signal that comes in another phase is ignored.
    if (phase == Phase::Writing)
        continueSending();
}

void WebConnection::continueSending()
{
    // Done and Failed both end the connection: it carries one answer and is not reused.
    if (answer.sendOn(socketDescriptor) != WebAnswer::Progress::Blocked) {
        finish();
        return;
    }
    // Moves only what lastActivity() reports; while writing, the deadline still runs from the
    // accept.
    lastActive = server.now();
    // Stays enabled once made, so each writable signal sends the next part until finish() turns it
    // off.
    if (!writeNotifier) {
        writeNotifier = new QSocketNotifier(socketDescriptor, QSocketNotifier::Write, this);
        connect(writeNotifier, &QSocketNotifier::activated, this, &WebConnection::onWritable);
    }
}

void WebConnection::finish()
{
    // A second call does nothing, so the server is told once.
    if (phase == Phase::Closed)
        return;
    phase = Phase::Closed;
    // Switched off, not deleted, because finish() can run inside a slot these notifiers have just
    // called.
    if (readNotifier)
        readNotifier->setEnabled(false);
    if (writeNotifier)
        writeNotifier->setEnabled(false);
    if (socketDescriptor >= 0)
        ::close(socketDescriptor);
    socketDescriptor = -1;
    answer = WebAnswer();
    upload.reset();
    // Comes last, after the descriptor, answer and upload are released, so nothing here is touched
    // after it.
    server.forget(this);
}

QHostAddress WebConnection::peerAddress() const
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // Also fails once the descriptor is -1, which gives a null address.
    if (::getpeername(socketDescriptor, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return QHostAddress();
    return QHostAddress(reinterpret_cast<const sockaddr *>(&address));
}

// Needs the open socket, which is why the messages above are written before finish() is called.
QString WebConnection::peer() const
{
    const QHostAddress address = peerAddress();
    return address.isNull() ? QStringLiteral("unknown peer") : PeerAddress::text(address);
}
