#ifndef UDPMANAGER_H
#define UDPMANAGER_H

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTimer>

#include "common/farmkey.h"
#include "common/refusalnotice.h"
#include "discovery/datagramtag.h"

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
    bool isGpuWorker() const;
    void writeUDP(QString message, QHostAddress address);
    // One received datagram, as the socket delivered it.
    void handleDatagram(const QByteArray &data, const QHostAddress &sender, quint16 senderPort);
    // Tells the learned server, unasked, that this worker is free and which
    // scene it holds: the answers to a worker call and a hash call.
    void announceFree();

    // The server this worker answers; null until the first worker call.
    QHostAddress learnedServerAddress() const;

    // A free worker that is not called for this long tells a named server
    // unasked that it is free.
    static constexpr int freeAnnouncementIntervalMs = 5000;
    // A server named by the user, which a router may keep from hearing this
    // worker's answers to broadcasts: the worker answers it alone and tells
    // it unasked when it is free (at once, after each result, and while it is
    // not called). Answers go to `answerPort` of it. A null address lets the
    // worker learn its server from the calls again.
    void setNamedServer(const QHostAddress &address, quint16 answerPort);
    bool hasNamedServer() const;
    // With a key, every datagram sent is tagged and every one received
    // without a valid tag is refused.
    void setFarmKey(const FarmKey &key);

signals:
    void updateClientGUIConsole(QString message);
    void setServerAddress(QHostAddress sender);
    void setFileCached(bool cached);
    // The server this worker answers ordered its Blender stopped.
    void stopOrdered();

private slots:
    void readUDP();

private:
    friend class UdpManagerTestAccess;

    // What tells that the scene file is still the one last hashed.
    struct SceneFileStamp
    {
        quint64 device = 0;
        quint64 inode = 0;
        qint64 size = -1;
        qint64 modifiedNs = 0;
        qint64 changedNs = 0;
        bool operator==(const SceneFileStamp &other) const;
    };

    void bindSocket();
    void answerWorkerCall(const QHostAddress &sender);
    bool serverLive() const;
    QString workerAnswer() const;
    void answerHashCall(const QString &text, const QHostAddress &sender);
    void stopBlender(const QHostAddress &sender);
    QString sceneFileHash();
    void announceIfUncalled();

    bool listening = true;
    bool busy = false;
    QString fileHash;
    QUdpSocket *socket = nullptr;
    bool gpuWorker = false;
    QHostAddress serverAddress;
    // When the server was last heard, on the monotonic clock.
    qint64 serverHeardMs = 0;
    SceneFileStamp hashedStamp;
    qint64 hashedAtNs = 0;
    bool namedServer = false;
    quint16 serverPort;
    QTimer announcementClock;
    DatagramTag datagramTag;
    RefusalNotice refusals;
};

#endif // UDPMANAGER_H
