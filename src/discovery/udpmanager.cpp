#include "discovery/udpmanager.h"

#include <QNetworkDatagram>
#include <QUdpSocket>

namespace {
const quint16 workerUdpPort = 6668;
// 32 characters that no MD5 hex digest can equal ('-' is no hex digit).
const char placeholderHash[] = "--no-scene-file-held-by-worker--";
} // namespace

UdpManager::UdpManager(QObject *parent)
    : QObject(parent)
    , fileHash(QString::fromLatin1(placeholderHash))
    , socket(new QUdpSocket(this))
{
    bindSocket();
}

void UdpManager::bindSocket()
{
    socket->bind(QHostAddress::Any, workerUdpPort);
    connect(socket, &QUdpSocket::readyRead, this, &UdpManager::readUDP);
}

void UdpManager::start()
{
    if (listening)
        return;
    bindSocket();
    listening = true;
}

void UdpManager::stop()
{
    if (!listening)
        return;
    socket->close();
    disconnect(socket, &QUdpSocket::readyRead, this, &UdpManager::readUDP);
    listening = false;
}

void UdpManager::setStatusBusy()
{
    busy = true;
}

void UdpManager::setStatusAvailable()
{
    busy = false;
}

void UdpManager::setCPUWorker()
{
    gpuWorker = false;
}

void UdpManager::setGPUWorker()
{
    gpuWorker = true;
}

void UdpManager::writeUDP(QString message, QHostAddress address)
{
    Q_UNUSED(message);
    Q_UNUSED(address);
}

void UdpManager::readUDP()
{
    while (socket->hasPendingDatagrams())
        socket->receiveDatagram();
}
