/*
 * Exchanges UDP datagrams with the workers: it sends them calls and sorts what comes back by its
 * text. Incoming data must pass the tag check in handleDatagram before it touches the roster, and
 * everything outgoing leaves through send, which seals it with the same tag object. Free answers
 * go out as signals, while busy and hash answers go straight to the roster, whose addresses in
 * turn decide who is called by unicast. Answers arrive on a socket that start binds and stop
 * closes; calls use a second socket and depend on neither.
 */
#include "server/workerregistry.h"

#include <QDateTime>
#include <QNetworkDatagram>

#include "common/datagramreader.h"
#include "common/diagnostics.h"
#include "common/peeraddress.h"
#include "discovery/broadcastreach.h"
#include "discovery/workerroster.h"
#include "server/calldigest.h"
#include "server/serverconsole.h"
#include "server/serversettings.h"

namespace {
const int workerHashLength = 32;
} // namespace

WorkerRegistry::WorkerRegistry(WorkerRoster &roster, CallDigest &calls, ServerConsole &console,
                               const ServerSettings &settings, QObject *parent)
    : QObject(parent)
    , roster(roster)
    , calls(calls)
    , console(console)
    , settings(settings)
{
    // Queued, so an answer is handled from the event loop and not inside the socket's own signal.
    connect(&answerSocket, &QUdpSocket::readyRead, this, &WorkerRegistry::processPendingDatagrams,
            Qt::QueuedConnection);
}

bool WorkerRegistry::start()
{
    running = true;
    return answerSocket.bind(QHostAddress::Any, settings.serverUdpPort);
}

void WorkerRegistry::stop()
{
    answerSocket.close();
    running = false;
}

bool WorkerRegistry::isListening() const
{
    return answerSocket.state() == QAbstractSocket::BoundState;
}

// The port really bound, which differs from the settings when they ask for port 0; it is 0 while
// the socket is not bound.
quint16 WorkerRegistry::answerPort() const
{
    return answerSocket.localPort();
}

void WorkerRegistry::processPendingDatagrams()
{
    const QNetworkDatagram datagram = DatagramReader::next(answerSocket);
    if (datagram.isValid())
        handleDatagram(datagram.data(), datagram.senderAddress());
}

void WorkerRegistry::setFarmKey(const FarmKey &key)
{
    datagramTag = DatagramTag(key);
}

void WorkerRegistry::handleDatagram(const QByteArray &data, const QHostAddress &from)
{
    const QHostAddress sender = PeerAddress::normalized(from);
    const QString senderText = PeerAddress::text(sender);
    QByteArray opened;
    const DatagramTag::Verdict verdict = datagramTag.open(data, opened);
    // A refused datagram ends here, so it neither changes the roster nor gets an answer. The
    // notice is limited per sender, which keeps a host that repeats itself from flooding the
    // console.
    if (verdict != DatagramTag::Verdict::Accepted) {
        if (refusals.due(senderText, QDateTime::currentMSecsSinceEpoch()))
            console.say(QStringLiteral("Ignored datagrams from %1: %2 (noted once a minute)")
                            .arg(senderText, QLatin1String(DatagramTag::describe(verdict))));
        return;
    }
    const QString text = DatagramReader::text(opened);

    // The last character carries the worker's state: 1 is free for CPU work, 2 free for GPU work,
    // 0 busy. "BLENDER2" thus emits the GPU signal with the sender's address. Another ending emits
    // nothing, but still counts as a list change.
    if (text.contains(QLatin1String("BLENDER"))) {
        const QString answer = senderText + QLatin1Char('%') + text;
        const QString address = answer.section(QLatin1Char('%'), 0, 0);
        if (answer.endsWith(QLatin1Char('1')))
            emit udpConnectionCPUImpulse(address);
        else if (answer.endsWith(QLatin1Char('2')))
            emit udpConnectionGPUImpulse(address);
        else if (answer.endsWith(QLatin1Char('0')))
            roster.noteBusyAnswer(address, QDateTime::currentMSecsSinceEpoch());
        roster.countListChange();
    } else if (text.startsWith(QLatin1Char('#'))) {
        // The digest is the last 32 characters, whatever stands between it and the leading "#". A
        // shorter answer is taken whole, "#" included.
        const QString workerHash = text.right(workerHashLength);
        qCDebug(farmDiagnostics).nospace() << "Hash-Compare: client: " << workerHash << " - server: " << calls.scene();
        const bool fileHashMatch = workerHash == calls.scene();
        qCDebug(farmDiagnostics) << (fileHashMatch ? "Hashes match" : "Hashes do not match");
        // One time serves all three calls below, so the digest check, the noted answer and the
        // list's age limit are measured from the same moment.
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        roster.noteHashAnswer(senderText, workerHash, calls.markAgrees(workerHash, now), now);
        roster.updateLists(senderText, fileHashMatch, now, settings.onlineAgeLimitMs);
    }

    // Tested apart from the branches above, so a text they already handled can be a query too.
    // Datagrams can also be handed in directly, without the socket; the running flag keeps a
    // stopped server from answering those.
    if (text.endsWith(QLatin1String("TALVESERVER")) && running) {
        send(QByteArrayLiteral("s#"), sender, settings.autoSelectPort);
    }
}

// Workers beyond a router named this server themselves; they hear its calls
// only by unicast, which tells them it is alive and asks for their scene.
// Gone workers are not called: forged answers must not make the server a
// sender of datagrams to any address someone names.
void WorkerRegistry::broadcast(const QByteArray &datagram, quint16 port)
{
    send(datagram, settings.callAddress, port);
    const QStringList known = roster.addresses();
    if (known.isEmpty())
        return;
    const BroadcastReach reach;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (const QString &address : known) {
        const QHostAddress target(address);
        // Workers the broadcast already reaches are left out, or they would get each call twice.
        // The roster itself supplied the address, so the lookup is expected to find its worker.
        if (roster.worker(address)->state == WorkerRoster::State::Offline || roster.isUnreachable(address, now)
            || reach.reaches(target))
            continue;
        send(datagram, target, port);
    }
}

void WorkerRegistry::send(const QByteArray &datagram, const QHostAddress &to, quint16 port)
{
    sendSocket.writeDatagram(datagramTag.seal(datagram), to, port);
    sendSocket.flush();
}

void WorkerRegistry::callWorkers()
{
    broadcast(QByteArrayLiteral("BLENDER"), settings.workerUdpPort);
}

void WorkerRegistry::callWithDigest()
{
    broadcast(calls.call(QDateTime::currentMSecsSinceEpoch()), settings.workerUdpPort);
}

void WorkerRegistry::callPeriodically(int tasksOut)
{
    // Quiet only when both lists hold a worker and no task is out. Three free CPU workers and no
    // GPU worker still lead to calls at every pass; add one GPU worker and the calls pause until a
    // task goes out.
    if (roster.freeList(false).isEmpty() || roster.freeList(true).isEmpty() || tasksOut > 0) {
        callWorkers();
        callWithDigest();
    }
}

void WorkerRegistry::callKillBlender()
{
    broadcast(QByteArrayLiteral("killall"), settings.workerUdpPort);
    console.say(QStringLiteral("Sending the term signal to all clients!"));
}

// Goes straight to the one address, past the checks for offline and unreachable workers that
// broadcast makes.
void WorkerRegistry::stopBlenderOf(const QString &address)
{
    send(QByteArrayLiteral("killall"), QHostAddress(address), settings.workerUdpPort);
}

void WorkerRegistry::reportLists()
{
    // Numbering restarts at 1 for each kind.
    const auto report = [this](const QQueue<RenderNode::Node> &list, const QString &kind) {
        for (int n = 0; n < list.size(); ++n) {
            const RenderNode::Node &node = list.at(n);
            console.say(QStringLiteral("%1. %2 Times: last=%3, start=%4")
                            .arg(n + 1)
                            .arg(kind)
                            .arg(node.timeLast)
                            .arg(node.timeStart));
        }
    };
    report(roster.freeList(false), QStringLiteral("CPU"));
    report(roster.freeList(true), QStringLiteral("GPU"));
}
