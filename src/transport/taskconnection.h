#ifndef TASKCONNECTION_H
#define TASKCONNECTION_H

#include <QAbstractSocket>
#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

#include "common/farmkey.h"

#include "render/blenderrenderengine.h"
#include "records/result.h"
#include "records/task_client.h"
#include "transport/taskstreamreader.h"

class ConnectionHandshake;
class QTcpSocket;

// One task connection on the worker: reads the record as it arrives, stores
// its scene beside the held scene file and makes it the held file only once
// the whole record has arrived. Ends itself (deleteLater) after its last
// signal.
class TaskConnection : public QObject
{
    Q_OBJECT

public:
    // A farm server writes a task in one go; a connection this long silent is
    // not one.
    static constexpr int idleLimitMs = 30000;

    // Takes over `socket`; ends the transfer after `idleLimit` ms without a byte.
    // With a key the server must prove it before a byte of the record is
    // read, and the record's tag must hold before its scene is kept.
    // With a `declineReason` the task is only named, never taken: its scene
    // is not stored, and `refused` says why once its identifiers are in.
    explicit TaskConnection(QTcpSocket *socket, int idleLimit = idleLimitMs, const FarmKey &key = FarmKey(),
                            QObject *parent = nullptr, const QString &declineReason = QString());
    ~TaskConnection() override;

    const QTcpSocket *socket() const;
    // Drops the transfer without a signal; nothing is handed over.
    void abandon();
    // The connection failed for the farm key, not for its record.
    bool refusedByKey() const;

signals:
    void bytesArrived(qint64 available, qint64 received);
    // The server has closed the connection: the task as far as it arrived,
    // what became of its scene and the size of the scene now held for it.
    void taskReceived(const Task_Client &task, BlenderRenderEngine::ReceivedScene scene, qint64 sceneSize);
    // The connection was closed without a task; `line` says why.
    void failed(const QString &line);
    // The task is named but will not be rendered. The rest of the record is
    // read and dropped until the server closes: a server writing into a
    // closed connection would only learn of a failure, not of its reason.
    void refused(const Task_Client &task, Result::Refusal refusal, const QString &reason);

private slots:
    void onReadyRead();
    void onDisconnected();
    void onError(QAbstractSocket::SocketError error);
    void onIdle();

private:
    static qint64 sceneLimitBytes();
    bool writeScene(const char *data, qint64 size);
    bool readAvailable();
    void refuse(Result::Refusal refusal, const QString &reason);
    TaskStreamReader::Status feedRecord(const char *data, qint64 size);
    BlenderRenderEngine::ReceivedScene commitScene();
    void discardPart();
    void fail(const QString &line);
    void end();
    QString peer() const;

    QTcpSocket *connection = nullptr;
    QTimer idleClock;
    QFile partFile;
    TaskStreamReader reader;
    QByteArray readBuffer;
    QString declined;
    QString sceneError;
    bool draining = false;
    qint64 drained = 0;
    bool ended = false;
    std::unique_ptr<ConnectionHandshake> handshake;
    bool keyRefusal = false;
};

#endif // TASKCONNECTION_H
