#include "server/workerregistry.h"

#include <QDateTime>
#include <QNetworkDatagram>

#include "common/datagramreader.h"
#include "common/diagnostics.h"
#include "common/peeraddress.h"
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

void WorkerRegistry::handleDatagram(const QByteArray &data, const QHostAddress &from)
{
    const QHostAddress sender = PeerAddress::normalized(from);
    const QString senderText = PeerAddress::text(sender);
    const QString text = DatagramReader::text(data);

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
        const QString workerHash = text.right(workerHashLength);
        qCDebug(farmDiagnostics).nospace() << "Hash-Compare: client: " << workerHash << " - server: " << calls.scene();
        const bool fileHashMatch = workerHash == calls.scene();
        qCDebug(farmDiagnostics) << (fileHashMatch ? "Hashes match" : "Hashes do not match");
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        roster.noteHashAnswer(senderText, workerHash, calls.markAgrees(workerHash, now), now);
        roster.updateLists(senderText, fileHashMatch, now, settings.onlineAgeLimitMs);
    }

    if (text.endsWith(QLatin1String("TALVESERVER")) && running) {
        sendSocket.writeDatagram(QByteArrayLiteral("s#"), sender, settings.autoSelectPort);
        sendSocket.flush();
    }
}

void WorkerRegistry::broadcast(const QByteArray &datagram, quint16 port)
{
    sendSocket.writeDatagram(datagram, settings.callAddress, port);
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

void WorkerRegistry::reportLists()
{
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
