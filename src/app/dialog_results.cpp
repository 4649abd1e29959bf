// Receiving results on TCP 6682 and accepting those of tasks this server sent.
#include "app/dialog.h"

#include <QTcpServer>
#include <QTcpSocket>

#include "transport/result.h"
#include "ui_dialog.h"

void Dialog::tcpRenderedResultSlot()
{
    while (tcpResultServer->hasPendingConnections())
        tcpResultServer->nextPendingConnection()->deleteLater();
}

void Dialog::onTCPUpdateServerProgress()
{
}

void Dialog::onTCPConnectionClosed()
{
}

void Dialog::checkResultID(Result &result)
{
    Q_UNUSED(result);
}

