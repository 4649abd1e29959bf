#ifndef TASK_SERVER_H
#define TASK_SERVER_H

#include <QAbstractSocket>
#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QString>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

#include "common/farmkey.h"
#include "transport/connectionattempt.h"

class ConnectionHandshake;

// Sends one task to one worker over TCP. Made with new for each task, it runs
// on the event loop and deletes itself once the send has finished, failed or
// timed out: the caller starts it with sendTo and learns the outcome from its
// reports.
class Task_Server : public QObject
{
    Q_OBJECT

public:
    // A worker on the LAN accepts within milliseconds; the worker's own result
    // upload allows the same before it gives up.
    static constexpr int connectTimeoutMs = 5000;
    // The worker reads whatever arrives, so a socket that takes no byte for this
    // long belongs to a stuck worker; it is as long as a whole transfer was once
    // allowed to take, and the task is sent again when its time runs out.
    static constexpr int stallTimeoutMs = 30000;

    explicit Task_Server(int connectLimitMs = connectTimeoutMs, int stallLimitMs = stallTimeoutMs);
    ~Task_Server() override;

    // `sceneFile` holds the scene the record carries, read as it is sent;
    // one that cannot be read goes as a null array.
    void initTask(QString filePath, int startFrame, int totalFrames, QString renderEngine, bool cpu, bool stereo3D,
                  const QString &sceneFile, QString jobID, bool fileCached);
    // Once per object, after initTask; returns at once.
    void sendTo(QString address, unsigned int port);
    // Ends a send whose worker has answered already, as a failed one.
    void cancel(const QString &reason);
    // With a key the worker proves it before the record goes out, and the
    // record is followed by its tag. Before sendTo.
    void setFarmKey(const FarmKey &key);

signals:
    void sendProgress(int prozent);
    void sendJobSent(QString connParams);

public slots:
    void startTransfer();
    void updateClientProgress(qint64 numBytes);
    void displayError(QAbstractSocket::SocketError socketError);

private slots:
    void onSocketDisconnected();
    void onWatchdogTimeout();
    void onHandshakeBytes();

private:
    void fillSocket();
    void succeed();
    void fail(const QString &reason);
    void finish();

    short startFrame = 0;
    short totalFrames = 0;
    // Read piece by piece as the socket takes them.
    QFile scene;
    QString renderEngine;
    bool cpu = true;
    bool stereo3D = false;
    bool fileCached = false;
    QString connParams;
    QString taskID;
    QString jobID;
    QString tag;
    QString fileName;
    QString filePath;
    QTcpSocket socket;
    ConnectionAttempt attempt{&socket};
    QTimer watchdog;
    const int connectLimitMs;
    const int stallLimitMs;
    // Items 1 to 8 of the record and the scene's byte count; the scene bytes
    // follow from the file.
    QByteArray header;
    // The record's tag, sent after the scene; empty without a key.
    QByteArray trailer;
    FarmKey farmKey;
    std::unique_ptr<ConnectionHandshake> handshake;
    // Handshake bytes written that the socket has not reported yet: they are
    // no part of the record's progress.
    qint64 handshakeBytesUnreported = 0;
    qint64 sceneBytes = 0;
    qint64 totalBytes = 0;
    qint64 bytesToWrite = 0;
    qint64 bytesWritten = 0;
    bool ended = false;
};

#endif // TASK_SERVER_H
