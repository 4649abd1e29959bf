#ifndef CLIENT_H
#define CLIENT_H

#include <QHostAddress>
#include <QObject>
#include <QImage>
#include <QPointer>
#include <QString>

#include "common/farmkey.h"
#include "common/refusalnotice.h"
#include "common/serveraddress.h"
#include "render/blenderrenderengine.h"
#include "records/result.h"
#include "records/task_client.h"
#include "transport/taskconnection.h"

class QTcpServer;
class QTcpSocket;
class QThread;
class UdpManager;

// The worker: takes tasks on TCP 6667, hands them to the render engine on
// its own thread and uploads each result to the server's port 6682; its
// discovery endpoint answers the server's calls. What the engine and the
// endpoint have to show comes out of this object's signals.
class Client : public QObject
{
    Q_OBJECT

public:
    // The farm's limits by default; tests shorten them.
    struct Settings
    {
        // A task connection without a byte for this long is closed.
        int taskIdleLimitMs = TaskConnection::idleLimitMs;
    };

    explicit Client(QObject *parent = nullptr);
    explicit Client(const Settings &settings, QObject *parent = nullptr);
    ~Client() override;

    void start();
    void stop();
    bool isRunning() const;
    // A task is arriving or in the engine.
    bool isBusy() const;

    // The kind of worker this machine answers the server's calls as.
    void setGpuWorker(bool gpu);
    bool isGpuWorker() const;
    // The engine takes each of these on its own thread, before any task
    // handed to it later.
    void setBlenderPath(const QString &path);
    void setScriptsAllowed(bool allowed);
    // The server named by the user (none: learn it from the calls); false,
    // with a console line, when its host cannot be found.
    bool nameServer(const ServerAddress &server);
    // With a key, datagrams and both connections prove it.
    void setFarmKey(const FarmKey &key);
    // Off: one Blender per frame instead of one kept loaded for the held scene.
    void setWarmBlender(bool warm);

signals:
    void processTaskClient(Task_Client &clientTask);
    void updateClientConsole(const QString &message);
    // Lines of the engine and of the discovery endpoint.
    void updateClientGUIConsole(const QString &message);
    // The engine's own coloured lines.
    void updateClientGUIConsoleHtml(const QString &html);
    void updateClientRenderStatus(quint8 percent);
    void updateClientGUIThumbnail(QImage image);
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
    void onTaskRefused(const Task_Client &task, Result::Refusal refusal, const QString &reason);

private:
    friend class ClientTestAccess;

    // Far more than one server sends at once; a flood beyond is closed unread.
    static constexpr int maxDecliningConnections = 8;

    bool refuseConnection(QTcpSocket *connection);
    void answerRefusal(const Task_Client &task, Result::Refusal refusal, const QString &reason,
                       const QHostAddress &to);
    void acceptConnection(QTcpSocket *connection);
    void endTransfer();
    // The task being received is done with, without a task for the engine.
    void releaseTransfer(const QString &line);
    void stopEngine();
    void refreshAvailability();
    void announceFreeIfDue();

    const Settings settings;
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
    // A worker is busy until its result is out: a free answer then tells the
    // server that no result of it is on its way.
    int uploadsInFlight = 0;
    // What became of the scene of the task being handed over.
    BlenderRenderEngine::ReceivedScene handedScene = BlenderRenderEngine::ReceivedScene::None;
    bool freeAnnouncementDue = false;
    FarmKey farmKey;
    RefusalNotice refusals;
};

#endif // CLIENT_H
