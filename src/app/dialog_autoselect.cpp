// Auto Select: the priority phases, the server query and the countdown.
#include "app/dialog.h"

#include <QDateTime>
#include <QDebug>
#include <QNetworkDatagram>
#include <QRandomGenerator>
#include <QTime>
#include <QTimer>

#include "discovery/datagramreader.h"
#include "discovery/peeraddress.h"
#include "transport/client.h"
#include "ui_dialog.h"

namespace {
const int serverQueryWaitMs = 5000;
const quint32 priorityRange = 30001;
} // namespace

void Dialog::generateRandomTALVEServerPriority()
{
    QRandomGenerator generator(static_cast<quint32>(QTime::currentTime().msec()));
    serverPriority = generator.generate() % priorityRange;
}

void Dialog::initBroadcast()
{
    if (priorityBroadcastActive)
        return;
    priorityBroadcastActive = true;
    showModeTab(nullptr, QString());
    sendBroadcast(QByteArrayLiteral("p#") + QByteArray::number(serverPriority), autoSelectUdpPort);
    qDebug() << "Dialog::initBroadcast";
    autoSelectDeadline = QDateTime::currentMSecsSinceEpoch() + priorityBroadcastDuration;
    QTimer::singleShot(priorityBroadcastDuration, this, &Dialog::stopPriorityBroadcastSlot);
}

void Dialog::processPriorityDatagrams()
{
    const QNetworkDatagram datagram = DatagramReader::next(udpPrioritySocket);
    if (!datagram.isValid())
        return;
    const QString text = DatagramReader::text(datagram.data());

    if (text.startsWith(QLatin1String("p#"))) {
        QString number = text;
        number.remove(QLatin1String("p#"));
        serverPriorities.insert(number.toUInt(), PeerAddress::normalized(datagram.senderAddress()));
    }
    if (text.startsWith(QLatin1String("s#")) && !serverRunning)
        setClient();
}

void Dialog::stopPriorityBroadcastSlot()
{
    if (serverPriorities.isEmpty())
        return;
    callAvailableServers();
}

void Dialog::callAvailableServers()
{
    sendBroadcast(QByteArrayLiteral("TALVESERVER"), static_cast<quint16>(serverUdpPort));
    qDebug() << "calling available Servers..";
    priorityBroadcastActive = false;
    QTimer::singleShot(serverQueryWaitMs, this, &Dialog::initBroadcastSlot);
    autoSelectDeadline = QDateTime::currentMSecsSinceEpoch() + serverQueryWaitMs;
}

void Dialog::initBroadcastSlot()
{
    if (!ui->rb_AutoSelect->isChecked())
        return;
    autoSelectDisplayTimer->start();
    client->stop();
    stopTALVEServer();
    ui->rb_Client->setText(QStringLiteral("Client (stopped)"));
    ui->rb_Server->setText(QStringLiteral("Server (stopped)"));
    setWindowTitle(QStringLiteral("[Auto Select] ") + windowTitleBase);
    priorityBroadcastActive = false;
    initBroadcast();
}

void Dialog::refreshAutoServerDisplay()
{
    const qint64 remaining = autoSelectDeadline - QDateTime::currentMSecsSinceEpoch();
    if (remaining <= 0) {
        ui->rb_AutoSelect->setText(QStringLiteral("Auto Select (done)"));
        autoSelectDisplayTimer->stop();
        return;
    }
    ui->rb_AutoSelect->setText(QStringLiteral("Auto Select")
                               + (priorityBroadcastActive ? QStringLiteral(" [searching...] (")
                                                          : QStringLiteral(" [waiting...] ("))
                               + QString::number(static_cast<double>(remaining) / 1000.0, 'f', 2)
                               + QStringLiteral(" sec remaining)"));
}
