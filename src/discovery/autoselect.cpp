/*
 * Runs a timed exchange of UDP broadcasts: startPriorityPhase() sends this machine's number, and a
 * timer leads to endPriorityPhase(), which sends the server query or waits idle. Both ways end in
 * queryWaitEnded(), and the next phase is left to the caller. Arriving datagrams are handled apart
 * from these timers, by a slot that fills the priority map or emits serverFound().
 * priorityPhaseActive is the gate that keeps a second phase from starting.
 */
#include "discovery/autoselect.h"

#include <QNetworkDatagram>
#include <QRandomGenerator>
#include <QTime>
#include <QTimer>

#include "common/datagramreader.h"
#include "common/diagnostics.h"
#include "common/peeraddress.h"

namespace {
// Priorities run from 0 to 30000.
const quint32 priorityRange = 30001;
} // namespace

AutoSelect::AutoSelect(QObject *parent)
    : AutoSelect(Settings(), parent)
{
}

AutoSelect::AutoSelect(const Settings &settings, QObject *parent)
    : QObject(parent)
    , settings(settings)
{
    QRandomGenerator generator(static_cast<quint32>(QTime::currentTime().msec()));
    ownPriority = generator.generate() % priorityRange;
    socket.bind(QHostAddress::Any, settings.port);
    // Queued, so a datagram is handled from the event loop and not inside the socket's own signal.
    connect(&socket, &QUdpSocket::readyRead, this, &AutoSelect::readPendingDatagram, Qt::QueuedConnection);
}

void AutoSelect::setServerRunningCheck(std::function<bool()> check)
{
    serverRunning = std::move(check);
}

void AutoSelect::setFarmKey(const FarmKey &key)
{
    datagramTag = DatagramTag(key);
}

void AutoSelect::startPriorityPhase()
{
    if (priorityPhaseActive)
        return;
    priorityPhaseActive = true;
    broadcast(QByteArrayLiteral("p#") + QByteArray::number(ownPriority), settings.port);
    qCDebug(farmDiagnostics) << "Dialog::initBroadcast";
    deadline = now() + settings.priorityPhaseMs;
    QTimer::singleShot(settings.priorityPhaseMs, this, &AutoSelect::endPriorityPhase);
    emit phaseChanged(Phase::Priority);
}

void AutoSelect::restart()
{
    // Clearing the flag first lets startPriorityPhase() pass its guard, also after hold().
    priorityPhaseActive = false;
    startPriorityPhase();
}

void AutoSelect::hold()
{
    priorityPhaseActive = true;
}

bool AutoSelect::searching() const
{
    return priorityPhaseActive;
}

qint64 AutoSelect::remainingMs() const
{
    return deadline - now();
}

quint32 AutoSelect::priority() const
{
    return ownPriority;
}

const QMap<quint32, QHostAddress> &AutoSelect::heardPriorities() const
{
    return priorities;
}

// Nobody heard, not even this machine itself: its datagram was lost, or the
// network is not up yet. No server is asked; after a query's wait the end is
// reported as a query's, so that the next cycle tries again.
void AutoSelect::endPriorityPhase()
{
    if (priorities.isEmpty()) {
        // The flag stays set on this path, so startPriorityPhase() does nothing from here, while
        // restart() clears it first.
        deadline = now() + settings.serverQueryWaitMs;
        QTimer::singleShot(settings.serverQueryWaitMs, this, &AutoSelect::queryWaitEnded);
        emit phaseChanged(Phase::Idle);
        return;
    }
    queryServers();
}

void AutoSelect::queryServers()
{
    broadcast(QByteArrayLiteral("TALVESERVER"), settings.serverPort);
    qCDebug(farmDiagnostics) << "calling available Servers..";
    // From here startPriorityPhase() works again, even before the query's wait is over.
    priorityPhaseActive = false;
    QTimer::singleShot(settings.serverQueryWaitMs, this, &AutoSelect::queryWaitEnded);
    deadline = now() + settings.serverQueryWaitMs;
    emit phaseChanged(Phase::Query);
}

void AutoSelect::readPendingDatagram()
{
    const QNetworkDatagram datagram = DatagramReader::next(socket);
    if (!datagram.isValid())
        return;
    QByteArray opened;
    // Without a key everything is accepted here; with one, untagged, forged, untimely and repeated
    // datagrams are dropped silently.
    if (datagramTag.open(datagram.data(), opened) != DatagramTag::Verdict::Accepted)
        return;
    const QString text = DatagramReader::text(opened);

    if (text.startsWith(QLatin1String("p#"))) {
        QString number = text;
        number.remove(QLatin1String("p#"));
        // The map is keyed by priority: "p#1200" gives key 1200, and two machines that drew the
        // same number share one entry.
        priorities.insert(number.toUInt(), PeerAddress::normalized(datagram.senderAddress()));
    }
    // An unset check counts as no own server running, so the answer is then reported.
    if (text.startsWith(QLatin1String("s#")) && !(serverRunning && serverRunning()))
        emit serverFound();
}

void AutoSelect::broadcast(const QByteArray &datagram, quint16 port)
{
    sendSocket.writeDatagram(datagramTag.seal(datagram), QHostAddress::Broadcast, port);
    sendSocket.flush();
}

qint64 AutoSelect::now() const
{
    return settings.clock();
}
