#include "transport/client.h"

#include <QDebug>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include "discovery/udpmanager.h"
#include "render/blenderrenderengine.h"

namespace {
const quint16 workerTcpPort = 6667;
} // namespace

Client::Client(QObject *parent)
    : QObject(parent)
{
    running = true;
    udpManager = new UdpManager(this);
    tcpServer = new QTcpServer(this);
    tcpSocket = new QTcpSocket(this);

    tcpServer->listen(QHostAddress::Any, workerTcpPort);
    connect(tcpServer, &QTcpServer::newConnection, this, &Client::onTCPServerNewConnection);

    engine = new BlenderRenderEngine();
    engineThread = new QThread();
    engine->moveToThread(engineThread);
    engineThread->start(QThread::InheritPriority);

    connect(this, &Client::processTaskClient, this, &Client::onProcessTaskClient);
    connect(engine, &BlenderRenderEngine::sendResultBack, this, &Client::onSendResultBack, Qt::QueuedConnection);
    connect(udpManager, &UdpManager::setServerAddress, this, &Client::onSetServerAddress);
    connect(udpManager, &UdpManager::setFileCached, engine, &BlenderRenderEngine::onSetFileCached);
}

Client::~Client()
{
    qDebug() << "destroying Client...";
    engineThread->quit();
    engineThread->wait();
    udpManager->deleteLater();
    tcpServer->deleteLater();
    tcpSocket->deleteLater();
    delete engine;
    delete engineThread;
}

void Client::start()
{
    if (running)
        return;
    tcpServer->listen(QHostAddress::Any, workerTcpPort);
    udpManager->start();
    connect(tcpServer, &QTcpServer::newConnection, this, &Client::onTCPServerNewConnection, Qt::UniqueConnection);
    engineThread->start(QThread::InheritPriority);
    running = true;
}

void Client::stop()
{
    if (!running)
        return;
    tcpServer->close();
    tcpSocket->close();
    udpManager->stop();
    disconnect(tcpServer, &QTcpServer::newConnection, this, &Client::onTCPServerNewConnection);
    engineThread->exit(0);
    running = false;
}

bool Client::isRunning() const
{
    return running;
}

UdpManager *Client::getUdpManager() const
{
    return udpManager;
}

BlenderRenderEngine *Client::getEngine() const
{
    return engine;
}

void Client::onTCPServerNewConnection() {}
void Client::onTCPUpdateServerProgress() {}
void Client::onTCPConnectionClosed() {}
void Client::displayError(QAbstractSocket::SocketError) {}
void Client::onProcessTaskClient(Task_Client &) {}

void Client::onSetServerAddress(QHostAddress sender)
{
    serverAddress = sender;
}

void Client::onSendResultBack(Result) {}
