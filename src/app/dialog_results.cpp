// Receiving results on TCP 6682 and accepting those of tasks this server sent.
#include "app/dialog.h"

#include <QDataStream>
#include <QDebug>
#include <QTcpServer>
#include <QTcpSocket>

#include "discovery/peeraddress.h"
#include "transport/result.h"
#include "ui_dialog.h"

void Dialog::tcpRenderedResultSlot()
{
    qDebug() << "Dialog::tcpRenderedResultSlot()";
    if (!tcpResultServer->hasPendingConnections())
        return;
    QTcpSocket *connection = tcpResultServer->nextPendingConnection();
    tcpRenderedResultSocket = connection;

    qDebug() << "Dialog::tcpRenderedResultSlot() => tcpRenderedResultSocket->bytesAvailable() = "
             << connection->bytesAvailable();
    qDebug() << "Dialog::tcpRenderedResultSlot() => tcpRenderedResultSocket->bytesToWrite() = "
             << connection->bytesToWrite();
    // No blocking wait for more data here: it would hold up every other
    // upload, and an upload that ended during it would never be decoded.
    QByteArray &received = readBytes[connection];
    received = connection->readAll();
    qDebug() << "Dialog::tcpRenderedResultSlot() => sizeof(readBytes) = " << sizeof(received);
    qDebug() << "Dialog::tcpRenderedResultSlot() => readBytes.size() = " << received.size();

    connect(connection, &QTcpSocket::readyRead, this, &Dialog::onTCPUpdateServerProgress);
    connect(connection, &QTcpSocket::disconnected, this, &Dialog::onTCPConnectionClosed);
}

void Dialog::onTCPUpdateServerProgress()
{
    auto *connection = qobject_cast<QTcpSocket *>(sender());
    auto received = readBytes.find(connection);
    if (received != readBytes.end())
        received->append(connection->readAll());
}

void Dialog::onTCPConnectionClosed()
{
    auto *connection = qobject_cast<QTcpSocket *>(sender());
    auto received = readBytes.find(connection);
    if (received == readBytes.end())
        return;
    const QByteArray bytes = received->append(connection->readAll());
    readBytes.erase(received);
    const QHostAddress peer = connection->peerAddress();
    connection->disconnect(this);
    connection->deleteLater();

    Result newResult;
    QDataStream in(bytes);
    in.setVersion(QDataStream::Qt_4_6);
    in >> newResult;
    qDebug() << "Dialog::onTCPConnectionClosed() => sizeof(newResult) = " << sizeof(newResult);

    // A task's result is only taken from the worker the task went to.
    const auto sent = sentTasks.constFind(newResult.taskID);
    if (sent != sentTasks.constEnd()) {
        const QString worker = sent->section(QLatin1Char('@'), -1);
        if (!PeerAddress::same(QHostAddress(worker), peer)) {
            serverMsgLogger(QStringLiteral("Error! Incomming file with TaskID: ") + newResult.taskID
                            + QStringLiteral(" from ") + PeerAddress::text(peer)
                            + QStringLiteral(", but the task was sent to ") + worker);
            return;
        }
    }
    checkResultID(newResult);
}

void Dialog::checkResultID(Result &result)
{
    if (!sentTasks.contains(result.taskID)) {
        serverMsgLogger(QStringLiteral("Error! Incomming file with unknown TaskID: ") + result.taskID);
        return;
    }
    if (saveResultOnHarddisk(result))
        serverMsgLogger(QStringLiteral("Saving file with TaskID: ") + result.taskID);
}
