// The worker's operations reach its engine and its discovery endpoint, and
// what those have to show comes out of the worker's own signals.
#include <QImage>
#include <QSignalSpy>
#include <QUdpSocket>
#include <QtTest>

#include "render/blenderrenderengine.h"
#include "support/clienttestaccess.h"
#include "support/servercalls.h"
#include "worker/client.h"

class TestClient : public QObject
{
    Q_OBJECT

private slots:
    void blenderPath_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("whileStopped");
        QTest::newRow("portable") << QStringLiteral("/opt/my blender/blender") << false;
        QTest::newRow("installed") << QStringLiteral("blender") << false;
        QTest::newRow("chooser cancelled") << QString() << false;
        QTest::newRow("set while stopped") << QStringLiteral("/opt/my blender/blender") << true;
    }

    void blenderPath()
    {
        QFETCH(QString, path);
        QFETCH(bool, whileStopped);
        Client client;
        QCOMPARE(ClientTestAccess::blenderPath(client), QStringLiteral("blender"));
        client.setBlenderPath(QStringLiteral("/opt/earlier/blender"));
        if (whileStopped)
            client.stop();
        client.setBlenderPath(path);
        client.start();
        QCOMPARE(ClientTestAccess::blenderPath(client), path);
    }

    void scriptsAllowed()
    {
        Client client;
        QVERIFY(!ClientTestAccess::scriptsAllowed(client));
        client.setScriptsAllowed(true);
        QVERIFY(ClientTestAccess::scriptsAllowed(client));
        client.setScriptsAllowed(false);
        QVERIFY(!ClientTestAccess::scriptsAllowed(client));
    }

    void workerKind()
    {
        Client client;
        ServerCalls server;
        QCOMPARE(server.call(), QStringLiteral("BLENDER1"));
        client.setGpuWorker(true);
        QCOMPARE(server.call(), QStringLiteral("BLENDER2"));
        client.setGpuWorker(true);
        QCOMPARE(server.call(), QStringLiteral("BLENDER2"));
        client.setGpuWorker(false);
        QCOMPARE(server.call(), QStringLiteral("BLENDER1"));
    }

    void endpointLinesComeOutOfTheClient()
    {
        Client client;
        QSignalSpy lines(&client, &Client::updateClientGUIConsole);
        QUdpSocket peer;
        QVERIFY(peer.bind(QHostAddress(QHostAddress::LocalHost), 0));
        peer.writeDatagram("hello", QHostAddress::LocalHost, 6668);
        QTRY_VERIFY(!lines.isEmpty());
        QCOMPARE(lines.first().first().toString(),
                 QStringLiteral("Got \"hello\" from 127.0.0.1:%1 (UDP)").arg(peer.localPort()));
    }

    // The engine lives on a thread of its own; its signals arrive queued.
    void engineSignalsComeOutOfTheClient()
    {
        Client client;
        BlenderRenderEngine *engine = ClientTestAccess::engine(client);
        QSignalSpy lines(&client, &Client::updateClientGUIConsole);
        QSignalSpy htmlLines(&client, &Client::updateClientGUIConsoleHtml);
        QSignalSpy statuses(&client, &Client::updateClientRenderStatus);
        QSignalSpy thumbnails(&client, &Client::updateClientGUIThumbnail);
        QImage frame(64, 36, QImage::Format_RGB32);
        frame.fill(Qt::darkCyan);
        const QImage thumbnail = frame;
        QMetaObject::invokeMethod(
            engine,
            [engine, thumbnail]() {
                emit engine->updateClientGUIConsole(QStringLiteral("plain"));
                emit engine->updateClientGUIConsoleHtml(QStringLiteral("<b>bold</b>"));
                emit engine->updateClientRenderStatus(42);
                emit engine->updateClientGUIThumbnail(thumbnail);
            },
            Qt::QueuedConnection);
        QTRY_COMPARE(thumbnails.size(), 1);
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines.first().first().toString(), QStringLiteral("plain"));
        QCOMPARE(htmlLines.size(), 1);
        QCOMPARE(htmlLines.first().first().toString(), QStringLiteral("<b>bold</b>"));
        QCOMPARE(statuses.size(), 1);
        QCOMPARE(statuses.first().first().value<quint8>(), quint8(42));
        QCOMPARE(thumbnails.first().first().value<QImage>().size(), QSize(64, 36));
    }
};

QTEST_MAIN(TestClient)
#include "tst_client.moc"
