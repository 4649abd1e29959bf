// The server's registry of free workers, filled from their UDP answers.
#include "app/dialog.h"

#include <QDateTime>
#include <QDebug>
#include <QIcon>
#include <QListWidgetItem>
#include <QNetworkDatagram>

#include "app/apppaths.h"
#include "discovery/datagramreader.h"
#include "discovery/peeraddress.h"
#include "ui_dialog.h"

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
    qDebug().nospace() << "new " << kind << " Detail " << address;
    qDebug().nospace() << "IP's (" << kind << "): " << list;
    const QHostAddress worker(address);
    for (RenderNode::Node &node : list) {
        if (PeerAddress::same(QHostAddress(node.ip), worker)) {
            node.timeLast = QDateTime::currentMSecsSinceEpoch();
            return;
        }
    }
    qDebug().nospace() << "queuing " << kind << " " << address;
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

void Dialog::processPendingDatagrams()
{
    const QNetworkDatagram datagram = DatagramReader::next(udpServerSocket);
    if (datagram.isValid())
        handleServerDatagram(datagram.data(), datagram.senderAddress());
}

void Dialog::handleServerDatagram(const QByteArray &data, const QHostAddress &from)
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
            workerRoster.noteBusyAnswer(address, QDateTime::currentMSecsSinceEpoch());
        if (calculateSumOfIPAdresses(cpuList) != cpuIpSum || calculateSumOfIPAdresses(gpuList) != gpuIpSum)
            --listRefreshCountdown;
    } else if (text.startsWith(QLatin1Char('#'))) {
        const QString workerHash = text.right(workerHashLength);
        qDebug().nospace() << "Hash-Compare: client: " << workerHash << " - server: " << projectFileHash;
        fileHashMatch = workerHash == projectFileHash;
        qDebug() << (fileHashMatch ? "Hashes match" : "Hashes do not match");
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        workerRoster.noteHashAnswer(senderText, workerHash, workerMarkAgrees(workerHash, now), now);
        updateIPLists(cpuList, senderText, fileHashMatch);
        updateIPLists(gpuList, senderText, fileHashMatch);
    }

    if (text.endsWith(QLatin1String("TALVESERVER")) && serverRunning) {
        udpSendSocket.writeDatagram(QByteArrayLiteral("s#"), sender, autoSelectUdpPort);
        udpSendSocket.flush();
    }
}

// A free answer lists the worker and, while tasks of its kind wait, gets it
// one at once. An answer the worker sent before its latest task reached it
// is stale: it must not earn a second task.
void Dialog::takeFreeAnswer(const QString &address, bool gpu)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (!workerRoster.noteFreeAnswer(address, gpu, now) || workerRoster.isUnreachable(address, now))
        return;
    QQueue<RenderNode::Node> &list = gpu ? gpuList : cpuList;
    if (!makeRoomFor(list, workerRoster, address))
        return;
    listFreeWorker(list, address, gpu ? 2 : 1, gpu ? "GPU" : "CPU");
    if (serverRunning)
        dispatchTasks(list, !gpu, 1);
}

void Dialog::cpuTaskDetails(QString cpuDetails)
{
    takeFreeAnswer(cpuDetails, false);
}

void Dialog::gpuTaskDetails(QString gpuDetails)
{
    takeFreeAnswer(gpuDetails, true);
}

void Dialog::updateIPLists(QQueue<RenderNode::Node> &list, QString ip, bool cached)
{
    const QHostAddress worker(ip);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (int i = 0; i < list.size(); ++i) {
        RenderNode::Node &node = list[i];
        // The mark follows the worker's latest answer: a worker that moved on
        // to another scene no longer holds this one.
        if (PeerAddress::same(QHostAddress(node.ip), worker))
            node.cached = cached;
        const qint64 age = now - node.timeLast;
        node.online = age <= onlineAgeLimitMs;
        qDebug().nospace() << i << ". (" << node.ip << " " << (node.online ? "true" : "false")
                           << ") timeLast: " << node.timeLast << " - timeStart: " << node.timeStart
                           << " - lastUpdate: " << age;
    }
}

quint64 Dialog::calculateSumOfIPAdresses(QQueue<RenderNode::Node> list)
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

QListWidgetItem *Dialog::createRenderNodeEntry(RenderNode::Node node)
{
    const QString text = node.ip + (node.cached ? QStringLiteral(" (cached, ") : QStringLiteral(" (not cached, "))
                         + (node.online ? QStringLiteral("online)") : QStringLiteral("offline)"));
    auto *entry = new QListWidgetItem;
    if (node.icon == 1)
        entry->setIcon(QIcon(AppPaths::asset(QStringLiteral("cpu_icon.png"))));
    else if (node.icon == 2)
        entry->setIcon(QIcon(AppPaths::asset(QStringLiteral("gpu_icon.png"))));
    entry->setText(text);
    entry->setForeground(node.online ? Qt::darkGreen : Qt::red);
    return entry;
}

void Dialog::callAvailableWorkers()
{
    sendBroadcast(QByteArrayLiteral("BLENDER"), static_cast<quint16>(workerUdpPort));
}

// Only an answer that came when the calls had carried the digest for a
// while answers such a call.
bool Dialog::workerMarkAgrees(const QString &digest, qint64 nowMs) const
{
    return digest == hashCallDigest && nowMs - hashCallDigestSinceMs >= WorkerRoster::answerSettleMs;
}

void Dialog::callIntelligentWorkers()
{
    if (projectFileHash != hashCallDigest) {
        hashCallDigest = projectFileHash;
        hashCallDigestSinceMs = QDateTime::currentMSecsSinceEpoch();
    }
    sendBroadcast(QByteArrayLiteral("#") + projectFileHash.toUtf8(), static_cast<quint16>(workerUdpPort));
}

// Workers with a task out are called too: their busy answers tell that they
// are still there.
void Dialog::callAvailableWorkersPediodicly()
{
    if (cpuList.isEmpty() || gpuList.isEmpty() || tasksOut() > 0) {
        callAvailableWorkers();
        callIntelligentWorkers();
    }
}

void Dialog::refreshRenderNodeDisplay()
{
    const auto show = [this](const QQueue<RenderNode::Node> &list, QListWidget *entries, const QString &kind) {
        entries->clear();
        for (int n = 0; n < list.size(); ++n) {
            const RenderNode::Node &node = list.at(n);
            entries->addItem(createRenderNodeEntry(node));
            ui->txtConsole->appendPlainText(QStringLiteral("%1. %2 Times: last=%3, start=%4")
                                                .arg(n + 1)
                                                .arg(kind)
                                                .arg(node.timeLast)
                                                .arg(node.timeStart));
        }
    };
    show(cpuList, ui->listWidget_cpu, QStringLiteral("CPU"));
    show(gpuList, ui->listWidget_gpu, QStringLiteral("GPU"));
}

void Dialog::resetRenderNodeListsIfDue()
{
    if (listRefreshCountdown > 0)
        return;
    cpuIpSum = calculateSumOfIPAdresses(cpuList);
    gpuIpSum = calculateSumOfIPAdresses(gpuList);
    listRefreshCountdown = listRefreshAnswers;
    cpuList.clear();
    gpuList.clear();
}
