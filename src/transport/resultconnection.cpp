/*
 * Collects one result record from a worker's socket and reports its progress and outcome through
 * signals. With a key set, the handshake must be proven before record bytes are read; without one,
 * they are read directly. The closing of the connection marks the end of the record, and
 * takeRecord() then hands it over.
 */
#include "transport/resultconnection.h"

#include <QTcpSocket>

#include "common/peeraddress.h"
#include "transport/connectionhandshake.h"

ResultConnection::ResultConnection(QTcpSocket *socket, qint64 recordLimit, const FarmKey &key, QObject *parent)
    : QObject(parent)
    , socket(socket)
    , peerAddress(PeerAddress::normalized(socket->peerAddress()))
    , recordLimit(recordLimit)
{
    // Ties the socket's lifetime to this object.
    socket->setParent(this);
    lastHeard.start();
    connect(socket, &QTcpSocket::readyRead, this, &ResultConnection::onTCPUpdateServerProgress);
    connect(socket, &QTcpSocket::disconnected, this, &ResultConnection::onTCPConnectionClosed);
    if (key.isSet()) {
        handshake = std::make_unique<ConnectionHandshake>(key, ConnectionHandshake::Role::Listener,
                                                          ConnectionHandshake::Channel::Result);
        // The listener speaks first; the connector waits for this challenge.
        socket->write(handshake->opening());
    }
}

ResultConnection::~ResultConnection()
{
    drop();
}

QHostAddress ResultConnection::peer() const
{
    return peerAddress;
}

qint64 ResultConnection::receivedBytes() const
{
    return received.size();
}

qint64 ResultConnection::silentMs() const
{
    return lastHeard.elapsed();
}

QByteArray ResultConnection::takeRecord()
{
    QByteArray record;
    // The swap hands over the bytes without copying them and leaves received empty.
    record.swap(received);
    return record;
}

void ResultConnection::drop()
{
    // Cut first, so that abort() cannot run onTCPConnectionClosed and report a dropped record.
    socket->disconnect(this);
    socket->abort();
    received.clear();
}

bool ResultConnection::takeAvailable()
{
    // Checked before reading, so received never grows past the limit. With a limit of 1000 and 900
    // bytes held, 100 more are accepted and 101 are not. A record tag counts towards the limit
    // too.
    if (socket->bytesAvailable() > recordLimit - received.size())
        return false;
    received.append(socket->readAll());
    return true;
}

// The worker's proof alone is read before it holds; the worker sends nothing
// more until the server has proven the key in turn.
bool ResultConnection::proveKey()
{
    if (!handshake || handshake->state() == ConnectionHandshake::State::Proven)
        return true;
    QByteArray reply;
    QByteArray rest;
    const QByteArray proof = socket->read(ConnectionHandshake::answerBytes);
    if (handshake->feed(proof, reply, rest) == ConnectionHandshake::State::Failed) {
        emit refused(this, handshake->failure());
        return false;
    }
    // The reply is empty until the whole answer has arrived, and then nothing is sent.
    socket->write(reply);
    return true;
}

void ResultConnection::onTCPUpdateServerProgress()
{
    lastHeard.restart();
    if (!proveKey())
        return;
    if (handshake && handshake->state() != ConnectionHandshake::State::Proven)
        return;
    if (takeAvailable())
        emit grew(this);
    else
        emit recordTooLarge(this);
}

void ResultConnection::onTCPConnectionClosed()
{
    socket->disconnect(this);
    if (!proveKey())
        return;
    if (handshake && handshake->state() != ConnectionHandshake::State::Proven) {
        emit refused(this, QStringLiteral("it closed before proving the farm key"));
        return;
    }
    // Bytes can still be waiting in the socket after it has disconnected.
    if (!takeAvailable()) {
        emit recordTooLarge(this);
        return;
    }
    if (handshake && !handshake->openRecord(received)) {
        // Cleared before the signal, so that takeRecord() cannot return a record whose tag failed.
        received.clear();
        emit refused(this, QStringLiteral("its record tag does not hold"));
        return;
    }
    emit recordEnded(this);
}
