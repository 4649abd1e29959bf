// Tasks from Task_Server to Client and results from Client to the server
// engine, over loopback and the namespace's veth address.
#include <QApplication>
#include <QDataStream>
#include <QFile>
#include <QPointer>
#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QSemaphore>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTcpSocket>
#include <QThread>
#include <QUdpSocket>
#include <QtTest>

#include <atomic>
#include <memory>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/diagnostics.h"
#include "common/farmports.h"
#include "discovery/udpmanager.h"
#include "render/blenderrenderengine.h"
#include "support/clienttestaccess.h"
#include "support/enginerig.h"
#include "support/servercalls.h"
#include "support/testfiles.h"
#include "worker/client.h"
#include "transport/processprobe.h"
#include "records/result.h"
#include "transport/resultconnection.h"
#include "transport/resultreceiver.h"
#include "records/task_client.h"
#include "transport/task_server.h"
#include "transport/taskconnection.h"
#include "transport/wirefixtures.h"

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

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

QString standIn()
{
    return qEnvironmentVariable("PROJECT_SOURCE_DIR") + QStringLiteral("/tests/render/blender-standin.sh");
}

// Plays a server writing to the worker's task port from a thread of its own:
// `prefix` at once, then `filler` bytes in pieces, then it holds the
// connection open until told to close or until the worker closes it.
class StreamThread
{
public:
    StreamThread(QByteArray prefix, qint64 filler)
    {
        thread.reset(QThread::create([this, prefix, filler]() {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, FarmPorts::workerTask);
            if (!socket.waitForConnected(5000))
                return;
            const QByteArray piece(1024 * 1024, 'f');
            bool open = write(socket, prefix);
            for (qint64 sent = 0; open && sent < filler; sent += piece.size())
                open = write(socket, piece.left(int(qMin(qint64(piece.size()), filler - sent))));
            written.store(true);
            for (int i = 0; open && i < 600 && !closeNow.load(); ++i)
                open = !socket.waitForDisconnected(100) && socket.state() == QAbstractSocket::ConnectedState;
            peerClosed.store(!open);
            if (open)
                socket.disconnectFromHost();
            if (socket.state() != QAbstractSocket::UnconnectedState)
                socket.waitForDisconnected(5000);
        }));
        thread->start();
    }
    ~StreamThread()
    {
        closeNow.store(true);
        thread->wait();
    }

    bool finish(int timeoutMs)
    {
        return QTest::qWaitFor([this]() { return thread->isFinished(); }, timeoutMs);
    }

    std::unique_ptr<QThread> thread;
    std::atomic<qint64> bytesWritten{0};
    std::atomic<bool> written{false};
    std::atomic<bool> closeNow{false};
    std::atomic<bool> peerClosed{false};

private:
    bool write(QTcpSocket &socket, const QByteArray &bytes)
    {
        if (socket.write(bytes) != bytes.size())
            return false;
        while (socket.bytesToWrite() > 0) {
            if (socket.state() != QAbstractSocket::ConnectedState || !socket.waitForBytesWritten(10000))
                return false;
        }
        bytesWritten += bytes.size();
        return socket.state() == QAbstractSocket::ConnectedState;
    }
};

// The server's result port in the test's own thread: the worker's upload
// never blocks it.
class ResultPort
{
public:
    ResultPort()
    {
        QVERIFY(server.listen(QHostAddress::LocalHost, FarmPorts::serverResult));
        QObject::connect(&server, &QTcpServer::newConnection, [this]() {
            while (QTcpSocket *connection = server.nextPendingConnection()) {
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(connection, &QTcpSocket::readyRead,
                                 [connection, buffer]() { buffer->append(connection->readAll()); });
                QObject::connect(connection, &QTcpSocket::disconnected, [this, connection, buffer]() {
                    buffer->append(connection->readAll());
                    records << *buffer;
                    results << decodedResult(*buffer);
                    connection->deleteLater();
                });
            }
        });
    }

    QTcpServer server;
    QList<QByteArray> records;
    QList<Result> results;
};

// One send as the dispatch hub starts it, with the reports it made.
class SendProbe : public QObject
{
public:
    SendProbe(QString path, int frame, int total, bool cpu, bool stereo, const QByteArray &scene, bool cached,
              QString address, quint16 port, int connectLimitMs = Task_Server::connectTimeoutMs,
              int stallLimitMs = Task_Server::stallTimeoutMs)
        : sender(new Task_Server(connectLimitMs, stallLimitMs))
    {
        sender->initTask(path, frame, total, QStringLiteral("BLENDER"), cpu, stereo, sceneFile(scene), jobID, cached);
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

    // The sender reads the scene from a file; a null array stands for one
    // that cannot be read.
    QString sceneFile(const QByteArray &scene)
    {
        const QString path = folder.filePath(QStringLiteral("scene.blend"));
        if (!scene.isNull())
            writeFile(path, scene);
        return path;
    }

    QTemporaryDir folder;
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
    // Some lines these tests wait for are diagnostic lines, off by default.
    void initTestCase() { showFarmDiagnostics(); }

    void init()
    {
        for (const char *name : {"awesome.blend", "awesome.blend.part"})
            QFile::remove(QLatin1String(name));
        QDir().rmdir(QStringLiteral("awesome.blend.part"));
        for (const char *name : {"STANDIN_OUTPUT", "STANDIN_IMAGES", "STANDIN_END", "STANDIN_PAUSE", "STANDIN_HOLD",
                                 "STANDIN_ARGS"})
            qunsetenv(name);
    }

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

        ReceiverThread receiver(FarmPorts::workerTask);
        SendProbe sender(path, frame, total, true, false, scene, cached, QStringLiteral("127.0.0.1"),
                         FarmPorts::workerTask);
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
                         QStringLiteral("127.0.0.1"), FarmPorts::workerTask);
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
        QTest::newRow("worker accepts and never reads") << true << "No data taken by the worker for 2000 ms";
        QTest::newRow("connection never answered") << false << "Connecting took longer than 2000 ms";
    }

    void stuckSendFailsAlone()
    {
        QFETCH(bool, answered);
        QFETCH(QString, reason);
        const int limitMs = 2000;
        SilentWorker silent;
        std::unique_ptr<UnansweredPort> unanswered;
        if (answered)
            QVERIFY(silent.listen(QHostAddress::LocalHost, stuckWorkerPort));
        else
            unanswered = std::make_unique<UnansweredPort>(stuckWorkerPort);
        QVERIFY(answered || unanswered->listening);
        TaskSink sink(FarmPorts::workerTask);
        QVERIFY(sink.listening);

        SendProbe stuck(QStringLiteral("/jobs/city.blend"), 1, 2, true, false, randomBytes(overflowingSceneSize, 30),
                        false, QStringLiteral("127.0.0.1"), stuckWorkerPort, limitMs, limitMs);
        QCOMPARE(stuck.reportsWhenSendToReturned, 1);
        QCOMPARE(stuck.progressWhenSendToReturned, 0);

        const QByteArray scene = randomBytes(2 * 1048576 + 3, 31);
        SendProbe reading(QStringLiteral("/jobs/city.blend"), 2, 2, true, false, scene, false,
                          QStringLiteral("127.0.0.1"), FarmPorts::workerTask);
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
        EarlyCloser closer(FarmPorts::workerTask, readBeforeClosing);
        QVERIFY(closer.listening);

        SendProbe sender(QStringLiteral("/jobs/city.blend"), 1, 1, true, false, randomBytes(overflowingSceneSize, 32),
                         false, QStringLiteral("127.0.0.1"), FarmPorts::workerTask);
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
        TaskSink sink(FarmPorts::workerTask);
        QVERIFY(sink.listening);
        const QByteArray first = randomBytes(64 * 1048576, 40);
        const QByteArray second = randomBytes(64 * 1048576 + 1, 41);

        SendProbe a(QStringLiteral("/jobs/a.blend"), 7, 9, true, false, first, false, QStringLiteral("127.0.0.1"),
                    FarmPorts::workerTask);
        SendProbe b(QStringLiteral("/jobs/b.blend"), 8, 9, false, true, second, secondCached,
                    QStringLiteral("127.0.0.1"), FarmPorts::workerTask);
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
        client.setBlenderPath(QStringLiteral("/nonexistent/blender"));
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
                         QStringLiteral("127.0.0.1"), FarmPorts::workerTask);
        QTRY_COMPARE_WITH_TIMEOUT(decoded.size(), 1, 20000);
        QVERIFY(sender.finish(20000));

        const Task_Client &task = decoded.at(0);
        QCOMPARE(task.taskID, sender.taskID());
        QCOMPARE(task.jobID, jobID);
        QCOMPARE(task.startFrame, short(4));
        QCOMPARE(task.totalFrames, short(8));
        QVERIFY(!task.cpu);
        QVERIFY(task.stereo3D);
        // The scene went to disk as it arrived, not into the record.
        QVERIFY(task.blendFile.isEmpty());
        if (sceneSize > 0)
            QVERIFY(readFile(QStringLiteral("awesome.blend")) == scene);
        else
            QVERIFY(!QFile::exists(QStringLiteral("awesome.blend")));
        QVERIFY(!QFile::exists(QStringLiteral("awesome.blend.part")));

        QVERIFY(console.contains(QStringLiteral("\nNew Connection incoming!")));
        const QString summary = console.last();
        QVERIFY2(summary.startsWith(QStringLiteral("taskID: ") + task.taskID + "\nstartFrame: 4\ntotalFrames: 8\n"
                                    "RenderEngine: BLENDER\nCPU? No\nStereo3D? Yes\n" + sizeLine
                                    + "----------------------------------\n"),
                 qPrintable(summary));
        QVERIFY(summary.contains(QStringLiteral("\npeerAddress:127.0.0.1\n")));
        // The engine's answer to the task may come on top of these.
        QCOMPARE(connectedStyles.mid(0, 2), (QStringList{QStringLiteral("color: black; background-color: green;"),
                                                         QStringLiteral("color: white; background-color: red;")}));
        QCOMPARE(workingStyles, QStringList{QStringLiteral("color: black; background-color: green;")});

        const Task_Client atEngine = BlenderRenderEngineTestAccess::taskOf(ClientTestAccess::engine(client));
        QCOMPARE(atEngine.taskID, task.taskID);
        QVERIFY(atEngine.blendFile.isEmpty());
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
                         vethAddress.toString(), FarmPorts::workerTask);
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
        server.connectToHost(QHostAddress::LocalHost, FarmPorts::workerTask);
        QVERIFY(server.waitForConnected(5000));
        server.write(bytes);
        QVERIFY(bytes.isEmpty() || server.waitForBytesWritten(5000));
        server.disconnectFromHost();
        QTRY_COMPARE_WITH_TIMEOUT(decoded.size(), 1, 10000);
        QCOMPARE(decoded.at(0).taskID, taskID);
        QCOMPARE(decoded.at(0).blendFile.size(), sceneSize);
    }

    // A second task connection while one is arriving is declined on the
    // result port once the task is named; the first arrives whole.
    void secondTaskWhileReceivingRefused()
    {
        ResultPort results;
        Client client;
        client.onSetServerAddress(QHostAddress::LocalHost);
        client.setBlenderPath(QStringLiteral("/nonexistent/blender"));
        QStringList console;
        QList<Task_Client> decoded;
        connect(&client, &Client::updateClientConsole, [&](const QString &line) { console << line; });
        connect(&client, &Client::processTaskClient, [&](Task_Client &task) { decoded << task; });

        const QByteArray firstScene = randomBytes(300000, 16);
        const QByteArray first = wire::task(jobID, QStringLiteral("1#1#2#a.blend"), 1, 2, QStringLiteral("BLENDER"),
                                            true, false, firstScene);
        const QByteArray second = wire::task(jobID, QStringLiteral("2#2#2#a.blend"), 2, 2, QStringLiteral("BLENDER"),
                                             true, false, randomBytes(200000, 17));
        QTcpSocket a;
        a.connectToHost(QHostAddress::LocalHost, FarmPorts::workerTask);
        QVERIFY(a.waitForConnected(5000));
        a.write(first.left(100000));
        QTRY_VERIFY(client.isBusy());

        QTcpSocket b;
        b.connectToHost(QHostAddress::LocalHost, FarmPorts::workerTask);
        QVERIFY(b.waitForConnected(5000));
        b.write(second);
        const QString refused = QStringLiteral("Refused task connection from 127.0.0.1: busy with another task");
        QTRY_VERIFY_WITH_TIMEOUT(console.contains(refused), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(
            results.records.contains(wire::refusal(jobID, QStringLiteral("2#2#2#a.blend"), 1,
                                                   QStringLiteral("busy with another task"))),
            5000);
        // The worker reads on until the server that sent the task closes.
        QCOMPARE(b.state(), QAbstractSocket::ConnectedState);
        b.disconnectFromHost();

        a.write(first.mid(100000));
        a.disconnectFromHost();
        QTRY_COMPARE_WITH_TIMEOUT(decoded.size(), 1, 10000);
        QTest::qWait(200);
        QCOMPARE(decoded.size(), 1);
        QCOMPARE(decoded.at(0).taskID, QStringLiteral("1#1#2#a.blend"));
        QVERIFY(readFile(QStringLiteral("awesome.blend")) == firstScene);
        QCOMPARE(console.count(refused), 1);
    }

    // A second task, arriving while the first renders, is declined; one
    // render, one result and the refusal. The render goes on only once the refusal is seen.
    void secondTaskWhileRenderingRefused()
    {
        const QString image = QDir::current().absoluteFilePath(QStringLiteral("frame.jpg"));
        QImage frame(16, 9, QImage::Format_RGB32);
        frame.fill(Qt::blue);
        QVERIFY(frame.save(image, "JPEG"));
        writeFile(QStringLiteral("chunk0.txt"), "Fra:1 | Path Tracing Tile 1/2\n");
        writeFile(QStringLiteral("chunk1.txt"), "Fra:1 | Path Tracing Tile 2/2\n");
        qputenv("STANDIN_OUTPUT", QDir::current().absoluteFilePath(QStringLiteral("chunk0.txt")).toLocal8Bit() + ":"
                                      + QDir::current().absoluteFilePath(QStringLiteral("chunk1.txt")).toLocal8Bit());
        const QString release = QDir::current().absoluteFilePath(QStringLiteral("release"));
        QFile::remove(release);
        qputenv("STANDIN_HOLD", release.toLocal8Bit());
        qputenv("STANDIN_IMAGES", "=" + image.toLocal8Bit());

        ResultPort results;
        Client client;
        client.onSetServerAddress(QHostAddress::LocalHost);
        client.setBlenderPath(standIn());
        QStringList console;
        int handed = 0;
        int started = 0;
        connect(&client, &Client::updateClientConsole, [&](const QString &line) { console << line; });
        connect(&client, &Client::processTaskClient, [&](Task_Client &) { ++handed; });
        connect(&client, &Client::updateClientRenderStatus, this, [&](quint8 status) {
            if (status == 5)
                ++started;
        });

        const auto send = [](const QString &taskID, short frameNumber) {
            QTcpSocket server;
            server.connectToHost(QHostAddress::LocalHost, FarmPorts::workerTask);
            QVERIFY(server.waitForConnected(5000));
            server.write(wire::task(jobID, taskID, frameNumber, 2, QStringLiteral("BLENDER"), true, false,
                                    randomBytes(50000, quint32(frameNumber))));
            QVERIFY(server.waitForBytesWritten(5000));
            server.disconnectFromHost();
            if (server.state() != QAbstractSocket::UnconnectedState)
                server.waitForDisconnected(5000);
        };
        send(QStringLiteral("1#1#2#a.blend"), 1);
        QTRY_COMPARE_WITH_TIMEOUT(started, 1, 10000);
        send(QStringLiteral("2#2#2#a.blend"), 2);
        const QString refused = QStringLiteral("Refused task connection from 127.0.0.1: busy with another task");
        QTRY_VERIFY_WITH_TIMEOUT(console.contains(refused), 10000);
        writeFile(release, QByteArray());

        QTRY_COMPARE_WITH_TIMEOUT(results.results.size(), 2, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!client.isBusy(), 10000);
        QTest::qWait(500);
        QCOMPARE(results.results.size(), 2);
        QCOMPARE(results.records.first(),
                 wire::refusal(jobID, QStringLiteral("2#2#2#a.blend"), 1, QStringLiteral("busy with another task")));
        QCOMPARE(results.results.last().taskID, QStringLiteral("1#1#2#a.blend"));
        QCOMPARE(results.results.last().image.size(), QSize(16, 9));
        QCOMPARE(handed, 1);
        QCOMPARE(started, 1);
        QCOMPARE(console.count(refused), 1);
    }

    void hostileTaskStreams_data()
    {
        QTest::addColumn<QByteArray>("prefix");
        QTest::addColumn<QString>("reason");

        const QByteArray small = wire::task(jobID, QStringLiteral("1#1#1#a.blend"), 1, 1, QStringLiteral("BLENDER"),
                                            true, false, QByteArray("scene"));
        const QByteArray header = small.left(small.size() - 9);
        QTest::newRow("endless text") << wire::taskTag() + wire::u32(0x7FFFFFFEu)
                                      << "the task's header passes 1048576 bytes";
        QTest::newRow("texts together past the limit")
            << wire::taskTag() + wire::u32(600000) + QByteArray(600000, 'j') + wire::u32(600000)
            << "the task's header passes 1048576 bytes";
        QTest::newRow("odd text count") << wire::taskTag() + wire::u32(7) << "the task's header holds a text of an odd byte count";
        QTest::newRow("scene of 4 GiB") << header + wire::u32(0xFFFFFFFEu)
                                        << "the task announces a scene of 4294967294 bytes, more than the ";
        QTest::newRow("endless bytes after the record") << small << "more than 1048576 bytes besides the scene";
    }

    // Whatever a peer streams, the worker holds a bounded amount of it, closes
    // the connection and is free again.
    void hostileTaskStreams()
    {
        QFETCH(QByteArray, prefix);
        QFETCH(QString, reason);
        ServerCalls server;
        Client client;
        QCOMPARE(server.call(), QStringLiteral("BLENDER1"));
        QStringList console;
        int handed = 0;
        connect(&client, &Client::updateClientConsole, [&](const QString &line) { console << line; });
        connect(&client, &Client::processTaskClient, [&](Task_Client &) { ++handed; });

        const qint64 before = probe::residentBytes();
        const qint64 filler = 256LL * 1024 * 1024;
        StreamThread stream(prefix, filler);
        QVERIFY(stream.finish(60000));
        const qint64 grown = probe::residentBytes() - before;
        qDebug() << "streamed" << stream.bytesWritten.load() / 1024 << "KiB, resident memory grew by" << grown / 1024
                 << "KiB";
        QVERIFY(stream.peerClosed.load());
        QVERIFY(stream.bytesWritten.load() < filler);
        QVERIFY2(grown < 48LL * 1024 * 1024, qPrintable(QString::number(grown)));
        QTRY_VERIFY(std::any_of(console.begin(), console.end(), [&reason](const QString &line) {
            return line.startsWith(QStringLiteral("Task from 127.0.0.1 refused: ") + reason);
        }));
        QCOMPARE(handed, 0);
        QVERIFY(!QFile::exists(QStringLiteral("awesome.blend.part")));
        QCOMPARE(server.call(), QStringLiteral("BLENDER1"));
        QVERIFY(ClientTestAccess::taskServer(client)->isListening());
    }

    void sceneThatCannotBeKeptIsAnswered_data()
    {
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<QString>("reasonStart");
        QTest::addColumn<bool>("partFileBlocked");

        const QByteArray small = wire::task(jobID, QStringLiteral("1#1#1#a.blend"), 1, 1, QStringLiteral("BLENDER"),
                                            true, false, randomBytes(1000, 18));
        const QByteArray header = small.left(small.size() - 1004);
        QTest::newRow("scene over the size limit")
            << header + wire::u32(0xFFFFFFFEu) << "the task announces a scene of 4294967294 bytes, more than the "
            << false;
        // Root writes anywhere: a directory where the scene's part file goes
        // stands for a data folder that cannot be written.
        QTest::newRow("data folder not writable") << small << "the scene cannot be stored in " << true;
    }

    // A task whose scene the worker cannot keep is answered on the result
    // port with the task's identifier and why; the worker is free again.
    void sceneThatCannotBeKeptIsAnswered()
    {
        QFETCH(QByteArray, record);
        QFETCH(QString, reasonStart);
        QFETCH(bool, partFileBlocked);
        if (partFileBlocked)
            QVERIFY(QDir().mkdir(QStringLiteral("awesome.blend.part")));
        ResultPort results;
        Client client;
        client.onSetServerAddress(QHostAddress::LocalHost);
        int handed = 0;
        connect(&client, &Client::processTaskClient, [&](Task_Client &) { ++handed; });

        QTcpSocket server;
        server.connectToHost(QHostAddress::LocalHost, FarmPorts::workerTask);
        QVERIFY(server.waitForConnected(5000));
        server.write(record);
        QTRY_COMPARE_WITH_TIMEOUT(results.records.size(), 1, 10000);
        // All but the reason, which names this machine's data folder.
        const QByteArray named = wire::refusal(jobID, QStringLiteral("1#1#1#a.blend"), 2, QString()).chopped(4);
        QCOMPARE(results.records.first().left(named.size()).toHex(), named.toHex());
        QVERIFY2(results.results.first().failureReason.startsWith(reasonStart),
                 qPrintable(results.results.first().failureReason));
        QTRY_VERIFY(!client.isBusy());
        server.disconnectFromHost();
        QCOMPARE(handed, 0);
    }

    // A scene streams to disk as it arrives, so a worker can take a scene
    // larger than its free memory; one cut short never becomes the held file.
    void sceneStreamsToDisk()
    {
        writeFile(QStringLiteral("awesome.blend"), "held scene");
        Client client;
        client.onSetServerAddress(QHostAddress::LocalHost);
        client.setBlenderPath(QStringLiteral("/nonexistent/blender"));
        QStringList console;
        QStringList engineLines;
        QList<Task_Client> decoded;
        connect(&client, &Client::updateClientConsole, [&](const QString &line) { console << line; });
        connect(&client, &Client::processTaskClient, [&](Task_Client &task) { decoded << task; });
        connect(&client, &Client::updateClientGUIConsoleHtml, this,
                [&](const QString &line) { engineLines << line; });

        const QByteArray record = wire::task(jobID, QStringLiteral("1#1#1#big.blend"), 1, 1,
                                             QStringLiteral("BLENDER"), true, false, QByteArray("x"));
        const qint64 streamed = 384LL * 1024 * 1024;
        const QByteArray header = record.left(record.size() - 5) + wire::u32(quint32(streamed + 1));
        const qint64 before = probe::residentBytes();
        StreamThread stream(header, streamed);
        QVERIFY(QTest::qWaitFor([&stream]() { return stream.written.load(); }, 60000));
        QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(QStringLiteral("awesome.blend.part")).size(), streamed, 10000);
        const qint64 grown = probe::residentBytes() - before;
        qDebug() << "a scene of" << streamed / 1048576 << "MiB arrived; resident memory grew by" << grown / 1024
                 << "KiB";
        QVERIFY2(grown < 48LL * 1024 * 1024, qPrintable(QString::number(grown)));
        QCOMPARE(readFile(QStringLiteral("awesome.blend")), QByteArray("held scene"));

        stream.closeNow.store(true);
        QTRY_COMPARE_WITH_TIMEOUT(decoded.size(), 1, 10000);
        QCOMPARE(decoded.at(0).taskID, QStringLiteral("1#1#1#big.blend"));
        QVERIFY(console.last().contains(QStringLiteral("Size of .blend-File: 0 Bytes (~0 MB)\n")));
        QVERIFY(!QFile::exists(QStringLiteral("awesome.blend.part")));
        QCOMPARE(readFile(QStringLiteral("awesome.blend")), QByteArray("held scene"));
        QTRY_VERIFY(engineLines.join(QString()).contains(QStringLiteral("Error creating file awesome.blend!")));
        QTRY_VERIFY(!client.isBusy());
    }

    // A connection that goes silent is closed after the limit; the worker is
    // free. The limit leaves the worker busy long enough to answer a call.
    void silentTaskConnectionClosed()
    {
        Client::Settings limits;
        limits.taskIdleLimitMs = 2000;
        ServerCalls server;
        Client client(limits);
        QCOMPARE(server.call(), QStringLiteral("BLENDER1"));
        QStringList console;
        connect(&client, &Client::updateClientConsole, [&](const QString &line) { console << line; });
        StreamThread stream(wire::taskTag() + wire::u32(40), 0);
        QTRY_COMPARE(server.call(), QStringLiteral("BLENDER0"));
        QTRY_VERIFY_WITH_TIMEOUT(console.contains(QStringLiteral("Task connection from 127.0.0.1 silent for 2 s: closed")),
                                 limits.taskIdleLimitMs + 20000);
        QVERIFY(stream.finish(5000));
        QVERIFY(stream.peerClosed.load());
        QCOMPARE(server.call(), QStringLiteral("BLENDER1"));
    }

    // Stopping the worker while a task arrives drops the task and leaves the
    // worker free once it runs again.
    void stopDuringTransfer()
    {
        ServerCalls server;
        Client client;
        QCOMPARE(server.call(), QStringLiteral("BLENDER1"));
        const QByteArray record = wire::task(jobID, QStringLiteral("1#1#1#a.blend"), 1, 1, QStringLiteral("BLENDER"),
                                             true, false, randomBytes(2000000, 40));
        StreamThread stream(record.left(1000000), 0);
        QTRY_COMPARE(server.call(), QStringLiteral("BLENDER0"));
        QTRY_VERIFY(QFile::exists(QStringLiteral("awesome.blend.part")));

        client.stop();
        QVERIFY(!client.isBusy());
        QVERIFY(!QFile::exists(QStringLiteral("awesome.blend.part")));
        QVERIFY(stream.finish(5000));
        QVERIFY(stream.peerClosed.load());
        client.start();
        QCOMPARE(server.call(), QStringLiteral("BLENDER1"));
        QVERIFY(!QFile::exists(QStringLiteral("awesome.blend")));
    }

    // Stopping the worker while Blender renders ends Blender (no process, no
    // zombie left), sends no result and leaves the worker free; the next task
    // renders as usual.
    void stopDuringRender()
    {
        const QString image = QDir::current().absoluteFilePath(QStringLiteral("frame.jpg"));
        QImage frame(16, 9, QImage::Format_RGB32);
        frame.fill(Qt::red);
        QVERIFY(frame.save(image, "JPEG"));
        writeFile(QStringLiteral("chunk0.txt"), "Fra:1 | Path Tracing Tile 1/2\n");
        writeFile(QStringLiteral("chunk1.txt"), "Fra:1 | Path Tracing Tile 2/2\n");
        qputenv("STANDIN_OUTPUT", QDir::current().absoluteFilePath(QStringLiteral("chunk0.txt")).toLocal8Bit() + ":"
                                      + QDir::current().absoluteFilePath(QStringLiteral("chunk1.txt")).toLocal8Bit());
        qputenv("STANDIN_PAUSE", "60");
        qputenv("STANDIN_IMAGES", "=" + image.toLocal8Bit());

        ResultPort results;
        ServerCalls server;
        Client client;
        client.setBlenderPath(standIn());
        QCOMPARE(server.call(), QStringLiteral("BLENDER1"));
        QList<int> statuses;
        connect(&client, &Client::updateClientRenderStatus, this,
                [&](quint8 status) { statuses << status; });
        const auto send = [](const QString &taskID) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, FarmPorts::workerTask);
            QVERIFY(socket.waitForConnected(5000));
            socket.write(wire::task(jobID, taskID, 1, 1, QStringLiteral("BLENDER"), true, false, QByteArray("scene")));
            QVERIFY(socket.waitForBytesWritten(5000));
            socket.disconnectFromHost();
        };
        send(QStringLiteral("1#1#1#a.blend"));
        QTRY_VERIFY_WITH_TIMEOUT(statuses.contains(50), 10000);
        QCOMPARE(probe::childProcesses(QStringLiteral("blender-standin")).size(), 1);

        client.stop();
        QTRY_COMPARE_WITH_TIMEOUT(probe::childProcesses(QStringLiteral("blender-standin")), QStringList(), 10000);
        client.start();
        QTRY_COMPARE(server.call(), QStringLiteral("BLENDER1"));
        QVERIFY(!client.isBusy());
        QCOMPARE(statuses.count(200), 1);
        QTest::qWait(300);
        QVERIFY(results.results.isEmpty());

        qputenv("STANDIN_PAUSE", "0");
        send(QStringLiteral("2#1#1#a.blend"));
        QTRY_COMPARE_WITH_TIMEOUT(results.results.size(), 1, 20000);
        QCOMPARE(results.results.first().taskID, QStringLiteral("2#1#1#a.blend"));
        QTRY_COMPARE_WITH_TIMEOUT(probe::childProcesses(QStringLiteral("blender-standin")), QStringList(), 10000);
    }

    // A task connection failing on its way is noted on the console, without
    // a dialog; the worker goes on listening and takes the next task.
    void errorKeepsListening()
    {
        ServerCalls server;
        Client client;
        client.setBlenderPath(QStringLiteral("/nonexistent/blender"));
        QCOMPARE(server.call(), QStringLiteral("BLENDER1"));
        QStringList console;
        QList<Task_Client> decoded;
        connect(&client, &Client::updateClientConsole, [&](const QString &line) { console << line; });
        connect(&client, &Client::processTaskClient, [&](Task_Client &task) { decoded << task; });

        StreamThread stream(wire::taskTag(), 0);
        QTRY_VERIFY(ClientTestAccess::taskSocket(client) != nullptr);
        QTcpSocket *socket = ClientTestAccess::taskSocket(client);
        QMetaObject::invokeMethod(socket, "errorOccurred", Qt::DirectConnection,
                                  Q_ARG(QAbstractSocket::SocketError, QAbstractSocket::NetworkError));
        QVERIFY(std::any_of(console.begin(), console.end(),
                            [](const QString &line) { return line.startsWith(QStringLiteral("TCPSocket Error: ")); }));
        QVERIFY(QApplication::activeModalWidget() == nullptr);
        QVERIFY(stream.finish(5000));
        QVERIFY(ClientTestAccess::taskServer(client)->isListening());
        QCOMPARE(server.call(), QStringLiteral("BLENDER1"));

        SendProbe sender(QStringLiteral("/jobs/city.blend"), 3, 4, true, false, randomBytes(1000, 41), false,
                         QStringLiteral("127.0.0.1"), FarmPorts::workerTask);
        QTRY_COMPARE_WITH_TIMEOUT(decoded.size(), 1, 10000);
        QVERIFY(sender.finish(20000));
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

        ReceiverThread receiver(FarmPorts::serverResult);
        emit ClientTestAccess::engine(client)->sendResultBack(result);
        QTRY_COMPARE_WITH_TIMEOUT(resets, 2, 10000);
        const QByteArray received = receiver.take();
        QCOMPARE(received.size(), recordSize);
        QCOMPARE(decodedResult(received).taskID, result.taskID);
        QCOMPARE(reported, progress);
    }

    // The upload leaves the window's thread at once: the record is encoded on
    // the pool and written as the socket takes it.
    void uploadReturnsAtOnce()
    {
        QImage picture = noiseImage(1920, 1080, 42);
        const Result result(jobID, QStringLiteral("1700000000000#1#1#city.blend"), 0, false, picture);
        ResultPort results;
        Client client;
        client.onSetServerAddress(QHostAddress::LocalHost);
        int resets = 0;
        QList<quint8> reported;
        connect(&client, &Client::resetClientProgressBars, [&]() { ++resets; });
        connect(&client, &Client::updateClientTCPProgressBar, [&](quint8 &value) { reported << value; });

        client.onSendResultBack(result);
        QCOMPARE(resets, 1);
        QVERIFY(reported.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(results.results.size(), 1, 20000);
        QCOMPARE(resets, 2);
        QCOMPARE(reported.last(), quint8(100));
        QCOMPARE(results.results.first().taskID, result.taskID);
        QVERIFY(results.results.first().image == picture.convertToFormat(results.results.first().image.format()));
    }

    void freeAnnouncedAfterUpload_data()
    {
        QTest::addColumn<bool>("taskArriving");
        QTest::addColumn<QStringList>("announced");
        QTest::newRow("free worker") << false
                                     << QStringList{QStringLiteral("#900150983cd24fb0d6963f7d28e17f72"),
                                                    QStringLiteral("BLENDER1")};
        QTest::newRow("next task already arriving") << true << QStringList{};
    }

    // Once its result is out the worker tells the server it is free and
    // which scene it holds, as it answers the calls, without being asked.
    void freeAnnouncedAfterUpload()
    {
        QFETCH(bool, taskArriving);
        QFETCH(QStringList, announced);
        writeFile(QStringLiteral("awesome.blend"), "abc");
        ResultPort results;
        ServerCalls server;
        Client client;
        QCOMPARE(server.call(), QStringLiteral("BLENDER1"));
        std::unique_ptr<StreamThread> arriving;
        if (taskArriving) {
            arriving.reset(new StreamThread(wire::taskTag(), 0));
            QTRY_VERIFY(client.isBusy());
        }
        QImage picture = noiseImage(64, 36, 43);
        emit ClientTestAccess::engine(client)->sendResultBack(Result(jobID, QStringLiteral("1#1#1#a.blend"), 0, false, picture));
        QTRY_COMPARE_WITH_TIMEOUT(results.results.size(), 1, 10000);
        QStringList received;
        for (QString datagram = server.receive(1000); !datagram.isNull(); datagram = server.receive(500))
            received << datagram;
        QCOMPARE(received, announced);
    }

    void uploadWithoutServerAddress()
    {
        Client client;
        int resets = 0;
        connect(&client, &Client::resetClientProgressBars, [&]() { ++resets; });
        QTest::ignoreMessage(QtDebugMsg, "CLIENT: resultSendSocket: NOT CONNECTED!");
        emit ClientTestAccess::engine(client)->sendResultBack(Result());
        QTRY_COMPARE_WITH_TIMEOUT(resets, 2, 10000);
    }

    void uploadReachesEngine_data()
    {
        QTest::addColumn<bool>("stereo");
        QTest::newRow("2D result") << false;
        QTest::newRow("stereo result") << true;
    }

    void uploadReachesEngine()
    {
        QFETCH(bool, stereo);
        EngineRig server;
        QVERIFY(server.isReady());
        QVERIFY(!server.submit(5, 5).isEmpty());
        const QString taskID = server.taskOutTo(QStringLiteral("127.0.0.1"));
        QVERIFY(!taskID.isEmpty());

        QImage picture = noiseImage(160, 90, 18);
        QImage left = noiseImage(160, 90, 19);
        QImage right = noiseImage(160, 90, 20);
        QImage none;
        const Result result = stereo ? Result(server.jobID, taskID, 5, true, none, left, right)
                                     : Result(server.jobID, taskID, 5, false, picture);

        Client client;
        client.stop();
        client.onSetServerAddress(QHostAddress::LocalHost);
        emit ClientTestAccess::engine(client)->sendResultBack(result);
        QTRY_VERIFY_WITH_TIMEOUT(server.log().contains("Saving file with TaskID: " + taskID + "\n"), 10000);
        QVERIFY(!server.log().contains(QStringLiteral("Error! Incomming file")));
        QVERIFY(!server.log().contains(QStringLiteral("Error! Incoming file")));
    }

    void piecesAndOverlapsAtTheEngine()
    {
        EngineRig server;
        QVERIFY(server.isReady());
        QVERIFY(!server.submit(1, 2).isEmpty());
        // A worker has one task at a time: the two frames go to two workers.
        const QString stereoTask = server.taskOutTo(QStringLiteral("127.0.0.1"));
        const QString flatTask = server.taskOutTo(QStringLiteral("127.0.0.2"));
        QVERIFY(!stereoTask.isEmpty() && !flatTask.isEmpty());
        QImage left = noiseImage(120, 80, 21);
        QImage right = noiseImage(120, 80, 22);
        QImage none;
        QImage picture = noiseImage(200, 100, 23);
        const Result stereo(server.jobID, stereoTask, 1, true, none, left, right);
        const Result flat(server.jobID, flatTask, 2, false, picture);
        const QByteArray stereoBlock = wire::serialized(stereo);
        const QByteArray flatBlock = wire::serialized(flat);

        QTcpSocket inPieces;
        QTcpSocket atOnce;
        QVERIFY(atOnce.bind(QHostAddress(QStringLiteral("127.0.0.2"))));
        for (QTcpSocket *s : {&inPieces, &atOnce}) {
            s->connectToHost(QHostAddress::LocalHost, FarmPorts::serverResult);
            QVERIFY(s->waitForConnected(5000));
        }
        ResultReceiver *receiver = server.receiver();
        QVERIFY(receiver);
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
        QTRY_VERIFY_WITH_TIMEOUT(server.log().contains("Saving file with TaskID: " + flatTask + "\n"), 10000);
        QVERIFY(!server.log().contains(QStringLiteral("TaskID: ") + stereoTask));
        inPieces.disconnectFromHost();
        QTRY_VERIFY_WITH_TIMEOUT(server.log().contains("Saving file with TaskID: " + stereoTask + "\n"), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(receiver->liveConnections(), 0, 5000);
    }

    void refusedResults_data()
    {
        QTest::addColumn<QString>("sentTo");
        QTest::addColumn<bool>("fromVeth");
        QTest::addColumn<bool>("empty");
        QTest::addColumn<QString>("logLine");
        QTest::addColumn<QString>("consoleLine");

        // %1 stands for the task's identifier.
        QTest::newRow("unknown task id") << QString() << false << false
                                         << "Error! Incomming file with unknown TaskID: %1" << QString();
        // No record at all is no result: nothing reaches the task table.
        QTest::newRow("empty connection") << QString() << false << true << QString()
                                          << "Dropped result from 127.0.0.1: 0 bytes are no result record";
        QTest::newRow("other worker") << "127.0.0.1" << true << false
                                      << "Error! Incoming file with TaskID: %1 from 10.231.0.1, but the task was sent "
                                         "to 127.0.0.1"
                                      << QString();
        QTest::newRow("the right worker on veth") << "10.231.0.1" << true << false << "Saving file with TaskID: %1"
                                                  << QString();
    }

    void refusedResults()
    {
        QFETCH(QString, sentTo);
        QFETCH(bool, fromVeth);
        QFETCH(bool, empty);
        QFETCH(QString, logLine);
        QFETCH(QString, consoleLine);
        EngineRig server;
        QVERIFY(server.isReady());
        QString resultJob = jobID;
        QString taskID = QStringLiteral("1700000000999#5#10#city.blend");
        if (!sentTo.isEmpty()) {
            resultJob = server.submit(5, 5);
            QVERIFY(!resultJob.isEmpty());
            taskID = server.taskOutTo(sentTo);
            QVERIFY(!taskID.isEmpty());
        }

        QImage picture = noiseImage(30, 20, 24);
        QTcpSocket worker;
        worker.connectToHost(fromVeth ? vethAddress : QHostAddress(QHostAddress::LocalHost), FarmPorts::serverResult);
        QVERIFY(worker.waitForConnected(5000));
        if (!empty) {
            worker.write(wire::serialized(Result(resultJob, taskID, 5, false, picture)));
            QVERIFY(worker.waitForBytesWritten(5000));
        }
        worker.disconnectFromHost();
        if (consoleLine.isEmpty()) {
            QTRY_VERIFY_WITH_TIMEOUT(server.log().contains(logLine.arg(taskID) + "\n"), 10000);
            QCOMPARE(server.log().count(QStringLiteral("TaskID")), 1);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(server.console.contains(consoleLine), 10000);
            QVERIFY(!server.log().contains(QStringLiteral("TaskID")));
        }
    }

    void resultSlotWithoutPendingConnection()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        ServerEngine server(EngineJobs::quietSettings(folder.path(), 0));
        QTest::ignoreMessage(QtDebugMsg, "Dialog::tcpRenderedResultSlot()");
        server.acceptResultConnections();
        ResultReceiver *receiver = server.findChild<ResultReceiver *>();
        QVERIFY(receiver);
        QCOMPARE(receiver->liveConnections(), 0);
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
        QCOMPARE(ClientTestAccess::taskServer(client)->serverPort(), FarmPorts::workerTask);
    }
};

QTEST_MAIN(TestTransport)
#include "tst_transport.moc"
