// Auto Select: the priority phases, the server query and the countdown.
#include "app/dialog.h"

#include <QNetworkDatagram>

#include "ui_dialog.h"

void Dialog::generateRandomTALVEServerPriority()
{
}

void Dialog::initBroadcast()
{
    if (priorityBroadcastActive)
        return;
    priorityBroadcastActive = true;
    ui->tabWidget->removeTab(1);
}

void Dialog::processPriorityDatagrams()
{
    while (udpPrioritySocket.hasPendingDatagrams())
        udpPrioritySocket.receiveDatagram();
}

void Dialog::stopPriorityBroadcastSlot()
{
}

void Dialog::callAvailableServers()
{
}

void Dialog::initBroadcastSlot()
{
}

void Dialog::refreshAutoServerDisplay()
{
}
