#ifndef TASK_SERVER_H
#define TASK_SERVER_H

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTcpSocket>

// Sends one task to one worker over TCP; used once per task by the dispatch hub.
class Task_Server : public QObject
{
    Q_OBJECT

public:
    Task_Server();

    void initTask(QString filePath, int startFrame, int totalFrames, QString renderEngine, bool cpu, bool stereo3D,
                  QByteArray &blendFile, QString jobID, bool fileCached);
    void sendTo(QString address, unsigned int port);

signals:
    void sendProgress(int prozent);
    void sendJobSent(QString connParams);

public slots:
    void startTransfer();
    void updateClientProgress(qint64 numBytes);
    void displayError(QAbstractSocket::SocketError socketError);

private:
    void handOverNextPiece();

    short startFrame = 0;
    short totalFrames = 0;
    QByteArray blendFile;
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
    int totalBytes = 0;
    int payloadSize = 0;
    int bytesToWrite = 0;
    int bytesWritten = 0;
    QByteArray block;
};

#endif // TASK_SERVER_H
