#include "transport/taskconnection.h"

#include <QStorageInfo>
#include <QTcpSocket>

#include <cstdio>
#include <limits>

#include "common/apppaths.h"
#include "common/peeraddress.h"
#include "transport/connectionhandshake.h"

namespace {
// What the socket holds before TCP makes the sender wait.
const qint64 socketBufferBytes = 1024 * 1024;
const int readPieceBytes = 256 * 1024;
// The server holds a scene in one QByteArray, which Qt 5 caps below 2 GiB.
const qint64 largestSceneBytes = std::numeric_limits<int>::max();
// A refused task's server stops within milliseconds of hearing why; what
// arrives before is read and dropped, this much at most.
const qint64 drainLimitBytes = 64LL * 1024 * 1024;
// Left free beside a received scene for Blender's images and the machine.
const qint64 diskReserveBytes = 256LL * 1024 * 1024;

QString scenePath()
{
    return AppPaths::dataFile(QStringLiteral("awesome.blend"));
}

QString partPath()
{
    return scenePath() + QStringLiteral(".part");
}
} // namespace

TaskConnection::TaskConnection(QTcpSocket *socket, int idleLimit, const FarmKey &key, QObject *parent,
                               const QString &declineReason)
    : QObject(parent)
    , connection(socket)
    , partFile(partPath())
    , reader([this](const char *data, qint64 size) { return writeScene(data, size); },
             declineReason.isEmpty() ? sceneLimitBytes() : largestSceneBytes)
    , readBuffer(readPieceBytes, Qt::Uninitialized)
    , declined(declineReason)
{
    connection->setParent(this);
    connection->setReadBufferSize(socketBufferBytes);
    idleClock.setSingleShot(true);
    idleClock.setInterval(idleLimit);
    connect(&idleClock, &QTimer::timeout, this, &TaskConnection::onIdle);
    connect(connection, &QTcpSocket::readyRead, this, &TaskConnection::onReadyRead);
    connect(connection, &QTcpSocket::disconnected, this, &TaskConnection::onDisconnected);
    connect(connection, &QTcpSocket::errorOccurred, this, &TaskConnection::onError);
    idleClock.start();
    if (key.isSet()) {
        handshake = std::make_unique<ConnectionHandshake>(key, ConnectionHandshake::Role::Listener,
                                                          ConnectionHandshake::Channel::Task);
        connection->write(handshake->opening());
    }
}

TaskConnection::~TaskConnection()
{
    discardPart();
}

// A scene that never became the held file leaves nothing behind.
void TaskConnection::discardPart()
{
    if (partFile.isOpen()) {
        partFile.close();
        partFile.remove();
    }
}

qint64 TaskConnection::sceneLimitBytes()
{
    const qint64 free = QStorageInfo(AppPaths::dataDirectory()).bytesAvailable() - diskReserveBytes;
    return qBound(qint64(0), free, largestSceneBytes);
}

const QTcpSocket *TaskConnection::socket() const
{
    return connection;
}

QString TaskConnection::peer() const
{
    return PeerAddress::text(connection->peerAddress());
}

void TaskConnection::abandon()
{
    end();
}

bool TaskConnection::refusedByKey() const
{
    return keyRefusal;
}

void TaskConnection::onReadyRead()
{
    if (ended)
        return;
    idleClock.start();
    const qint64 available = connection->bytesAvailable();
    if (readAvailable())
        emit bytesArrived(available, reader.bytesFed());
}

// False once the record turned out bad or refused: the connection is then
// ended, or only drained.
bool TaskConnection::readAvailable()
{
    while (connection->bytesAvailable() > 0) {
        if (handshake && handshake->state() == ConnectionHandshake::State::Running) {
            // The server's proof alone: nothing of the record is read before it holds.
            QByteArray reply;
            QByteArray rest;
            const QByteArray proof = connection->read(ConnectionHandshake::answerBytes);
            if (handshake->feed(proof, reply, rest) == ConnectionHandshake::State::Failed) {
                keyRefusal = true;
                fail(QStringLiteral("Task connection from %1 refused: %2").arg(peer(), handshake->failure()));
                return false;
            }
            connection->write(reply);
            continue;
        }
        const qint64 count = connection->read(readBuffer.data(), readBuffer.size());
        if (count <= 0)
            break;
        if (draining) {
            drained += count;
            // A server that goes on writing did not hear the refusal.
            if (drained > drainLimitBytes) {
                end();
                return false;
            }
            continue;
        }
        const TaskStreamReader::Status status = feedRecord(readBuffer.constData(), count);
        const bool sceneRefused = reader.headerRead() && reader.sceneBytesReceived() < reader.announcedSceneSize();
        if (status == TaskStreamReader::Status::Bad && sceneRefused) {
            const QString reason = sceneError.isEmpty() ? reader.failure() : sceneError;
            refuse(Result::Refusal::CannotRender, reason);
        } else if (status == TaskStreamReader::Status::Bad) {
            fail(QStringLiteral("Task from %1 refused: %2").arg(peer(), reader.failure()));
            return false;
        } else if (!declined.isEmpty() && reader.headerRead()) {
            refuse(Result::Refusal::Declined, declined);
        }
    }
    return !draining;
}

void TaskConnection::refuse(Result::Refusal refusal, const QString &reason)
{
    draining = true;
    discardPart();
    emit refused(reader.task(), refusal, reason);
}

TaskStreamReader::Status TaskConnection::feedRecord(const char *data, qint64 size)
{
    if (!handshake)
        return reader.feed(data, size);
    const QByteArray record = handshake->takeRecordBytes(data, size);
    return record.isEmpty() ? TaskStreamReader::Status::Incomplete : reader.feed(record.constData(), record.size());
}

// Unbuffered: the socket already hands over pieces of a good size, and what
// has arrived is on disk. A declined task's scene is not kept at all.
bool TaskConnection::writeScene(const char *data, qint64 size)
{
    if (!declined.isEmpty())
        return true;
    if (!partFile.isOpen() && !partFile.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        sceneError = QStringLiteral("the scene cannot be stored in %1: %2")
                         .arg(AppPaths::dataDirectory(), partFile.errorString());
        return false;
    }
    if (partFile.write(data, size) == size)
        return true;
    sceneError = QStringLiteral("the scene cannot be stored in %1: %2")
                     .arg(AppPaths::dataDirectory(), partFile.errorString());
    return false;
}

void TaskConnection::onDisconnected()
{
    if (ended)
        return;
    const bool whole = !draining && readAvailable();
    // A declined task never reaches the engine, whatever arrived of it.
    if (draining || (whole && !declined.isEmpty())) {
        end();
        return;
    }
    if (!whole)
        return;
    if (handshake && !handshake->recordTagHolds()) {
        keyRefusal = true;
        if (handshake->state() == ConnectionHandshake::State::Proven)
            fail(QStringLiteral("Task from %1 refused: its record tag does not hold").arg(peer()));
        else
            fail(QStringLiteral("Task connection from %1 refused: it did not prove the farm key").arg(peer()));
        return;
    }
    const BlenderRenderEngine::ReceivedScene scene = commitScene();
    const qint64 sceneSize = scene == BlenderRenderEngine::ReceivedScene::OnDisk ? reader.announcedSceneSize() : 0;
    const Task_Client task = reader.task();
    ended = true;
    idleClock.stop();
    emit taskReceived(task, scene, sceneSize);
    end();
}

// The held file is replaced in one step, so neither the engine nor the
// scene's hash ever sees half a scene.
BlenderRenderEngine::ReceivedScene TaskConnection::commitScene()
{
    if (reader.status() != TaskStreamReader::Status::Complete)
        return BlenderRenderEngine::ReceivedScene::Lost;
    if (!reader.carriesScene())
        return BlenderRenderEngine::ReceivedScene::None;
    const bool flushed = partFile.flush();
    partFile.close();
    if (!flushed || partFile.error() != QFileDevice::NoError
        || std::rename(QFile::encodeName(partPath()).constData(), QFile::encodeName(scenePath()).constData()) != 0) {
        QFile::remove(partPath());
        return BlenderRenderEngine::ReceivedScene::Lost;
    }
    return BlenderRenderEngine::ReceivedScene::OnDisk;
}

void TaskConnection::onError(QAbstractSocket::SocketError error)
{
    if (draining && !ended) {
        end();
        return;
    }
    // The server closing the connection is the normal end of a task.
    if (ended || error == QAbstractSocket::RemoteHostClosedError)
        return;
    fail(QStringLiteral("TCPSocket Error: ") + connection->errorString());
}

void TaskConnection::onIdle()
{
    if (draining) {
        end();
        return;
    }
    fail(QStringLiteral("Task connection from %1 silent for %2 s: closed")
             .arg(peer(), QString::number(idleClock.interval() / 1000.0)));
}

void TaskConnection::fail(const QString &line)
{
    if (ended)
        return;
    ended = true;
    emit failed(line);
    end();
}

void TaskConnection::end()
{
    ended = true;
    idleClock.stop();
    discardPart();
    connection->disconnect(this);
    connection->abort();
    deleteLater();
}
