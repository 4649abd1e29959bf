#include "transport/task_server.h"

#include <QDataStream>
#include <QDateTime>
#include <QDebug>

namespace {
// Pieces of this size keep a transfer bound by the link, while at most a few
// of them wait in the socket beside the serialized record.
const int pieceSize = 1 << 20;
const int maxPendingPieces = 4;
const int transferTimeoutMs = 30000;
} // namespace

Task_Server::Task_Server() = default;

void Task_Server::initTask(QString filePath, int startFrame, int totalFrames, QString renderEngine, bool cpu,
                           bool stereo3D, QByteArray &blendFile, QString jobID, bool fileCached)
{
    this->filePath = filePath;
    this->startFrame = static_cast<short>(startFrame);
    this->totalFrames = static_cast<short>(totalFrames);
    this->renderEngine = renderEngine;
    this->cpu = cpu;
    this->stereo3D = stereo3D;
    this->blendFile = blendFile;
    this->jobID = jobID;
    this->fileCached = fileCached;
    fileName = filePath.split(QLatin1Char('/')).last();
    tag = QStringLiteral("TALVE_TASK");
    totalBytes = 0;
    payloadSize = pieceSize;
    bytesToWrite = 0;
    bytesWritten = 0;

    connect(&socket, &QTcpSocket::connected, this, &Task_Server::startTransfer);
    connect(&socket, &QTcpSocket::bytesWritten, this, &Task_Server::updateClientProgress);
    connect(&socket, &QTcpSocket::errorOccurred, this, &Task_Server::displayError);
}

void Task_Server::sendTo(QString address, unsigned int port)
{
    block.clear();
    QDataStream out(&block, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_4_6);

    taskID = QString::number(QDateTime::currentMSecsSinceEpoch()) + QLatin1Char('#') + QString::number(startFrame)
             + QLatin1Char('#') + QString::number(totalFrames) + QLatin1Char('#') + fileName;

    out << tag << jobID << taskID << qint16(startFrame) << qint16(totalFrames) << renderEngine << cpu << stereo3D;
    if (fileCached) {
        qDebug() << "emptyFile has " << 0 << "bytes";
        out << QByteArray("");
    } else {
        qDebug() << "'Thisfile' has " << blendFile.size() << "bytes";
        out << blendFile;
    }

    totalBytes = block.size();
    bytesWritten = 0;
    bytesToWrite = 0;

    connParams = taskID + QLatin1Char('%') + filePath + QLatin1Char('@') + (cpu ? QLatin1Char('1') : QLatin1Char('0'))
                 + QLatin1Char('@') + (stereo3D ? QLatin1Char('1') : QLatin1Char('0')) + QLatin1Char('@') + jobID
                 + QLatin1Char('@') + address;
    emit sendJobSent(connParams);

    socket.connectToHost(address, static_cast<quint16>(port), QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    if (socket.state() != QAbstractSocket::UnconnectedState)
        socket.waitForDisconnected(transferTimeoutMs);
    emit sendProgress(0);
}

void Task_Server::startTransfer()
{
    bytesToWrite = totalBytes;
    handOverNextPiece();
    qDebug() << "bytesToWrite=" << bytesToWrite;
}

void Task_Server::updateClientProgress(qint64 numBytes)
{
    bytesWritten += static_cast<int>(numBytes);
    if (bytesToWrite > 0 && socket.bytesToWrite() <= qint64(maxPendingPieces) * payloadSize)
        handOverNextPiece();

    emit sendProgress(static_cast<int>(qint64(100) * bytesWritten / totalBytes));
    qDebug() << "bytesWritten:\t" << bytesWritten;
    qDebug() << "TotalBytes:  \t" << totalBytes;

    if (bytesWritten == totalBytes) {
        socket.close();
        emit sendProgress(100);
        emit sendJobSent(connParams);
    }
}

void Task_Server::handOverNextPiece()
{
    const int offset = totalBytes - bytesToWrite;
    const qint64 accepted = socket.write(block.constData() + offset, qMin(payloadSize, bytesToWrite));
    if (accepted > 0)
        bytesToWrite -= static_cast<int>(accepted);
}

void Task_Server::displayError(QAbstractSocket::SocketError socketError)
{
    if (socketError == QAbstractSocket::RemoteHostClosedError)
        return;
    const QString reason = socket.errorString();
    socket.close();
    connParams = QStringLiteral("socket: NOT CONNECTED! ")
                 + QStringLiteral("The following error occurred: %1.").arg(reason);
    emit sendProgress(0);
    emit sendJobSent(connParams);
}
