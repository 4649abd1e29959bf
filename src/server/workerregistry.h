#ifndef WORKERREGISTRY_H
#define WORKERREGISTRY_H

#include <QHostAddress>
#include <QObject>
#include <QUdpSocket>

#include "common/farmkey.h"
#include "common/refusalnotice.h"
#include "discovery/datagramtag.h"

class CallDigest;
class ServerConsole;
class WorkerRoster;
struct ServerSettings;

// The server's side of discovery: its calls to the workers ("BLENDER", the
// scene digest, "killall"), their answers on the server's UDP port, which it
// hands to the roster (a free answer as a signal, whose receiver lists the
// worker), and the console's listing of the free workers.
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

    void callWorkers();
    void callWithDigest();
    // Workers with a task out are called too: their busy answers tell that
    // they are still there.
    void callPeriodically(int tasksOut);
    void callKillBlender();
    // The same order to one worker only.
    void stopBlenderOf(const QString &address);
    // With a key, every datagram sent is tagged and every one received
    // without a valid tag is refused.
    void setFarmKey(const FarmKey &key);
    // The console's listing of the roster's free workers, once a tick.
    void reportLists();

signals:
    void udpConnectionCPUImpulse(QString cpuDetails);
    void udpConnectionGPUImpulse(QString gpuDetails);

private:
    void broadcast(const QByteArray &datagram, quint16 port);
    void send(const QByteArray &datagram, const QHostAddress &to, quint16 port);

    WorkerRoster &roster;
    CallDigest &calls;
    ServerConsole &console;
    const ServerSettings &settings;
    QUdpSocket answerSocket;
    QUdpSocket sendSocket;
    bool running = false;
    DatagramTag datagramTag;
    RefusalNotice refusals;
};

#endif // WORKERREGISTRY_H
