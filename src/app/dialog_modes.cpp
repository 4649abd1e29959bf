// The switch between Server, Client and Auto Select, and the server's start and stop.
#include "app/dialog.h"

#include <QDateTime>
#include <QTcpServer>
#include <QTimer>
#include <QUrl>

#include "transport/client.h"
#include "ui_dialog.h"

void Dialog::startTALVEServer()
{
    maxRenderTime = 0;
    renderTimesWindow = 10;
    openJobJournal();
    udpServerSocket.bind(QHostAddress::Any, static_cast<quint16>(serverUdpPort));
    connect(&udpServerSocket, &QUdpSocket::readyRead, this, &Dialog::processPendingDatagrams,
            static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::UniqueConnection));
    connect(tcpResultServer, &QTcpServer::newConnection, this, &Dialog::tcpRenderedResultSlot, Qt::UniqueConnection);
    callAvailableWorkers();
    callIntelligentWorkers();
    jobHubTimer->start();
    serverMsgLogger(QStringLiteral("Server running since: ")
                    + QDateTime::currentDateTime().toString(QStringLiteral("dd/MM/yyyy hh:mm:ss")));
    serverMsgLogger(QStringLiteral("JobId: projectFileAddress: renderMethod: Stereo3D: ClientIP: "));
    serverRunning = true;
    webServer.start();
    ui->webView->load(QUrl(QStringLiteral("http://127.0.0.1:8080")));
}

void Dialog::stopTALVEServer()
{
    udpServerSocket.close();
    jobHubTimer->stop();
    serverRunning = false;
    webServer.stop();
}

void Dialog::setServer()
{
    if (!ui->rb_Server->isChecked())
        return;
    startTALVEServer();
    ui->rb_Server->setText(QStringLiteral("Server (running)"));
    setWindowTitle(QStringLiteral("[Server] ") + windowTitleBase);
    ui->rb_Server->setChecked(true);
    showModeTab(ui->ServerTab, QStringLiteral("Server"));
    client->stop();
    ui->rb_Client->setText(QStringLiteral("Client (stopped)"));
    autoSelectDisplayTimer->stop();
    ui->rb_AutoSelect->setText(QStringLiteral("Auto Select (done)"));
    ui->tabWidget->setCurrentIndex(1);
}

void Dialog::setClient()
{
    if (!ui->rb_Client->isChecked() && priorityBroadcastActive)
        return;
    priorityBroadcastActive = true;
    stopTALVEServer();
    ui->rb_Server->setText(QStringLiteral("Server (stopped)"));
    setWindowTitle(QStringLiteral("[Client] ") + windowTitleBase);
    showModeTab(ui->ClientTab, QStringLiteral("Client"));
    client->start();
    ui->rb_Client->setText(QStringLiteral("Client (running)"));
    ui->rb_Client->setChecked(true);
    autoSelectDisplayTimer->stop();
    ui->rb_AutoSelect->setText(QStringLiteral("Auto Select (done)"));
    ui->tabWidget->setCurrentIndex(1);
}

// The tabs after "Select" belong to the mode: its own tab, and in Server
// mode the jobs and workers beside it.
void Dialog::showModeTab(QWidget *modeTab, const QString &title)
{
    while (ui->tabWidget->count() > 1)
        ui->tabWidget->removeTab(1);
    if (!modeTab)
        return;
    ui->tabWidget->insertTab(1, modeTab, title);
    if (modeTab == ui->ServerTab)
        ui->tabWidget->insertTab(2, ui->JobsTab, QStringLiteral("Jobs"));
}
