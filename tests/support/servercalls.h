#ifndef SERVERCALLS_H
#define SERVERCALLS_H

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QString>
#include <QUdpSocket>
#include <QtTest>

#include "common/farmports.h"

// The server's side of discovery on loopback: its calls make the worker learn
// 127.0.0.1 as its server, and it hears the worker's answers.
class ServerCalls
{
public:
    ServerCalls() { QVERIFY(socket.bind(QHostAddress(QStringLiteral("127.0.0.1")), FarmPorts::serverUdp)); }

    // The worker's answer to a worker call, or a null text.
    QString call(int timeoutMs = 2000)
    {
        socket.writeDatagram(QByteArray("BLENDER"), QHostAddress(QStringLiteral("127.0.0.1")), FarmPorts::workerUdp);
        return receive(timeoutMs);
    }

    QString receive(int timeoutMs)
    {
        if (!QTest::qWaitFor([this] { return socket.hasPendingDatagrams(); }, timeoutMs))
            return QString();
        return QString::fromUtf8(socket.receiveDatagram().data());
    }

private:
    QUdpSocket socket;
};

#endif // SERVERCALLS_H
