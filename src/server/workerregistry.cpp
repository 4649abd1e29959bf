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
const qint64 onlineAgeLimitMs = 6000;
const int workerHashLength = 32;
const qint16 listRefreshAnswers = 5;
// Far more workers than a LAN farm has: a flood of forged answers can fill a
// list only this far.
const int listedWorkersLimit = 1024;

// A full list takes a new worker only in place of one the roster knows less
// of: forged answers must not keep the farm's own workers out.
bool makeRoomFor(QQueue<RenderNode::Node> &list, const WorkerRoster &roster, const QString &address)
{
    if (list.size() < listedWorkersLimit)
        return true;
    const QHostAddress worker(address);
    for (const RenderNode::Node &node : list) {
        if (PeerAddress::same(QHostAddress(node.ip), worker))
            return true;
    }
    const auto answers = [&roster](const QString &worker) {
        const WorkerRoster::Worker *known = roster.worker(worker);
        return known ? known->answers + 1000 * known->framesStored : 0;
    };
    const int newcomer = answers(address);
    for (int i = 0; i < list.size(); ++i) {
        if (answers(list.at(i).ip) < newcomer) {
            list.removeAt(i);
            return true;
        }
    }
    return false;
}

void listFreeWorker(QQueue<RenderNode::Node> &list, const QString &address, int icon, const char *kind)
{
    qCDebug(farmDiagnostics).nospace() << "new " << kind << " Detail " << address;
    qCDebug(farmDiagnostics).nospace() << "IP's (" << kind << "): " << list;
    const QHostAddress worker(address);
    for (RenderNode::Node &node : list) {
        if (PeerAddress::same(QHostAddress(node.ip), worker)) {
            node.timeLast = QDateTime::currentMSecsSinceEpoch();
            return;
        }
    }
    qCDebug(farmDiagnostics).nospace() << "queuing " << kind << " " << address;
    RenderNode::Node node;
    node.ip = address;
    node.cached = false;
    // The record is as fresh as a liveness pass could find it, so the hub may
    // hand it a task at its next tick.
    node.online = true;
    node.icon = icon;
    node.timeStart = QDateTime::currentMSecsSinceEpoch();
    node.timeLast = node.timeStart;
    list.enqueue(node);
}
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
        if (sumOfAddresses(cpuList) != cpuIpSum || sumOfAddresses(gpuList) != gpuIpSum)
            --listRefreshCountdown;
    } else if (text.startsWith(QLatin1Char('#'))) {
        const QString workerHash = text.right(workerHashLength);
        qCDebug(farmDiagnostics).nospace() << "Hash-Compare: client: " << workerHash << " - server: " << calls.scene();
        const bool fileHashMatch = workerHash == calls.scene();
        qCDebug(farmDiagnostics) << (fileHashMatch ? "Hashes match" : "Hashes do not match");
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        roster.noteHashAnswer(senderText, workerHash, calls.markAgrees(workerHash, now), now);
        updateLists(senderText, fileHashMatch);
    }

    if (text.endsWith(QLatin1String("TALVESERVER")) && running) {
        sendSocket.writeDatagram(QByteArrayLiteral("s#"), sender, settings.autoSelectPort);
        sendSocket.flush();
    }
}

// An answer the worker sent before its latest task reached it is stale: it
// must not earn a second task.
bool WorkerRegistry::listFree(const QString &address, bool gpu)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (!roster.noteFreeAnswer(address, gpu, now) || roster.isUnreachable(address, now))
        return false;
    QQueue<RenderNode::Node> &list = freeList(gpu);
    if (!makeRoomFor(list, roster, address))
        return false;
    listFreeWorker(list, address, gpu ? 2 : 1, gpu ? "GPU" : "CPU");
    return true;
}

QQueue<RenderNode::Node> &WorkerRegistry::freeList(bool gpu)
{
    return gpu ? gpuList : cpuList;
}

const QQueue<RenderNode::Node> &WorkerRegistry::freeList(bool gpu) const
{
    return gpu ? gpuList : cpuList;
}

void WorkerRegistry::updateLists(const QString &address, bool cached)
{
    const QHostAddress worker(address);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (QQueue<RenderNode::Node> *list : {&cpuList, &gpuList}) {
        for (int i = 0; i < list->size(); ++i) {
            RenderNode::Node &node = (*list)[i];
            // The mark follows the worker's latest answer: a worker that
            // moved on to another scene no longer holds this one.
            if (PeerAddress::same(QHostAddress(node.ip), worker))
                node.cached = cached;
            const qint64 age = now - node.timeLast;
            node.online = age <= onlineAgeLimitMs;
            qCDebug(farmDiagnostics).nospace() << i << ". (" << node.ip << " " << (node.online ? "true" : "false")
                               << ") timeLast: " << node.timeLast << " - timeStart: " << node.timeStart
                               << " - lastUpdate: " << age;
        }
    }
}

quint64 WorkerRegistry::sumOfAddresses(const QQueue<RenderNode::Node> &list)
{
    quint64 sum = 0;
    for (const RenderNode::Node &node : list) {
        QString digits = node.ip;
        digits.remove(QLatin1Char('.'));
        bool isNumber = false;
        const quint64 value = digits.toULongLong(&isNumber);
        if (isNumber)
            sum += value;
    }
    return sum;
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
    if (cpuList.isEmpty() || gpuList.isEmpty() || tasksOut > 0) {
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
    report(cpuList, QStringLiteral("CPU"));
    report(gpuList, QStringLiteral("GPU"));
}

void WorkerRegistry::resetListsIfDue()
{
    if (listRefreshCountdown > 0)
        return;
    cpuIpSum = sumOfAddresses(cpuList);
    gpuIpSum = sumOfAddresses(gpuList);
    listRefreshCountdown = listRefreshAnswers;
    cpuList.clear();
    gpuList.clear();
}
