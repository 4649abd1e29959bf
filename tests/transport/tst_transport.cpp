// Tasks from Task_Server to Client and results from Client to the window,
// over loopback and the namespace's veth address.
#include <QDataStream>
#include <QFile>
#include <QPointer>
#include <QRegularExpression>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtTest>

#include <memory>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/dialog.h"
#include "render/blenderrenderengine.h"
#include "transport/client.h"
#include "transport/result.h"
#include "transport/resultconnection.h"
#include "transport/resultreceiver.h"
#include "transport/task_client.h"
#include "transport/task_server.h"
#include "support/jobfixture.h"
#include "transport/wirefixtures.h"
#include "ui_dialog.h"

class ClientTestAccess
{
public:
    static QTcpServer *taskServer(Client &c) { return c.tcpServer; }
};

class DialogTestAccess
{
public:
    static Client *client(Dialog &d) { return d.client; }
    // The window's record of a task of jobID that went to the worker.
    static void expectResult(Dialog &d, const QString &jobID, const QString &taskID, const QString &worker)
    {
        if (!d.jobModel.job(jobID))
            JobFixture::addJob(d.jobModel, jobID, 0, 9);
        const int frame = taskID.section(QLatin1Char('#'), 1, 1).toInt();
        d.jobModel.frameTaken(jobID, frame);
        d.jobModel.attemptStarted(jobID, frame, taskID, worker, QDateTime::currentMSecsSinceEpoch());
    }
    static ResultReceiver *receiver(Dialog &d) { return d.resultReceiver; }
    static QStringList consoleLines(Dialog &d) { return d.ui->txtConsole->toPlainText().split(QLatin1Char('\n')); }
    static void resultSlot(Dialog &d) { d.tcpRenderedResultSlot(); }
};

class ResultReceiverTestAccess
{
public:
    static QList<qint64> receivedBytes(ResultReceiver *receiver)
    {
        QList<qint64> sizes;
        for (const ResultConnection *connection : receiver->connections)
            sizes << connection->receivedBytes();
        std::sort(sizes.begin(), sizes.end());
        return sizes;
    }
};

class BlenderRenderEngineTestAccess
{
public:
    // Runs on the engine's thread after everything queued there before it.
    static Task_Client taskOf(BlenderRenderEngine *engine)
    {
        Task_Client task;
        QMetaObject::invokeMethod(
            engine, [engine, &task]() { task = engine->task; }, Qt::BlockingQueuedConnection);
        return task;
    }
};

namespace {

const quint16 workerPort = 6667;
const quint16 resultPort = 6682;
const quint16 stuckWorkerPort = 16667;
const QString notConnected = QStringLiteral("socket: NOT CONNECTED! The following error occurred: ");
// Far more than the socket buffers of both ends of a loopback connection hold.
const int overflowingSceneSize = 32 * 1048576;
const QString jobID = QStringLiteral("1700000000000city.blend");
const QHostAddress vethAddress(QStringLiteral("10.231.0.1"));

Result decodedResult(const QByteArray &bytes)
{
    Result result;
    QDataStream in(bytes);
    in.setVersion(12);
    in >> result;
    return result;
}

QString readLog()
{
    QFile log(QStringLiteral("assets/out.txt"));
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}

// One send as the dispatch hub starts it, with the reports it made.
class SendProbe : public QObject
{
public:
    SendProbe(QString path, int frame, int total, bool cpu, bool stereo, const QByteArray &scene, bool cached,
              QString address, quint16 port, int connectLimitMs = Task_Server::connectTimeoutMs,
              int stallLimitMs = Task_Server::stallTimeoutMs)
        : sender(new Task_Server(connectLimitMs, stallLimitMs))
    {
        sender->initTask(path, frame, total, QStringLiteral("BLENDER"), cpu, stereo, scene, jobID, cached);
        connect(sender, &Task_Server::sendJobSent, this, [this](QString report) { reports << report; });
        connect(sender, &Task_Server::sendProgress, this, [this](int value) { progress << value; });
        sender->sendTo(address, port);
        reportsWhenSendToReturned = reports.size();
        progressWhenSendToReturned = progress.size();
    }

    // The sender has deleted itself.
    bool finish(int timeoutMs)
    {
        return QTest::qWaitFor([this]() { return sender.isNull(); }, timeoutMs);
    }

    QString taskID() const { return reports.value(0).section(QLatin1Char('%'), 0, 0); }

    QPointer<Task_Server> sender;
    QStringList reports;
    QList<int> progress;
    int reportsWhenSendToReturned = 0;
    int progressWhenSendToReturned = 0;
};

// Stands in for workers' task ports on the test's own thread: keeps each
// connection's bytes once the sender has closed it.
class TaskSink
{
public:
    explicit TaskSink(quint16 port)
    {
        listening = server.listen(QHostAddress::LocalHost, port);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this]() {
            while (QTcpSocket *connection = server.nextPendingConnection()) {
                QObject::connect(connection, &QTcpSocket::readyRead, &server,
                                 [this, connection]() { pending[connection] += connection->readAll(); });
                QObject::connect(connection, &QTcpSocket::disconnected, &server, [this, connection]() {
                    records << pending.take(connection) + connection->readAll();
                    connection->deleteLater();
                });
            }
        });
    }

    QTcpServer server;
    bool listening = false;
    QHash<QTcpSocket *, QByteArray> pending;
    QList<QByteArray> records;
};

// A worker that takes each connection and never reads from it.
class SilentWorker : public QTcpServer
{
public:
    ~SilentWorker() override
    {
        for (const qintptr descriptor : std::as_const(descriptors))
            ::close(int(descriptor));
    }

    QList<qintptr> descriptors;

protected:
    void incomingConnection(qintptr descriptor) override { descriptors << descriptor; }
};

// A port that never answers a connection: listening with a backlog of 0, the
// kernel queues only the filler's connection and drops every later request.
class UnansweredPort
{
public:
    explicit UnansweredPort(quint16 port)
    {
        descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listening = descriptor >= 0 && ::bind(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
                    && ::listen(descriptor, 0) == 0;
        filler.connectToHost(QHostAddress::LocalHost, port);
        listening = listening && filler.waitForConnected(5000);
    }
    ~UnansweredPort()
    {
        filler.abort();
        if (descriptor >= 0)
            ::close(descriptor);
    }

    int descriptor = -1;
    QTcpSocket filler;
    bool listening = false;
};

// Reads the first `limit` bytes of each connection, then closes it.
class EarlyCloser
{
public:
    EarlyCloser(quint16 port, qint64 limit)
    {
        listening = server.listen(QHostAddress::LocalHost, port);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this, limit]() {
            while (QTcpSocket *connection = server.nextPendingConnection()) {
                const auto readOrClose = [this, connection, limit]() {
                    received += connection->read(limit - received).size();
                    if (received >= limit)
                        connection->abort();
                };
                QObject::connect(connection, &QTcpSocket::readyRead, &server, readOrClose);
                readOrClose();
            }
        });
    }

    QTcpServer server;
    bool listening = false;
    qint64 received = 0;
};

// Collects every byte of one connection on a thread of its own; the sending
// side's blocking waits then never stall on a reader that cannot run.
class ReceiverThread
{
public:
    explicit ReceiverThread(quint16 port)
    {
        QSemaphore listening;
        thread.reset(QThread::create([this, port, &listening]() {
            QTcpServer server;
            server.listen(QHostAddress::LocalHost, port);
            listening.release();
            if (!server.waitForNewConnection(20000))
                return;
            QTcpSocket *connection = server.nextPendingConnection();
            while (connection->state() == QAbstractSocket::ConnectedState && connection->waitForReadyRead(20000))
                received += connection->readAll();
            received += connection->readAll();
        }));
        thread->start();
        listening.acquire();
    }
    ~ReceiverThread() { thread->wait(); }

    QByteArray take()
    {
        thread->wait(30000);
        return received;
    }

    std::unique_ptr<QThread> thread;
    QByteArray received;
};

// A result whose record is exactly `size` bytes long: the task id pads it.
Result resultOfRecordSize(int size)
{
    for (quint32 seed = 1; seed < 50; ++seed) {
        QImage picture = noiseImage(4 + int(seed), 1 + int(seed % 7), seed);
        Result result(jobID, QString(), 0, false, picture);
        const int missing = size - wire::serialized(result).size();
        if (missing >= 0 && missing % 2 == 0) {
            result.taskID = QStringLiteral("1700000000000#1#1#") + QString(missing / 2 - 18, QLatin1Char('x'));
            return result;
        }
    }
    return Result();
}

} // namespace

Q_DECLARE_METATYPE(QHostAddress)

class TestTransport : public QObject
{
    Q_OBJECT

private slots:
    void init() { QFile::remove(QStringLiteral("assets/out.txt")); }

    void senderWritesTheRecord_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("frame");
        QTest::addColumn<int>("total");
        QTest::addColumn<QByteArray>("scene");
        QTest::addColumn<bool>("cached");
        QTest::addColumn<qint16>("frameOnWire");
        QTest::addColumn<QString>("fileName");

        const QByteArray scene = randomBytes(3 * 1048576 + 5, 11);
        QTest::newRow("scene sent") << "/jobs/city.blend" << 12 << 250 << scene << false << qint16(12) << "city.blend";
        QTest::newRow("scene cached") << "/jobs/city.blend" << 12 << 250 << scene << true << qint16(12)
                                      << "city.blend";
        QTest::newRow("largest frame") << "city.blend" << 32767 << 32767 << scene << false << qint16(32767)
                                       << "city.blend";
        QTest::newRow("frame cut to 16 bits") << "/a/city.blend" << 32768 << 40000 << scene << false
                                              << qint16(-32768) << "city.blend";
        QTest::newRow("path ending in /") << "/jobs/" << 1 << 2 << scene << false << qint16(1) << "";
        QTest::newRow("path with %") << "/jobs/100%/x.blend" << 3 << 4 << scene << false << qint16(3) << "x.blend";
        QTest::newRow("empty scene file") << "/jobs/city.blend" << 5 << 6 << QByteArray("") << false << qint16(5)
                                          << "city.blend";
        QTest::newRow("unreadable scene: null array") << "/jobs/city.blend" << 5 << 6 << QByteArray() << false
                                                      << qint16(5) << "city.blend";
    }

    void senderWritesTheRecord()
    {
        QFETCH(QString, path);
        QFETCH(int, frame);
        QFETCH(int, total);
        QFETCH(QByteArray, scene);
        QFETCH(bool, cached);
        QFETCH(qint16, frameOnWire);
        QFETCH(QString, fileName);

        ReceiverThread receiver(workerPort);
        SendProbe sender(path, frame, total, true, false, scene, cached, QStringLiteral("127.0.0.1"), workerPort);
        QVERIFY(sender.finish(20000));
        const QByteArray received = receiver.take();

        const QStringList &reports = sender.reports;
        QCOMPARE(reports.size(), 2);
        QCOMPARE(reports.at(1), reports.at(0));
        const QString taskID = reports.at(0).section(QLatin1Char('%'), 0, 0);
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d{13,}#%1#%2#%3$")
                                        .arg(frameOnWire)
                                        .arg(qint16(total))
                                        .arg(QRegularExpression::escape(fileName)))
                     .match(taskID)
                     .hasMatch(),
                 qPrintable(taskID));
        QCOMPARE(reports.at(0), taskID + "%" + path + "@1@0@" + jobID + "@127.0.0.1");

        const QByteArray expected = wire::task(jobID, taskID, frameOnWire, qint16(total), QStringLiteral("BLENDER"),
                                               true, false, cached ? QByteArray("") : scene);
        QCOMPARE(received.size(), expected.size());
        QVERIFY(received == expected);

        const QList<int> &progress = sender.progress;
        QVERIFY(progress.size() >= 3);
        QCOMPARE(progress.mid(progress.size() - 3), (QList<int>{100, 100, 0}));
        QVERIFY(std::is_sorted(progress.begin(), progress.end() - 1));
    }

    void senderRefused()
    {
        SendProbe sender(QStringLiteral("/jobs/city.blend"), 1, 1, false, true, QByteArray("scene"), false,
                         QStringLiteral("127.0.0.1"), workerPort);
        QVERIFY(sender.finish(20000));
        const QStringList &reports = sender.reports;
        QCOMPARE(reports.size(), 2);
        QVERIFY(reports.at(0).endsWith(QStringLiteral("%/jobs/city.blend@0@1@") + jobID + "@127.0.0.1"));
        QCOMPARE(reports.at(1),
                 QStringLiteral("socket: NOT CONNECTED! The following error occurred: Connection refused."));
        QCOMPARE(sender.progress, (QList<int>{0, 0}));
    }

    void stuckSendFailsAlone_data()
    {
        QTest::addColumn<bool>("answered");
        QTest::addColumn<QString>("reason");
        QTest::newRow("worker accepts and never reads") << true << "No data taken by the worker for 4000 ms";
        QTest::newRow("connection never answered") << false << "Connecting took longer than 4000 ms";
    }

    void stuckSendFailsAlone()
    {
        QFETCH(bool, answered);
        QFETCH(QString, reason);
        const int limitMs = 4000;
        SilentWorker silent;
        std::unique_ptr<UnansweredPort> unanswered;
        if (answered)
            QVERIFY(silent.listen(QHostAddress::LocalHost, stuckWorkerPort));
        else
            unanswered = std::make_unique<UnansweredPort>(stuckWorkerPort);
        QVERIFY(answered || unanswered->listening);
        TaskSink sink(workerPort);
        QVERIFY(sink.listening);

        SendProbe stuck(QStringLiteral("/jobs/city.blend"), 1, 2, true, false, randomBytes(overflowingSceneSize, 30),
                        false, QStringLiteral("127.0.0.1"), stuckWorkerPort, limitMs, limitMs);
        QCOMPARE(stuck.reportsWhenSendToReturned, 1);
        QCOMPARE(stuck.progressWhenSendToReturned, 0);

        const QByteArray scene = randomBytes(2 * 1048576 + 3, 31);
        SendProbe reading(QStringLiteral("/jobs/city.blend"), 2, 2, true, false, scene, false,
                          QStringLiteral("127.0.0.1"), workerPort);
        QVERIFY(reading.finish(limitMs / 2));
        QVERIFY(!stuck.sender.isNull());
        QCOMPARE(stuck.reports.size(), 1);
        QCOMPARE(reading.reports.size(), 2);
        QCOMPARE(reading.reports.at(1), reading.reports.at(0));
        QTRY_COMPARE(sink.records.size(), 1);
        QVERIFY(sink.records.at(0)
                == wire::task(jobID, reading.taskID(), 2, 2, QStringLiteral("BLENDER"), true, false, scene));
        QCOMPARE(silent.descriptors.size(), answered ? 1 : 0);

        QVERIFY(stuck.finish(limitMs + 5000));
        QCOMPARE(stuck.reports.size(), 2);
        QCOMPARE(stuck.reports.at(1), notConnected + reason + ".");
        QVERIFY(stuck.progress.size() >= 2);
        QCOMPARE(stuck.progress.mid(stuck.progress.size() - 2), (QList<int>{0, 0}));
    }

    void peerClosesEarly_data()
    {
        QTest::addColumn<qint64>("readBeforeClosing");
        QTest::newRow("closes at once") << qint64(0);
        QTest::newRow("closes after the first megabyte") << qint64(1048576);
    }

    void peerClosesEarly()
    {
        QFETCH(qint64, readBeforeClosing);
        EarlyCloser closer(workerPort, readBeforeClosing);
        QVERIFY(closer.listening);

        SendProbe sender(QStringLiteral("/jobs/city.blend"), 1, 1, true, false, randomBytes(overflowingSceneSize, 32),
                         false, QStringLiteral("127.0.0.1"), workerPort);
        QVERIFY(sender.finish(20000));
        QCOMPARE(closer.received, readBeforeClosing);
        QCOMPARE(sender.reports.size(), 2);
        QCOMPARE(sender.reports.at(1), notConnected + "The remote host closed the connection.");
        QVERIFY(!sender.progress.contains(100));
        QCOMPARE(sender.progress.mid(sender.progress.size() - 2), (QList<int>{0, 0}));
    }

    void concurrentLargeSends_data()
    {
        QTest::addColumn<bool>("secondCached");
        QTest::newRow("two 64 MB scenes") << false;
        QTest::newRow("a 64 MB scene beside a cached one") << true;
    }

    void concurrentLargeSends()
    {
        QFETCH(bool, secondCached);
        TaskSink sink(workerPort);
        QVERIFY(sink.listening);
        const QByteArray first = randomBytes(64 * 1048576, 40);
        const QByteArray second = randomBytes(64 * 1048576 + 1, 41);

        SendProbe a(QStringLiteral("/jobs/a.blend"), 7, 9, true, false, first, false, QStringLiteral("127.0.0.1"),
                    workerPort);
        SendProbe b(QStringLiteral("/jobs/b.blend"), 8, 9, false, true, second, secondCached,
                    QStringLiteral("127.0.0.1"), workerPort);
        QVERIFY(a.finish(60000));
        QVERIFY(b.finish(60000));
        QTRY_COMPARE(sink.records.size(), 2);

        const QByteArray expectedA =
            wire::task(jobID, a.taskID(), 7, 9, QStringLiteral("BLENDER"), true, false, first);
        const QByteArray expectedB = wire::task(jobID, b.taskID(), 8, 9, QStringLiteral("BLENDER"), false, true,
                                                secondCached ? QByteArray("") : second);
        QCOMPARE(sink.records.count(expectedA), 1);
        QCOMPARE(sink.records.count(expectedB), 1);
        for (const SendProbe *probe : {&a, &b}) {
            QCOMPARE(probe->reports.size(), 2);
            QCOMPARE(probe->reports.at(1), probe->reports.at(0));
            QCOMPARE(probe->progress.mid(probe->progress.size() - 3), (QList<int>{100, 100, 0}));
        }
    }

    void taskReachesEngine_data()
    {
        QTest::addColumn<QHostAddress>("learnedServer");
        QTest::addColumn<int>("sceneSize");
        QTest::addColumn<QString>("sizeLine");

        QTest::newRow("several MB") << QHostAddress(QStringLiteral("127.0.0.1")) << 5 * 1048576
                                    << "Size of .blend-File: 5242880 Bytes (~5 MB)\n";
        QTest::newRow("mapped server address") << QHostAddress(QStringLiteral("::ffff:127.0.0.1")) << 1048575
                                               << "Size of .blend-File: 1048575 Bytes (~0 MB)\n";
        QTest::newRow("cached scene") << QHostAddress(QStringLiteral("127.0.0.1")) << 0
                                      << "Size of .blend-File: 0 Bytes (~0 MB)\n";
    }

    void taskReachesEngine()
    {
        QFETCH(QHostAddress, learnedServer);
        QFETCH(int, sceneSize);
        QFETCH(QString, sizeLine);

        Client client;
        client.onSetServerAddress(learnedServer);
        QMetaObject::invokeMethod(
            client.getEngine(), [&client]() { client.getEngine()->setBlenderPath(QStringLiteral("/nonexistent/blender")); },
            Qt::BlockingQueuedConnection);
        QStringList console;
        QStringList connectedStyles;
        QStringList workingStyles;
        QList<Task_Client> decoded;
        connect(&client, &Client::updateClientConsole, [&](const QString &line) { console << line; });
        connect(&client, &Client::updateClientConnectedStyle, [&](QString &style) { connectedStyles << style; });
        connect(&client, &Client::updateClientWorkingStyle, [&](QString &style) { workingStyles << style; });
        connect(&client, &Client::processTaskClient, [&](Task_Client &task) { decoded << task; });

        const QByteArray scene = randomBytes(sceneSize, 12);
        SendProbe sender(QStringLiteral("/jobs/city.blend"), 4, 8, false, true, scene, sceneSize == 0,
                         QStringLiteral("127.0.0.1"), workerPort);
        QTRY_COMPARE_WITH_TIMEOUT(decoded.size(), 1, 20000);
        QVERIFY(sender.finish(20000));

        const Task_Client &task = decoded.at(0);
        QCOMPARE(task.taskID, sender.taskID());
        QCOMPARE(task.jobID, jobID);
        QCOMPARE(task.startFrame, short(4));
        QCOMPARE(task.totalFrames, short(8));
        QVERIFY(!task.cpu);
        QVERIFY(task.stereo3D);
        QVERIFY(task.blendFile == scene);

        QVERIFY(console.contains(QStringLiteral("\nNew Connection incoming!")));
        const QString summary = console.last();
        QVERIFY2(summary.startsWith(QStringLiteral("taskID: ") + task.taskID + "\nstartFrame: 4\ntotalFrames: 8\n"
                                    "RenderEngine: BLENDER\nCPU? No\nStereo3D? Yes\n" + sizeLine
                                    + "----------------------------------\n"),
                 qPrintable(summary));
        QVERIFY(summary.contains(QStringLiteral("\npeerAddress:127.0.0.1\n")));
        QCOMPARE(connectedStyles, (QStringList{QStringLiteral("color: black; background-color: green;"),
                                               QStringLiteral("color: white; background-color: red;")}));
        QCOMPARE(workingStyles, QStringList{QStringLiteral("color: black; background-color: green;")});

        const Task_Client atEngine = BlenderRenderEngineTestAccess::taskOf(client.getEngine());
        QCOMPARE(atEngine.taskID, task.taskID);
        QVERIFY(atEngine.blendFile == scene);
    }

    void taskFromAnotherPeerRefused_data()
    {
        QTest::addColumn<QHostAddress>("learnedServer");
        QTest::addColumn<QString>("line");
        QTest::newRow("other server")
            << QHostAddress(QStringLiteral("127.0.0.1"))
            << "Refused task connection from 10.231.0.1: not the server (127.0.0.1)";
        QTest::newRow("no server known") << QHostAddress()
                                         << "Refused task connection from 10.231.0.1: not the server (none known yet)";
    }

    void taskFromAnotherPeerRefused()
    {
        QFETCH(QHostAddress, learnedServer);
        QFETCH(QString, line);
        Client client;
        client.onSetServerAddress(learnedServer);
        QStringList console;
        int decoded = 0;
        connect(&client, &Client::updateClientConsole, [&](const QString &text) { console << text; });
        connect(&client, &Client::processTaskClient, [&](Task_Client &) { ++decoded; });

        SendProbe sender(QStringLiteral("/jobs/city.blend"), 1, 1, true, false, randomBytes(200000, 13), false,
                         vethAddress.toString(), workerPort);
        QTRY_VERIFY_WITH_TIMEOUT(console.contains(line), 10000);
        QVERIFY(sender.finish(35000));
        QTest::qWait(100);
        QCOMPARE(decoded, 0);
        QCOMPARE(console, QStringList{line});
    }

    void damagedTaskStreams_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("taskID");
        QTest::addColumn<int>("sceneSize");

        const QByteArray whole = wire::task(jobID, QStringLiteral("1#2#3#x.blend"), 2, 3, QStringLiteral("BLENDER"),
                                            true, false, randomBytes(100000, 14));
        QTest::newRow("cut inside the scene") << whole.left(whole.size() - 500) << "1#2#3#x.blend" << 0;
        QTest::newRow("garbage") << randomBytes(70000, 15) << "" << 0;
        QTest::newRow("empty connection") << QByteArray() << "" << 0;
    }

    void damagedTaskStreams()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, taskID);
        QFETCH(int, sceneSize);
        Client client;
        client.onSetServerAddress(QHostAddress::LocalHost);
        QList<Task_Client> decoded;
        connect(&client, &Client::processTaskClient, [&](Task_Client &task) { decoded << task; });

        QTcpSocket server;
        server.connectToHost(QHostAddress::LocalHost, workerPort);
        QVERIFY(server.waitForConnected(5000));
        server.write(bytes);
        QVERIFY(bytes.isEmpty() || server.waitForBytesWritten(5000));
        server.disconnectFromHost();
        QTRY_COMPARE_WITH_TIMEOUT(decoded.size(), 1, 10000);
        QCOMPARE(decoded.at(0).taskID, taskID);
        QCOMPARE(decoded.at(0).blendFile.size(), sceneSize);
    }

    void overlappingTaskConnectionsStayApart()
    {
        Client client;
        client.onSetServerAddress(QHostAddress::LocalHost);
        QList<Task_Client> decoded;
        connect(&client, &Client::processTaskClient, [&](Task_Client &task) { decoded << task; });

        const QByteArray first = wire::task(jobID, QStringLiteral("1#1#2#a.blend"), 1, 2, QStringLiteral("BLENDER"),
                                            true, false, randomBytes(300000, 16));
        const QByteArray second = wire::task(jobID, QStringLiteral("2#2#2#a.blend"), 2, 2, QStringLiteral("BLENDER"),
                                             true, false, randomBytes(200000, 17));
        QTcpSocket a;
        QTcpSocket b;
        for (QTcpSocket *s : {&a, &b}) {
            s->connectToHost(QHostAddress::LocalHost, workerPort);
            QVERIFY(s->waitForConnected(5000));
        }
        a.write(first.left(100000));
        QTest::qWait(50);
        b.write(second.left(150000));
        QTest::qWait(50);
        a.write(first.mid(100000));
        QTest::qWait(50);
        b.write(second.mid(150000));
        b.disconnectFromHost();
        QTRY_COMPARE_WITH_TIMEOUT(decoded.size(), 1, 10000);
        a.disconnectFromHost();
        QTRY_COMPARE_WITH_TIMEOUT(decoded.size(), 2, 10000);

        QCOMPARE(decoded.at(0).taskID, QStringLiteral("2#2#2#a.blend"));
        QVERIFY(decoded.at(0).blendFile == second.right(200000));
        QCOMPARE(decoded.at(1).taskID, QStringLiteral("1#1#2#a.blend"));
        QVERIFY(decoded.at(1).blendFile == first.right(300000));
    }

    void uploadPieces_data()
    {
        QTest::addColumn<int>("recordSize");
        QTest::addColumn<QList<quint8>>("progress");
        QTest::newRow("one write") << 65535 << QList<quint8>{100};
        QTest::newRow("one piece and an empty one") << 65536 << QList<quint8>{100, 200, 100};
        QTest::newRow("four pieces") << 200000 << QList<quint8>{32, 64, 96, 128, 100};
    }

    void uploadPieces()
    {
        QFETCH(int, recordSize);
        QFETCH(QList<quint8>, progress);
        const Result result = resultOfRecordSize(recordSize);
        QCOMPARE(wire::serialized(result).size(), recordSize);

        Client client;
        client.onSetServerAddress(QHostAddress::LocalHost);
        QList<quint8> reported;
        int resets = 0;
        connect(&client, &Client::updateClientTCPProgressBar, [&](quint8 &value) { reported << value; });
        connect(&client, &Client::resetClientProgressBars, [&]() { ++resets; });

        ReceiverThread receiver(resultPort);
        emit client.getEngine()->sendResultBack(result);
        QTRY_COMPARE_WITH_TIMEOUT(resets, 2, 10000);
        const QByteArray received = receiver.take();
        QCOMPARE(received.size(), recordSize);
        QCOMPARE(decodedResult(received).taskID, result.taskID);
        QCOMPARE(reported, progress);
    }

    void uploadWithoutServerAddress()
    {
        Client client;
        int resets = 0;
        connect(&client, &Client::resetClientProgressBars, [&]() { ++resets; });
        QTest::ignoreMessage(QtDebugMsg, "CLIENT: resultSendSocket: NOT CONNECTED!");
        emit client.getEngine()->sendResultBack(Result());
        QTRY_COMPARE_WITH_TIMEOUT(resets, 2, 10000);
    }

    void uploadReachesWindow_data()
    {
        QTest::addColumn<bool>("stereo");
        QTest::newRow("2D result") << false;
        QTest::newRow("stereo result") << true;
    }

    void uploadReachesWindow()
    {
        QFETCH(bool, stereo);
        Dialog dialog;
        const QString taskID = QStringLiteral("1700000000999#5#10#city.blend");
        DialogTestAccess::expectResult(dialog, jobID, taskID, QStringLiteral("127.0.0.1"));

        QImage picture = noiseImage(160, 90, 18);
        QImage left = noiseImage(160, 90, 19);
        QImage right = noiseImage(160, 90, 20);
        QImage none;
        const Result result = stereo ? Result(jobID, taskID, 0, true, none, left, right)
                                     : Result(jobID, taskID, 0, false, picture);

        Client *client = DialogTestAccess::client(dialog);
        client->onSetServerAddress(QHostAddress::LocalHost);
        emit client->getEngine()->sendResultBack(result);
        QTRY_VERIFY_WITH_TIMEOUT(readLog().contains("Saving file with TaskID: " + taskID + "\n"), 10000);
        QVERIFY(!readLog().contains(QStringLiteral("Error! Incomming file")));
    }

    void piecesAndOverlapsAtTheWindow()
    {
        Dialog dialog;
        QImage left = noiseImage(120, 80, 21);
        QImage right = noiseImage(120, 80, 22);
        QImage none;
        QImage picture = noiseImage(200, 100, 23);
        const Result stereo(jobID, QStringLiteral("1#1#2#city.blend"), 0, true, none, left, right);
        const Result flat(jobID, QStringLiteral("2#2#2#city.blend"), 0, false, picture);
        for (const Result *r : {&stereo, &flat})
            DialogTestAccess::expectResult(dialog, jobID, r->taskID, QStringLiteral("127.0.0.1"));
        const QByteArray stereoBlock = wire::serialized(stereo);
        const QByteArray flatBlock = wire::serialized(flat);

        QTcpSocket inPieces;
        QTcpSocket atOnce;
        for (QTcpSocket *s : {&inPieces, &atOnce}) {
            s->connectToHost(QHostAddress::LocalHost, resultPort);
            QVERIFY(s->waitForConnected(5000));
        }
        ResultReceiver *receiver = DialogTestAccess::receiver(dialog);
        QTRY_COMPARE_WITH_TIMEOUT(receiver->liveConnections(), 2, 5000);

        // One upload trickles in small pieces; halfway the other arrives whole.
        const auto trickle = [&inPieces, &stereoBlock](int from, int to) {
            for (int offset = from, piece = 1; offset < to; offset += piece, piece = piece % 997 + 1) {
                inPieces.write(stereoBlock.mid(offset, qMin(piece, to - offset)));
                if (piece % 50 == 0)
                    QTest::qWait(1);
            }
        };
        trickle(0, stereoBlock.size() / 2);
        atOnce.write(flatBlock);
        trickle(stereoBlock.size() / 2, stereoBlock.size());
        const QList<qint64> wholeBlocks =
            stereoBlock.size() < flatBlock.size() ? QList<qint64>{stereoBlock.size(), flatBlock.size()}
                                                  : QList<qint64>{flatBlock.size(), stereoBlock.size()};
        QTRY_COMPARE_WITH_TIMEOUT(ResultReceiverTestAccess::receivedBytes(receiver), wholeBlocks, 10000);

        atOnce.disconnectFromHost();
        QTRY_VERIFY_WITH_TIMEOUT(readLog().contains("Saving file with TaskID: 2#2#2#city.blend\n"), 10000);
        QVERIFY(!readLog().contains(QStringLiteral("1#1#2#city.blend")));
        inPieces.disconnectFromHost();
        QTRY_VERIFY_WITH_TIMEOUT(readLog().contains("Saving file with TaskID: 1#1#2#city.blend\n"), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(receiver->liveConnections(), 0, 5000);
    }

    void refusedResults_data()
    {
        QTest::addColumn<QString>("sentTo");
        QTest::addColumn<bool>("fromVeth");
        QTest::addColumn<bool>("empty");
        QTest::addColumn<QString>("logLine");
        QTest::addColumn<QString>("consoleLine");

        const QString taskID = QStringLiteral("1700000000999#5#10#city.blend");
        QTest::newRow("unknown task id") << QString() << false << false
                                         << "Error! Incomming file with unknown TaskID: " + taskID << QString();
        // No record at all is no result: nothing reaches the task table.
        QTest::newRow("empty connection") << QString() << false << true << QString()
                                          << "Dropped result from 127.0.0.1: 0 bytes are no result record";
        QTest::newRow("other worker") << "127.0.0.1" << true << false
                                      << "Error! Incomming file with TaskID: " + taskID
                                             + " from 10.231.0.1, but the task was sent to 127.0.0.1"
                                      << QString();
        QTest::newRow("the right worker on veth") << "10.231.0.1" << true << false
                                                  << "Saving file with TaskID: " + taskID << QString();
    }

    void refusedResults()
    {
        QFETCH(QString, sentTo);
        QFETCH(bool, fromVeth);
        QFETCH(bool, empty);
        QFETCH(QString, logLine);
        QFETCH(QString, consoleLine);
        Dialog dialog;
        const QString taskID = QStringLiteral("1700000000999#5#10#city.blend");
        if (!sentTo.isEmpty())
            DialogTestAccess::expectResult(dialog, jobID, taskID, sentTo);

        QImage picture = noiseImage(30, 20, 24);
        QTcpSocket worker;
        worker.connectToHost(fromVeth ? vethAddress : QHostAddress(QHostAddress::LocalHost), resultPort);
        QVERIFY(worker.waitForConnected(5000));
        if (!empty) {
            worker.write(wire::serialized(Result(jobID, taskID, 0, false, picture)));
            QVERIFY(worker.waitForBytesWritten(5000));
        }
        worker.disconnectFromHost();
        if (consoleLine.isEmpty()) {
            QTRY_VERIFY_WITH_TIMEOUT(readLog().contains(logLine + "\n"), 10000);
            QCOMPARE(readLog().count(QStringLiteral("TaskID")), 1);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(DialogTestAccess::consoleLines(dialog).contains(consoleLine), 10000);
            QVERIFY(!readLog().contains(QStringLiteral("TaskID")));
        }
    }

    void resultSlotWithoutPendingConnection()
    {
        Dialog dialog;
        QTest::ignoreMessage(QtDebugMsg, "Dialog::tcpRenderedResultSlot()");
        DialogTestAccess::resultSlot(dialog);
        QCOMPARE(DialogTestAccess::receiver(dialog)->liveConnections(), 0);
    }

    void startStop()
    {
        Client client;
        QVERIFY(client.isRunning());
        client.start();
        QVERIFY(ClientTestAccess::taskServer(client)->isListening());
        client.stop();
        QVERIFY(!client.isRunning());
        QVERIFY(!ClientTestAccess::taskServer(client)->isListening());
        client.stop();
        QVERIFY(!client.isRunning());
        client.start();
        client.start();
        QVERIFY(client.isRunning());
        QCOMPARE(ClientTestAccess::taskServer(client)->serverPort(), workerPort);
    }
};

QTEST_MAIN(TestTransport)
#include "tst_transport.moc"
