#ifndef CLIENT_H
#define CLIENT_H

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>

#include "render/blenderrenderengine.h"
#include "records/result.h"
#include "records/task_client.h"

class QTcpServer;
class QTcpSocket;
class QThread;
class TaskConnection;
class UdpManager;

// The worker's network side: takes tasks on TCP 6667, hands them to the
// render engine and uploads each result to the server's port 6682.
class Client : public QObject
{
    Q_OBJECT

public:
    explicit Client(QObject *parent = nullptr);
    ~Client() override;

    void start();
    void stop();
    bool isRunning() const;
    // A task is arriving or in the engine.
    bool isBusy() const;
    UdpManager *getUdpManager() const;
    BlenderRenderEngine *getEngine() const;

signals:
    void processTaskClient(Task_Client &clientTask);
    void updateClientConsole(const QString &message);
    void updateClientConnectedStyle(QString &style);
    void updateClientWorkingStyle(QString &style);
    void updateClientTCPProgressBar(quint8 &value);
    void updateClientTCPProgressBarByAmount(quint8 &amount);
    void resetClientProgressBars();

public slots:
    void onTCPServerNewConnection();
    void onTCPUpdateServerProgress(qint64 available, qint64 received);
    void onTCPConnectionClosed(const Task_Client &task, BlenderRenderEngine::ReceivedScene scene, qint64 sceneSize);
    void displayError(const QString &line);
    void onProcessTaskClient(Task_Client &clientTask);
    void onSetServerAddress(QHostAddress sender);
    void onSendResultBack(Result result);

private slots:
    void onEngineTaskEnded();

private:
    friend class ClientTestAccess;

    bool refuseConnection(QTcpSocket *connection);
    void acceptConnection(QTcpSocket *connection);
    void endTransfer();
    void stopEngine();
    void refreshAvailability();
    void announceFreeIfDue();

    bool running = false;
    QTcpServer *tcpServer = nullptr;
    // The one task being received; a worker takes no second task while it
    // has one.
    QPointer<TaskConnection> taskConnection;
    UdpManager *udpManager = nullptr;
    QThread *engineThread = nullptr;
    BlenderRenderEngine *engine = nullptr;
    QHostAddress serverAddress;
    QString consoleText;
    // Tasks handed to the engine that it has not reported ended yet.
    int tasksInEngine = 0;
    // What became of the scene of the task being handed over.
    BlenderRenderEngine::ReceivedScene handedScene = BlenderRenderEngine::ReceivedScene::None;
    bool freeAnnouncementDue = false;
};

#endif // CLIENT_H
