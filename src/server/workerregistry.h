#ifndef WORKERREGISTRY_H
#define WORKERREGISTRY_H

#include <QHostAddress>
#include <QObject>
#include <QUdpSocket>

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
    // The console's listing of the roster's free workers, once a tick.
    void reportLists();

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
    bool running = false;
};

#endif // WORKERREGISTRY_H
