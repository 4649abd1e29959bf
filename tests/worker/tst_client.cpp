// The worker's operations reach its engine and its discovery endpoint, and
// what those have to show comes out of the worker's own signals.
#include <QDir>
#include <QImage>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include "common/apppaths.h"
#include "render/blenderrenderengine.h"
#include "server/serverengine.h"
#include "support/clienttestaccess.h"
#include "support/enginefixture.h"
#include "support/servercalls.h"
#include "worker/client.h"

// Builds a fresh worker for each test, works it through its public setters or over the network,
// and looks at the result from the other end. The settings are read back from inside the worker,
// the kind comes from its answer to a server's call, and signals raised by the engine or the UDP
// endpoint are caught by spies on the worker itself. The last test puts a real server engine
// beside the worker and follows a failing frame between them.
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
        // The path is set between stop() and start(), so it must survive the restart.
        QTest::newRow("set while stopped") << QStringLiteral("/opt/my blender/blender") << true;
    }

    void blenderPath()
    {
        QFETCH(QString, path);
        QFETCH(bool, whileStopped);
        Client client;
        QCOMPARE(ClientTestAccess::blenderPath(client), QStringLiteral("blender"));
        // A different path comes first, so that the "installed" row proves something: its value
        // equals the default, and without this line a setter that did nothing would pass.
        client.setBlenderPath(QStringLiteral("/opt/earlier/blender"));
        if (whileStopped)
            client.stop();
        client.setBlenderPath(path);
        // Called in each row, also where no stop() came before; the path must be unchanged by it.
        client.start();
        QCOMPARE(ClientTestAccess::blenderPath(client), path);
    }

    void scriptsAllowed()
    {
        Client client;
        // Scripts are off until somebody allows them, and the switch must work in both directions.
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
        // Setting the same kind twice must keep it; a setter that toggled would answer BLENDER1
        // here.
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
        // Port 0 lets the system choose a free port, which the expected line then takes from
        // localPort(). The spy already exists before the datagram is sent, so the line cannot be
        // missed.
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
        // The lambda runs later on the engine's thread, so it takes its values by copy. Emitting
        // there makes the signals cross threads as they do in a real render.
        QMetaObject::invokeMethod(
            engine,
            [engine, thumbnail]() {
                emit engine->updateClientGUIConsole(QStringLiteral("plain"));
                emit engine->updateClientGUIConsoleHtml(QStringLiteral("<b>bold</b>"));
                emit engine->updateClientRenderStatus(42);
                emit engine->updateClientGUIThumbnail(thumbnail);
            },
            Qt::QueuedConnection);
        // The thumbnail is emitted last, and queued signals from one thread to one receiver keep
        // their order. Once it has arrived the other three are there too, so their counts can be
        // compared without waiting. A count of 1 also shows that nothing is passed on twice.
        QTRY_COMPARE(thumbnails.size(), 1);
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines.first().first().toString(), QStringLiteral("plain"));
        QCOMPARE(htmlLines.size(), 1);
        QCOMPARE(htmlLines.first().first().toString(), QStringLiteral("<b>bold</b>"));
        QCOMPARE(statuses.size(), 1);
        QCOMPARE(statuses.first().first().value<quint8>(), quint8(42));
        QCOMPARE(thumbnails.first().first().value<QImage>().size(), QSize(64, 36));
    }

    // A worker that cannot keep a task's scene tells the server why; the
    // server counts the attempt once, with the worker's words, and sends the
    // frame again. Server and worker talk over loopback as on a farm.
    void sceneThatCannotBeKeptReachesTheServer()
    {
        // Root writes anywhere: a directory where the scene's part file goes
        // stands for a data folder that cannot be written.
        const QString part = AppPaths::dataFile(QStringLiteral("awesome.blend.part"));
        QVERIFY(QDir().mkpath(part));
        // Removes the directory on each way out, a failed check included, because it would block
        // the scene in later runs. Declared before the worker, it acts after the worker is gone.
        const auto unblock = qScopeGuard([&part] { QDir().rmdir(part); });
        QTemporaryDir folder;
        Client client;
        ServerSettings base;
        // Keeps the server's calls on this machine.
        base.callAddress = QHostAddress(QHostAddress::LocalHost);
        ServerEngine engine(EngineFixture::quietSettings(folder.path(), base));
        engine.start();
        const QString scene = folder.filePath(QStringLiteral("kept.blend"));
        QFile file(scene);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("a scene the worker cannot keep") > 0);
        // Closing writes the buffered bytes to the disk before the job that names the file is
        // submitted.
        file.close();
        const QString jobID = EngineFixture::submit(engine, EngineFixture::job(scene, 1, 1));
        QVERIFY(!jobID.isEmpty());

        // Looks the frame up anew at each call, because the engine changes it between ticks. The
        // job must exist, which the check on jobID above covers.
        const auto frame = [&engine, &jobID] { return engine.jobs().job(jobID)->frames.value(1); };
        // The engine is moved on by hand with tick(), while the wait keeps the event loop turning
        // between the polls. Two reasons are needed: the second can only come from a frame that
        // was sent again after the first failure.
        QVERIFY(QTest::qWaitFor(
            [&] {
                engine.tick();
                return frame().failureReasons.size() >= 2;
            },
            20000));
        for (const QString &reason : frame().failureReasons)
            QVERIFY2(reason.startsWith(QStringLiteral("127.0.0.1: not rendered: the scene cannot be stored in ")),
                     qPrintable(reason));
        // No attempt may be counted with two reasons. There can be more attempts than reasons,
        // since the latest one may still be running.
        QVERIFY(frame().failureReasons.size() <= frame().attempts.size());
    }
};

QTEST_MAIN(TestClient)
#include "tst_client.moc"
