#ifndef CLIENT_H
#define CLIENT_H

#include <QAbstractSocket>
#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>

#include "transport/result.h"
#include "transport/task_client.h"

class QTcpServer;
class QTcpSocket;
class QThread;
class BlenderRenderEngine;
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
    void onTCPUpdateServerProgress();
    void onTCPConnectionClosed();
    void displayError(QAbstractSocket::SocketError socketError);
    void onProcessTaskClient(Task_Client &clientTask);
    void onSetServerAddress(QHostAddress sender);
    void onSendResultBack(Result result);

private:
    friend class ClientTestAccess;

    void dropTaskConnections();

    bool running = false;
    QTcpServer *tcpServer = nullptr;
    // Each task connection being received, with the bytes it has delivered so
    // far: a second server connection must never mix with the first.
    QHash<QTcpSocket *, QByteArray> receiveBuffers;
    QPointer<QTcpSocket> resultSendSocket;
    UdpManager *udpManager = nullptr;
    QThread *engineThread = nullptr;
    BlenderRenderEngine *engine = nullptr;
    QHostAddress serverAddress;
    QString consoleText;
};

#endif // CLIENT_H
