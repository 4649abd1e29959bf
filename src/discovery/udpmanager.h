#ifndef UDPMANAGER_H
#define UDPMANAGER_H

#include <QHostAddress>
#include <QObject>
#include <QString>

class QUdpSocket;

// The worker's end of discovery: answers the server's calls on UDP 6668.
class UdpManager : public QObject
{
    Q_OBJECT

public:
    explicit UdpManager(QObject *parent = nullptr);

    void start();
    void stop();
    void setStatusBusy();
    void setStatusAvailable();
    void setCPUWorker();
    void setGPUWorker();
    void writeUDP(QString message, QHostAddress address);

signals:
    void updateClientGUIConsole(QString message);
    void setServerAddress(QHostAddress sender);
    void setFileCached(bool cached);

private slots:
    void readUDP();

private:
    friend class UdpManagerTestAccess;

    void bindSocket();

    bool listening = true;
    bool busy = false;
    QString fileHash;
    QUdpSocket *socket = nullptr;
    bool gpuWorker = false;
};

#endif // UDPMANAGER_H
