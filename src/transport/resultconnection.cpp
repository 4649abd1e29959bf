#include "transport/resultconnection.h"

#include <QTcpSocket>

#include "common/peeraddress.h"

ResultConnection::ResultConnection(QTcpSocket *socket, qint64 recordLimit, QObject *parent)
    : QObject(parent)
    , socket(socket)
    , peerAddress(PeerAddress::normalized(socket->peerAddress()))
    , recordLimit(recordLimit)
{
    socket->setParent(this);
    lastHeard.start();
    connect(socket, &QTcpSocket::readyRead, this, &ResultConnection::onTCPUpdateServerProgress);
    connect(socket, &QTcpSocket::disconnected, this, &ResultConnection::onTCPConnectionClosed);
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
    record.swap(received);
    return record;
}

void ResultConnection::drop()
{
    socket->disconnect(this);
    socket->abort();
    received.clear();
}

bool ResultConnection::takeAvailable()
{
    if (socket->bytesAvailable() > recordLimit - received.size())
        return false;
    received.append(socket->readAll());
    return true;
}

void ResultConnection::onTCPUpdateServerProgress()
{
    lastHeard.restart();
    if (takeAvailable())
        emit grew(this);
    else
        emit recordTooLarge(this);
}

void ResultConnection::onTCPConnectionClosed()
{
    socket->disconnect(this);
    if (takeAvailable())
        emit recordEnded(this);
    else
        emit recordTooLarge(this);
}
