// Receiving results on TCP 6682 and accepting those of tasks this server sent.
#include "app/dialog.h"

#include <QDebug>
#include <QTcpServer>

#include "discovery/peeraddress.h"
#include "transport/result.h"
#include "transport/resultreceiver.h"
#include "ui_dialog.h"

void Dialog::tcpRenderedResultSlot()
{
    qDebug() << "Dialog::tcpRenderedResultSlot()";
    while (tcpResultServer->hasPendingConnections())
        resultReceiver->accept(tcpResultServer->nextPendingConnection());
}

void Dialog::checkResultFrom(Result &result, const QHostAddress &peer)
{
    // A task's result is only taken from the worker the task went to.
    const auto sent = sentTasks.constFind(result.taskID);
    if (sent != sentTasks.constEnd()) {
        const QString worker = sent->section(QLatin1Char('@'), -1);
        if (!PeerAddress::same(QHostAddress(worker), peer)) {
            serverMsgLogger(QStringLiteral("Error! Incomming file with TaskID: ") + result.taskID
                            + QStringLiteral(" from ") + PeerAddress::text(peer)
                            + QStringLiteral(", but the task was sent to ") + worker);
            return;
        }
    }
    checkResultID(result);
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
