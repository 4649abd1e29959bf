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

    checkResultFrom(newResult, peer);
}

// A result is taken for a frame not yet stored from the worker that one of
// the frame's attempts went to, whichever attempt it answers.
void Dialog::checkResultFrom(Result &result, const QHostAddress &peer)
{
    const QString worker = PeerAddress::text(peer);
    QString refusal;
    switch (jobModel.acceptResult(result.taskID, worker)) {
    case JobModel::Acceptance::Accept:
        saveResultOnHarddisk(result);
        return;
    case JobModel::Acceptance::UnknownTask:
        serverMsgLogger(QStringLiteral("Error! Incomming file with unknown TaskID: ") + result.taskID);
        return;
    case JobModel::Acceptance::WrongWorker:
        serverMsgLogger(QStringLiteral("Error! Incomming file with TaskID: ") + result.taskID + QStringLiteral(" from ")
                        + worker + QStringLiteral(", but the task was sent to ")
                        + jobModel.attempt(result.taskID)->worker);
        return;
    case JobModel::Acceptance::JobCancelled:
        refusal = QStringLiteral("Result of a cancelled job dropped, TaskID: ");
        break;
    case JobModel::Acceptance::FrameDone:
        refusal = QStringLiteral("Result dropped, its frame is already stored or failed, TaskID: ");
        break;
    }
    ui->txtConsole->appendPlainText(refusal + result.taskID);
    serverMsgLogger(refusal + result.taskID);
    emit setRenderNodes(tasksOut());
}
