// The server engine without a window, its ports chosen free and its calls
// sent to loopback, where a scripted worker answers as a real one does: the
// calls it hears, the free answer it gives, the task it takes and the result
// it sends back. Nothing here needs root or a namespace.
#include <QDir>
#include <QFile>
#include <QImage>
#include <QNetworkDatagram>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include <memory>

#include "common/apppaths.h"
#include "records/result.h"
#include "server/serverengine.h"
#include "transport/resultupload.h"
#include "transport/taskstreamreader.h"

namespace {
// Both worker sockets bind to this address and the engine sends its calls to it, so all traffic
// stays on 127.0.0.1.
const QHostAddress loopback(QHostAddress::LocalHost);
// The text form of loopback. An answer sent from a socket bound there has this source address, and
// the test looks for the engine's entry under it.
const QString workerAddress = QStringLiteral("127.0.0.1");
// Upper limit in milliseconds for each single wait. qWaitFor returns as soon as its condition
// holds, so a passing run does not spend it.
const int waitMs = 10000;

// One worker on loopback: the calls' port and the task port, as a worker's.
class ScriptedWorker
{
public:
    ScriptedWorker()
    {
        // Port 0 lets the system pick a free port. loopbackSettings reads the picked numbers, so
        // the worker must exist before the engine's settings are made.
        calls.bind(loopback, 0);
        tasks.listen(loopback, 0);
    }

    QStringList heard()
    {
        // Drains whatever has arrived and adds it to the history, so a call heard in one poll is
        // still found by later checks.
        while (calls.hasPendingDatagrams())
            datagrams << QString::fromUtf8(calls.receiveDatagram().data());
        return datagrams;
    }

    void answer(const QByteArray &datagram, quint16 serverPort)
    {
        calls.writeDatagram(datagram, loopback, serverPort);
    }

    // The next task record, read to the sender's close.
    bool receiveTask(Task_Client &task, QByteArray &scene)
    {
        // The engine sends on this thread's event loop: no blocking wait.
        if (!QTest::qWaitFor([this] { return tasks.hasPendingConnections(); }, waitMs))
            return false;
        // The server is the socket's parent. Owning it here deletes it when the function ends, so
        // each task's connection is gone before the next is taken.
        std::unique_ptr<QTcpSocket> connection(tasks.nextPendingConnection());
        // Scene bytes come out in pieces and are appended, so the caller must pass an empty array
        // for each task.
        TaskStreamReader reader(
            [&scene](const char *data, qint64 size) {
                scene.append(data, int(size));
                return true;
            },
            qint64(1) << 30);
        // Each poll feeds the reader what has arrived so far. The sender's close ends the wait,
        // not the end of the record.
        const bool closed = QTest::qWaitFor(
            [&] {
                const QByteArray bytes = connection->readAll();
                reader.feed(bytes.constData(), bytes.size());
                return connection->state() == QAbstractSocket::UnconnectedState;
            },
            waitMs);
        // Takes what the last poll may have left in the buffer, before the task and status are
        // read.
        const QByteArray rest = connection->readAll();
        reader.feed(rest.constData(), rest.size());
        task = reader.task();
        // A connection cut in mid-record gives a close without Complete, and one that stays open
        // times out. Both return false, though task has been assigned by then.
        return closed && reader.status() == TaskStreamReader::Status::Complete;
    }

    static bool sendResult(const Task_Client &task, quint16 resultPort)
    {
        QImage picture(32, 18, QImage::Format_RGB32);
        picture.fill(Qt::darkCyan);
        // The IDs and the frame are echoed from the received task, so the result names exactly the
        // work the engine sent out.
        const Result result(task.jobID, task.taskID, task.startFrame, false, picture);
        QTcpSocket upload;
        upload.connectToHost(loopback, resultPort);
        if (!QTest::qWaitFor([&] { return upload.state() == QAbstractSocket::ConnectedState; }, waitMs))
            return false;
        upload.write(ResultUpload::encodeRecord(result));
        // Zero bytes left means only that the system has taken the data, not that the engine has
        // read it. Callers must still wait for the frame to be stored.
        const bool written = QTest::qWaitFor([&] { return upload.bytesToWrite() == 0; }, waitMs);
        upload.disconnectFromHost();
        return written
               && QTest::qWaitFor([&] { return upload.state() == QAbstractSocket::UnconnectedState; }, waitMs);
    }

    QUdpSocket calls;
    QTcpServer tasks;
    // Every call heard since construction, in order of arrival.
    QStringList datagrams;
};
} // namespace

class TestServerEngine : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir scratch;

    // The engine's own ports are 0, so a test must ask the started engine which ones it got.
    ServerSettings loopbackSettings(const ScriptedWorker &worker) const
    {
        ServerSettings settings;
        settings.serverUdpPort = 0;
        settings.resultPort = 0;
        settings.autoSelectPort = 0;
        settings.workerUdpPort = worker.calls.localPort();
        settings.workerTaskPort = worker.tasks.serverPort();
        settings.callAddress = loopback;
        settings.statusPage = false;
        settings.journalPath = scratch.filePath(QStringLiteral("jobs.journal"));
        settings.logPath = scratch.filePath(QStringLiteral("out.txt"));
        return settings;
    }

    QString writeScene(const QString &name, const QByteArray &bytes) const
    {
        const QString path = scratch.filePath(name);
        QFile file(path);
        // A failed open or a short write gives an empty path, which the caller can test for. The
        // file closes on return, before the job is submitted.
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return QString();
        return path;
    }

private slots:
    void initTestCase()
    {
        // A failure here keeps QtTest from running any of the test functions, all of which write
        // below this directory.
        QVERIFY(scratch.isValid());
    }

    // Started, the engine calls the workers; a free answer lists the worker;
    // each frame of a submitted job goes to it with the scene, comes back
    // and is stored; the job ends once, in the log as on the console.
    void oneWorkerRendersAJob()
    {
        ScriptedWorker worker;
        ServerEngine engine(loopbackSettings(worker));
        // Attached before start(), so the count of finished lines at the end covers the whole run.
        QSignalSpy lines(&engine, &ServerEngine::consoleLine);
        engine.start();
        QVERIFY(engine.isRunning());
        QVERIFY(engine.answerPortInUse() != 0 && engine.resultPortInUse() != 0);
        QVERIFY2(QTest::qWaitFor([&] { return worker.heard().contains(QStringLiteral("BLENDER")); }, waitMs),
                 qPrintable(worker.heard().join(QLatin1Char(' '))));
        // Not waited for: the digest call must have arrived by the time "BLENDER" has.
        QVERIFY(worker.heard().contains(QStringLiteral("#") + engine.sceneDigest()));

        worker.answer(QByteArrayLiteral("BLENDER1"), engine.answerPortInUse());
        const auto listed = [&] {
            const QQueue<RenderNode::Node> &free = engine.freeWorkers(false);
            return std::any_of(free.cbegin(), free.cend(),
                               [](const RenderNode::Node &node) { return node.ip == workerAddress; });
        };
        QVERIFY(QTest::qWaitFor(listed, waitMs));
        // The answer "BLENDER1" puts the worker in one list only: it is found under false, and the
        // list under true stays empty.
        QVERIFY(engine.freeWorkers(true).isEmpty());

        const QByteArray sceneBytes = QByteArrayLiteral("BLENDER-v304 a scene of the test") + QByteArray(4096, 'x');
        JobModel::Settings job;
        job.scenePath = writeScene(QStringLiteral("loopback.blend"), sceneBytes);
        QVERIFY(!job.scenePath.isEmpty());
        // The output lies outside the scratch directory. A render3.jpg left by an earlier run
        // could otherwise pass for the new one.
        QDir(AppPaths::dataFile(QStringLiteral("loopback.blend"))).removeRecursively();
        // Both ends count, so 3 to 4 makes two tasks, expected in that order.
        job.startFrame = 3;
        job.endFrame = 4;
        const QString jobID = engine.submit(job);
        QVERIFY(jobID.endsWith(QLatin1String("loopback.blend")));

        for (int frame = 3; frame <= 4; ++frame) {
            Task_Client task;
            QByteArray scene;
            QVERIFY2(worker.receiveTask(task, scene), qPrintable(QStringLiteral("frame %1").arg(frame)));
            QCOMPARE(task.jobID, jobID);
            QCOMPARE(int(task.startFrame), frame);
            // Fields of the task ID are split by '#', counted from 0. In an ID such as
            // "1700000000000#1#1#strangers.blend", field 1 is the frame.
            QCOMPARE(task.taskID.section(QLatin1Char('#'), 1, 1).toInt(), frame);
            // The scene goes with each task to a worker that has not shown
            // it holds it.
            QCOMPARE(scene, sceneBytes);
            QVERIFY(ScriptedWorker::sendResult(task, engine.resultPortInUse()));
            const QString stored = AppPaths::dataFile(QStringLiteral("loopback.blend/render2d/render%1.jpg").arg(frame));
            // Waits for the flag, not the file, so that the picture is opened only once the engine
            // calls it stored.
            QVERIFY2(QTest::qWaitFor([&] { return engine.jobs().job(jobID)->frames.value(frame).stored; }, waitMs),
                     qPrintable(stored));
            QCOMPARE(QImage(stored).size(), QSize(32, 18));
            // Free again after the upload, as a worker says at once.
            worker.answer(QByteArrayLiteral("BLENDER1"), engine.answerPortInUse());
        }

        // Compared as a whole line, so the text must match the engine's letter for letter.
        const QString finished = QStringLiteral("project ") + jobID + QStringLiteral(" finished successfuly");
        QVERIFY(QTest::qWaitFor([&] { return engine.jobs().job(jobID)->finishedMs != 0; }, waitMs));
        int finishedLines = 0;
        for (const QList<QVariant> &line : lines)
            finishedLines += line.at(0).toString() == finished ? 1 : 0;
        QCOMPARE(finishedLines, 1);
        QCOMPARE(engine.tasksOut(), 0);
        QFile log(engine.logPath());
        QVERIFY(log.open(QIODevice::ReadOnly | QIODevice::Text));
        const QString logged = QString::fromUtf8(log.readAll());
        // One line for each of the two frames. The log is read before stop(), so the lines must
        // reach the file while the engine runs.
        QCOMPARE(logged.count(QStringLiteral("Saving file with TaskID: ")), 2);
        QCOMPARE(logged.count(QStringLiteral(" sent to: 127.0.0.1")), 2);

        engine.stop();
        QVERIFY(!engine.isRunning());
    }

    // A result from a host the task did not go to, or for a task never sent,
    // stores nothing.
    void resultsOfStrangersAreRefused_data()
    {
        QTest::addColumn<bool>("knownTask");
        QTest::newRow("unknown task") << false;
        QTest::newRow("known task, other host") << true;
    }

    void resultsOfStrangersAreRefused()
    {
        QFETCH(bool, knownTask);
        ScriptedWorker worker;
        ServerEngine engine(loopbackSettings(worker));
        engine.start();
        JobModel::Settings job;
        job.scenePath = writeScene(QStringLiteral("strangers.blend"), QByteArrayLiteral("scene"));
        job.startFrame = 1;
        job.endFrame = 1;
        const QString jobID = engine.submit(job);
        // Shaped like a real ID but never handed out. In this row no worker answers, so no task
        // leaves the engine.
        QString taskID = QStringLiteral("1700000000000#1#1#strangers.blend");
        if (knownTask) {
            worker.answer(QByteArrayLiteral("BLENDER1"), engine.answerPortInUse());
            Task_Client sent;
            QByteArray scene;
            QVERIFY(worker.receiveTask(sent, scene));
            taskID = sent.taskID;
        }
        QVERIFY(QTest::qWaitFor([&] { return engine.jobs().job(jobID); }, waitMs));
        QImage picture(8, 8, QImage::Format_RGB32);
        picture.fill(Qt::red);
        Result result(jobID, taskID, 1, false, picture);
        // Called directly, because an upload over loopback could not come from 10.9.8.7.
        engine.takeResult(result, QHostAddress(QStringLiteral("10.9.8.7")));
        const JobModel::Frame frame = engine.jobs().job(jobID)->frames.value(1);
        // storing is checked too, so a save begun but not yet done also fails the test.
        QVERIFY(!frame.stored && !frame.storing);
        QFile log(engine.logPath());
        QVERIFY(log.open(QIODevice::ReadOnly | QIODevice::Text));
        const QString logged = QString::fromUtf8(log.readAll());
        // The two refusals are told apart by their text: a known task's line also names the host
        // that sent the result.
        QVERIFY2(logged.contains(knownTask ? QStringLiteral("Error! Incoming file with TaskID: ") + taskID
                                                 + QStringLiteral(" from 10.9.8.7")
                                           : QStringLiteral("Error! Incomming file with unknown TaskID: ") + taskID),
                 qPrintable(logged.right(500)));
    }
};

QTEST_GUILESS_MAIN(TestServerEngine)
#include "tst_serverengine.moc"
