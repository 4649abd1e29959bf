/*
 * Sends one task record to a worker: a header, the scene file's bytes and, with a farm key, a tag
 * over both. initTask stores the task and wires the socket, then sendTo builds the header and
 * connects. Once connected, and proven if there is a key, fillSocket hands over pieces and each
 * report of written bytes calls it again. bytesToWrite counts what the socket has not been given
 * yet, bytesWritten what it has reported as written. Each ending goes through succeed or fail,
 * which set ended and schedule the object's deletion.
 */
#include "transport/task_server.h"

#include <QDataStream>
#include <QDateTime>
#include <QDebug>

#include "common/diagnostics.h"
#include "transport/connectionhandshake.h"

namespace {
// Pieces of this size keep a transfer bound by the link, while at most a few
// of them wait in the socket: a send never holds more than that of its scene.
const int pieceSize = 1 << 20;
// Another piece is added only while less than 4 MiB waits, so with a full piece on top the backlog
// stays below 5 MiB.
const int maxPendingPieces = 4;
// QDataStream's byte count of a null QByteArray.
const quint32 nullArrayCount = 0xFFFFFFFFu;
} // namespace

Task_Server::Task_Server(int connectLimitMs, int stallLimitMs)
    : connectLimitMs(connectLimitMs), stallLimitMs(stallLimitMs)
{
    // One timer serves both limits: sendTo starts it for connecting, and after that each sign of
    // progress restarts it with the stall limit.
    watchdog.setSingleShot(true);
    connect(&watchdog, &QTimer::timeout, this, &Task_Server::onWatchdogTimeout);
}

Task_Server::~Task_Server() = default;

void Task_Server::setFarmKey(const FarmKey &key)
{
    // Read when the socket connects, so it has to be set before then.
    farmKey = key;
}

// Call once, before sendTo: the connections made here would otherwise be doubled. The scene is
// read from sceneFile, while filePath only supplies the names that are sent and reported.
void Task_Server::initTask(QString filePath, int startFrame, int totalFrames, QString renderEngine, bool cpu,
                           bool stereo3D, const QString &sceneFile, QString jobID, bool fileCached)
{
    this->filePath = filePath;
    this->startFrame = static_cast<short>(startFrame);
    this->totalFrames = static_cast<short>(totalFrames);
    this->renderEngine = renderEngine;
    this->cpu = cpu;
    this->stereo3D = stereo3D;
    scene.setFileName(sceneFile);
    this->jobID = jobID;
    this->fileCached = fileCached;
    fileName = filePath.split(QLatin1Char('/')).last();
    tag = QStringLiteral("TALVE_TASK");
    totalBytes = 0;
    bytesToWrite = 0;
    bytesWritten = 0;

    connect(&socket, &QTcpSocket::connected, this, [this]() {
        // The record's last piece goes out at once instead of waiting for the
        // acknowledgement of the piece before it (a round trip on slow links).
        socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        if (!farmKey.isSet()) {
            startTransfer();
            return;
        }
        // Replaces the connect limit, which is still running at this point.
        watchdog.start(stallLimitMs);
        handshake = std::make_unique<ConnectionHandshake>(farmKey, ConnectionHandshake::Role::Connector,
                                                          ConnectionHandshake::Channel::Task);
        connect(&socket, &QTcpSocket::readyRead, this, &Task_Server::onHandshakeBytes);
    });
    connect(&socket, &QTcpSocket::bytesWritten, this, &Task_Server::updateClientProgress);
    connect(&socket, &QTcpSocket::errorOccurred, this, &Task_Server::displayError);
    connect(&socket, &QTcpSocket::disconnected, this, &Task_Server::onSocketDisconnected);
}

void Task_Server::sendTo(QString address, unsigned int port)
{
    // Reads like 1000#1#250#scene.blend: milliseconds, start frame, total frames, file name.
    taskID = QString::number(QDateTime::currentMSecsSinceEpoch()) + QLatin1Char('#') + QString::number(startFrame)
             + QLatin1Char('#') + QString::number(totalFrames) + QLatin1Char('#') + fileName;

    header.clear();
    QDataStream out(&header, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_4_6);
    // The field order and the stream version are the wire format. The scene's byte count comes
    // last, so that count and scene together read as one streamed QByteArray.
    out << tag << jobID << taskID << qint16(startFrame) << qint16(totalFrames) << renderEngine << cpu << stereo3D;
    if (fileCached) {
        qCDebug(farmDiagnostics) << "emptyFile has " << 0 << "bytes";
        sceneBytes = 0;
        out << quint32(0);
    } else if (scene.open(QIODevice::ReadOnly) && scene.size() < qint64(nullArrayCount)) {
        qCDebug(farmDiagnostics) << "'Thisfile' has " << scene.size() << "bytes";
        sceneBytes = scene.size();
        out << quint32(sceneBytes);
    } else {
        scene.close();
        sceneBytes = 0;
        out << nullArrayCount;
    }

    // The tag is not included yet; onHandshakeBytes adds it once the worker has proven the key.
    totalBytes = header.size() + sceneBytes;
    bytesWritten = 0;
    bytesToWrite = 0;

    connParams = taskID + QLatin1Char('%') + filePath + QLatin1Char('@') + (cpu ? QLatin1Char('1') : QLatin1Char('0'))
                 + QLatin1Char('@') + (stereo3D ? QLatin1Char('1') : QLatin1Char('0')) + QLatin1Char('@') + jobID
                 + QLatin1Char('@') + address;
    emit sendJobSent(connParams);

    watchdog.start(connectLimitMs);
    attempt.start(address, static_cast<quint16>(port));
}

// Only the worker's challenge and its proof are read, never more than they
// take: the worker sends nothing else.
void Task_Server::onHandshakeBytes()
{
    if (ended || !handshake || handshake->state() != ConnectionHandshake::State::Running)
        return;
    watchdog.start(stallLimitMs);
    QByteArray send;
    QByteArray rest;
    const ConnectionHandshake::State state =
        handshake->feed(socket.read(ConnectionHandshake::challengeBytes), send, rest);
    if (state == ConnectionHandshake::State::Failed || !rest.isEmpty()) {
        fail(QStringLiteral("farm key handshake with the worker failed, ") + handshake->failure());
        return;
    }
    if (!send.isEmpty()) {
        // Remembered so that updateClientProgress can leave these bytes out of the record's
        // progress.
        handshakeBytesUnreported += send.size();
        socket.write(send);
    }
    if (state == ConnectionHandshake::State::Proven) {
        disconnect(&socket, &QTcpSocket::readyRead, this, &Task_Server::onHandshakeBytes);
        // Must come before startTransfer, which copies the total into bytesToWrite.
        totalBytes += FarmKey::tagBytes;
        startTransfer();
    } else if (socket.bytesAvailable() > 0) {
        // Bytes already buffered bring no new readyRead, so the rest is taken now.
        onHandshakeBytes();
    }
}

void Task_Server::startTransfer()
{
    if (ended)
        return;
    watchdog.start(stallLimitMs);
    bytesToWrite = totalBytes;
    fillSocket();
    if (ended)
        return;
    qCDebug(farmDiagnostics) << "bytesToWrite=" << bytesToWrite;
}

void Task_Server::updateClientProgress(qint64 numBytes)
{
    if (ended)
        return;
    watchdog.start(stallLimitMs);
    // Handshake bytes went out first, so they are deducted first: with 100 of them outstanding, a
    // report of 300 counts as 200 record bytes.
    const qint64 handshakeShare = qMin(numBytes, handshakeBytesUnreported);
    handshakeBytesUnreported -= handshakeShare;
    numBytes -= handshakeShare;
    if (numBytes == 0)
        return;
    bytesWritten += numBytes;
    fillSocket();
    // fillSocket may have failed and reported that already; no progress may follow it.
    if (ended)
        return;

    // Rounded down, so 999 of 1000 bytes show as 99. The header is never empty, which keeps the
    // divisor above zero.
    emit sendProgress(static_cast<int>(100 * bytesWritten / totalBytes));
    qCDebug(farmDiagnostics) << "bytesWritten:\t" << bytesWritten;
    qCDebug(farmDiagnostics) << "TotalBytes:  \t" << totalBytes;

    if (bytesWritten == totalBytes)
        succeed();
}

void Task_Server::fillSocket()
{
    while (bytesToWrite > 0 && socket.bytesToWrite() < qint64(maxPendingPieces) * pieceSize) {
        // The offset into the record picks the part to send. With a 200-byte header and a
        // 3000000-byte scene, the pieces start at 0, 200, 1048776 and 2097352, the last one 902848
        // bytes long.
        const qint64 offset = totalBytes - bytesToWrite;
        const qint64 sceneEnd = header.size() + sceneBytes;
        QByteArray piece;
        if (offset < header.size()) {
            piece = header.mid(static_cast<int>(offset));
        } else if (offset < sceneEnd) {
            piece = scene.read(qMin(qint64(pieceSize), sceneEnd - offset));
            // The file was cut or broke after the record announced its size.
            if (piece.isEmpty()) {
                fail(QStringLiteral("The scene file %1 cannot be read: %2").arg(scene.fileName(), scene.errorString()));
                return;
            }
        } else {
            // Reached only after a proven handshake, as only then does the total go past the
            // scene. The tag is finished once and kept.
            if (trailer.isEmpty())
                trailer = handshake->finishRecordTag();
            piece = trailer.mid(static_cast<int>(offset - sceneEnd));
        }
        // Header and scene enter the tag in the order they are sent; the tag itself stays out.
        if (handshake && offset < sceneEnd)
            handshake->addRecordBytes(piece);
        if (socket.write(piece) != piece.size()) {
            fail(socket.errorString());
            return;
        }
        bytesToWrite -= piece.size();
    }
}

void Task_Server::displayError(QAbstractSocket::SocketError socketError)
{
    if (ended)
        return;
    // A worker that closes after the last byte has the whole record.
    if (socketError == QAbstractSocket::RemoteHostClosedError && bytesWritten == totalBytes) {
        succeed();
        return;
    }
    fail(socket.errorString());
}

void Task_Server::onSocketDisconnected()
{
    // Closing or aborting the socket in succeed and fail can lead here too, which is why both set
    // ended first.
    if (!ended)
        fail(socket.errorString());
}

void Task_Server::onWatchdogTimeout()
{
    // The socket's state tells which of the two limits has run out.
    if (socket.state() == QAbstractSocket::ConnectedState)
        fail(QStringLiteral("No data taken by the worker for %1 ms").arg(stallLimitMs));
    else
        fail(QStringLiteral("Connecting took longer than %1 ms").arg(connectLimitMs));
}

void Task_Server::cancel(const QString &reason)
{
    // Without effect after the end; otherwise it is reported like any other failure and the object
    // goes away.
    if (!ended)
        fail(reason);
}

void Task_Server::succeed()
{
    ended = true;
    watchdog.stop();
    socket.close();
    emit sendProgress(100);
    // The same text sendTo announced, now sent a second time to mark completion.
    emit sendJobSent(connParams);
    finish();
}

void Task_Server::fail(const QString &reason)
{
    ended = true;
    watchdog.stop();
    // Whatever the socket still holds is dropped, not flushed to the worker.
    socket.abort();
    // The error text replaces the job line and travels through the same signal, so listeners tell
    // the two apart by content.
    connParams = QStringLiteral("socket: NOT CONNECTED! ")
                 + QStringLiteral("The following error occurred: %1.").arg(reason);
    emit sendProgress(0);
    emit sendJobSent(connParams);
    finish();
}

void Task_Server::finish()
{
    emit sendProgress(0);
    // Deferred, because this usually runs inside a signal of the socket or timer that the object
    // itself holds. It needs a heap object, and callers must not use the pointer afterwards.
    deleteLater();
}
