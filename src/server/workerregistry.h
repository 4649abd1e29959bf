#ifndef WORKERREGISTRY_H
#define WORKERREGISTRY_H

#include <QHostAddress>
#include <QObject>
#include <QQueue>
#include <QUdpSocket>

#include "discovery/rendernode.h"

class CallDigest;
class ServerConsole;
class WorkerRoster;
struct ServerSettings;

// The server's side of discovery: its calls to the workers ("BLENDER", the
// scene digest, "killall"), their answers on the server's UDP port, and the
// free CPU and GPU workers listed from those answers, in the order they
// answered, that the dispatcher hands tasks to.
class WorkerRegistry : public QObject
{
    Q_OBJECT

public:
    WorkerRegistry(WorkerRoster &roster, CallDigest &calls, ServerConsole &console, const ServerSettings &settings,
                   QObject *parent = nullptr);

    // Listens for answers; false when the port is taken.
    bool start();
    void stop();
    bool isListening() const;
    quint16 answerPort() const;

    void processPendingDatagrams();
    // One datagram to the server's port, whoever sent it.
    void handleDatagram(const QByteArray &data, const QHostAddress &from);
    // Lists the worker as free after its free answer; false when the answer
    // may predate its latest task, the address is paused, or the list is
    // full of workers the roster knows better.
    bool listFree(const QString &address, bool gpu);
    QQueue<RenderNode::Node> &freeList(bool gpu);
    const QQueue<RenderNode::Node> &freeList(bool gpu) const;
    static quint64 sumOfAddresses(const QQueue<RenderNode::Node> &list);

    void callWorkers();
    void callWithDigest();
    // Workers with a task out are called too: their busy answers tell that
    // they are still there.
    void callPeriodically(int tasksOut);
    void callKillBlender();
    // The console's listing of the free workers, once a tick.
    void reportLists();
    // After enough changed answers the lists start afresh, so workers gone
    // since leave them.
    void resetListsIfDue();
    void updateLists(const QString &address, bool cached);

signals:
    void udpConnectionCPUImpulse(QString cpuDetails);
    void udpConnectionGPUImpulse(QString gpuDetails);

private:
    void broadcast(const QByteArray &datagram, quint16 port);

    WorkerRoster &roster;
    CallDigest &calls;
    ServerConsole &console;
    const ServerSettings &settings;
    QUdpSocket answerSocket;
    QUdpSocket sendSocket;
    QQueue<RenderNode::Node> cpuList;
    QQueue<RenderNode::Node> gpuList;
    quint64 cpuIpSum = 0;
    quint64 gpuIpSum = 0;
    qint16 listRefreshCountdown = 5;
    bool running = false;
};

#endif // WORKERREGISTRY_H
