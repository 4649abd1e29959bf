// The server's registry of free workers, filled from their UDP answers.
#include "app/dialog.h"

#include <QNetworkDatagram>
#include <QListWidgetItem>

#include "ui_dialog.h"

void Dialog::processPendingDatagrams()
{
    while (udpServerSocket.hasPendingDatagrams())
        udpServerSocket.receiveDatagram();
}

void Dialog::cpuTaskDetails(QString cpuDetails)
{
    Q_UNUSED(cpuDetails);
}

void Dialog::gpuTaskDetails(QString gpuDetails)
{
    Q_UNUSED(gpuDetails);
}

void Dialog::updateIPLists(QQueue<RenderNode::Node> &list, QString ip, bool cached)
{
    Q_UNUSED(list);
    Q_UNUSED(ip);
    Q_UNUSED(cached);
}

quint64 Dialog::calculateSumOfIPAdresses(QQueue<RenderNode::Node> list)
{
    Q_UNUSED(list);
    return 0;
}

QListWidgetItem *Dialog::createRenderNodeEntry(RenderNode::Node node)
{
    return new QListWidgetItem(node.ip);
}

void Dialog::callAvailableWorkers()
{
}

void Dialog::callIntelligentWorkers()
{
}

void Dialog::callAvailableWorkersPediodicly()
{
}

void Dialog::refreshRenderNodeDisplay()
{
}

void Dialog::resetRenderNodeListsIfDue()
{
}
