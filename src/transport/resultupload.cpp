#include "transport/resultupload.h"

#include <QDataStream>
#include <QDebug>
#include <QTcpSocket>
#include <QtConcurrent>

#include "common/diagnostics.h"
#include "common/farmports.h"
#include "transport/connectionattempt.h"
#include "transport/connectionhandshake.h"

namespace {
const int resultPieceSize = 65536;
// A server on the LAN accepts at once; one that has not within this time is gone.
const int connectTimeoutMs = 5000;
// A server that takes no byte of a piece for this long is not reading.
const int pieceTimeoutMs = 30000;

} // namespace

QByteArray ResultUpload::encodeRecord(const Result &result)
{
    QByteArray block;
    QDataStream out(&block, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_4_6);
    out << result;
    return block;
}

ResultUpload::ResultUpload(const Result &result, const QHostAddress &serverAddress, const FarmKey &key,
                           QObject *parent)
    : QObject(parent)
    , socket(new QTcpSocket(this))
    , attempt(new ConnectionAttempt(socket, this))
    , server(serverAddress)
    , farmKey(key)
{
    clock.setSingleShot(true);
    connect(&clock, &QTimer::timeout, this, &ResultUpload::onTimeout);
    connect(socket, &QTcpSocket::connected, this, &ResultUpload::onConnected);
    connect(socket, &QTcpSocket::bytesWritten, this, &ResultUpload::onBytesWritten);
    connect(socket, &QTcpSocket::errorOccurred, this, &ResultUpload::onError);
    connect(&encoding, &QFutureWatcher<QByteArray>::finished, this, &ResultUpload::onEncoded);
    // PNG encoding takes a good part of a second for a large frame.
    encoding.setFuture(QtConcurrent::run([result]() { return encodeRecord(result); }));
}

void ResultUpload::onEncoded()
{
    block = encoding.result();
    qCDebug(farmDiagnostics) << "CLIENT: bytesToWrite=" << block.size();
    clock.start(connectTimeoutMs);
    attempt->start(server, FarmPorts::serverResult);
}

ResultUpload::~ResultUpload() = default;

void ResultUpload::onConnected()
{
    connected = true;
    // As for a task: the record's last piece must not wait for an acknowledgement.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    if (!farmKey.isSet()) {
        startRecord();
        return;
    }
    clock.start(pieceTimeoutMs);
    handshake = std::make_unique<ConnectionHandshake>(farmKey, ConnectionHandshake::Role::Connector,
                                                      ConnectionHandshake::Channel::Result);
    connect(socket, &QTcpSocket::readyRead, this, &ResultUpload::onHandshakeBytes);
}

// Only the server's challenge and its proof are read: it sends nothing else.
void ResultUpload::onHandshakeBytes()
{
    if (finished || handshake->state() != ConnectionHandshake::State::Running)
        return;
    QByteArray send;
    QByteArray rest;
    const ConnectionHandshake::State state =
        handshake->feed(socket->read(ConnectionHandshake::challengeBytes), send, rest);
    if (state == ConnectionHandshake::State::Failed || !rest.isEmpty()) {
        qCDebug(farmDiagnostics) << "CLIENT: the server did not prove the farm key:" << handshake->failure();
        finish(false);
        return;
    }
    socket->write(send);
    if (state == ConnectionHandshake::State::Proven) {
        disconnect(socket, &QTcpSocket::readyRead, this, &ResultUpload::onHandshakeBytes);
        block.append(handshake->recordTag(block));
        startRecord();
    } else if (socket->bytesAvailable() > 0) {
        onHandshakeBytes();
    }
}

void ResultUpload::startRecord()
{
    recordStarted = true;
    lastPiece = block.size() / resultPieceSize;
    if (lastPiece > 0)
        step = static_cast<quint8>(qint64(100) * resultPieceSize / block.size());
    writePiece();
}

// A block below one piece goes out in one write; a larger one in pieces, the
// last of them empty when the size is a multiple of the piece size.
void ResultUpload::writePiece()
{
    clock.start(pieceTimeoutMs);
    if (block.size() < resultPieceSize) {
        socket->write(block);
        return;
    }
    const qint64 offset = qint64(piece) * resultPieceSize;
    const qint64 length = qMin(qint64(block.size()) - offset, qint64(resultPieceSize));
    if (length == 0) {
        pieceWritten();
        return;
    }
    socket->write(block.constData() + offset, length);
}

void ResultUpload::onBytesWritten()
{
    if (finished || !recordStarted)
        return;
    clock.start(pieceTimeoutMs);
    if (socket->bytesToWrite() == 0)
        pieceWritten();
}

void ResultUpload::pieceWritten()
{
    if (block.size() >= resultPieceSize) {
        counter = static_cast<quint8>(counter + step);
        emit progress(counter);
        if (++piece <= lastPiece) {
            writePiece();
            return;
        }
    }
    finish(true);
}

void ResultUpload::onError(QAbstractSocket::SocketError error)
{
    Q_UNUSED(error);
    if (finished)
        return;
    if (connected)
        qCDebug(farmDiagnostics) << "CLIENT: result upload failed:" << socket->errorString();
    else
        qCDebug(farmDiagnostics) << "CLIENT: resultSendSocket: NOT CONNECTED!";
    finish(false);
}

void ResultUpload::onTimeout()
{
    if (finished) {
        socket->abort();
        deleteLater();
        return;
    }
    if (connected)
        qCDebug(farmDiagnostics) << "CLIENT: result upload stalled, no progress for" << pieceTimeoutMs << "ms";
    else
        qCDebug(farmDiagnostics) << "CLIENT: resultSendSocket: NOT CONNECTED!";
    finish(false);
}

// Whatever the socket still holds goes out before it is released; a server
// that never closes its side is cut off after one more piece timeout.
void ResultUpload::finish(bool delivered)
{
    finished = true;
    if (delivered) {
        emit progress(100);
        connect(socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
        clock.start(pieceTimeoutMs);
        socket->disconnectFromHost();
    } else {
        clock.stop();
        socket->abort();
        deleteLater();
    }
    emit ended(delivered);
    if (delivered && socket->state() == QAbstractSocket::UnconnectedState)
        deleteLater();
}
