// What the server makes of a frame whose attempt it knows to be lost: a
// worker that says it will not render the task, or one that went silent. The
// frame goes out again at once, before the frames that wait, and a worker
// whose task's outcome is unknown gets no other. A worker still on a frame
// that another stored is told to stop. Workers are stand-ins on loopback
// addresses; their refusals reach the result port as bytes built here.
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

#include "server/serverengine.h"
#include "support/enginefixture.h"
#include "support/enginejobs.h"
#include "support/standinworkers.h"
#include "transport/wirefixtures.h"

namespace {
const QString firstWorker = QStringLiteral("127.0.0.2");
const QString secondWorker = QStringLiteral("127.0.0.3");

// The bytes arrive on the server's result port from the worker's address, as
// one connection closed after them.
bool sendFrom(const QString &worker, quint16 port, const QByteArray &bytes)
{
    QTcpSocket socket;
    if (!socket.bind(QHostAddress(worker)))
        return false;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }, EngineFixture::settleMs))
        return false;
    socket.write(bytes);
    if (!QTest::qWaitFor([&] { return socket.bytesToWrite() == 0; }, EngineFixture::settleMs))
        return false;
    socket.disconnectFromHost();
    return QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; },
                           EngineFixture::settleMs);
}

// Whether the stop order reached this worker's port among the server's
// calls, waiting for it at most `waitMs`.
bool stopOrderArrives(QUdpSocket &port, int waitMs)
{
    bool stop = false;
    return QTest::qWaitFor(
        [&] {
            while (port.hasPendingDatagrams())
                stop = port.receiveDatagram().data() == "killall" || stop;
            return stop;
        },
        waitMs);
}

// The frames of the waiting CPU tasks, in the order they go out.
QList<int> waitingFrames(const ServerEngine &engine)
{
    QList<int> frames;
    const TaskHandler &queues = engine.queues();
    for (int i = 0; i < queues.waitingCount(true); ++i)
        frames << queues.waitingAt(true, i).startFrame;
    return frames;
}

class Farm
{
    QTemporaryDir folder;

public:
    explicit Farm(const std::function<void(ServerSettings &)> &adjust = {})
        : engine(settings(folder.path(), workers.taskPort(), adjust))
    {
        QObject::connect(&engine, &ServerEngine::consoleLine, &engine, [this](const QString &line) { console << line; });
        engine.start();
    }

    QString submit(int startFrame, int endFrame)
    {
        const QString path = folder.filePath(QStringLiteral("lost.blend"));
        return EngineJobs::writeScene(path, "lost scene") ? EngineJobs::submit(engine, path, startFrame, endFrame)
                                                         : QString();
    }

    StandInWorkers workers;
    ServerEngine engine;
    QStringList console;

private:
    static ServerSettings settings(const QString &folder, quint16 taskPort,
                                   const std::function<void(ServerSettings &)> &adjust)
    {
        ServerSettings settings = EngineJobs::quietSettings(folder, taskPort);
        if (adjust)
            adjust(settings);
        return settings;
    }
};

// The two workers' datagram ports, bound before the engine that calls them:
// one number on each worker's address. Stop orders repeat after 200 ms.
class StopPorts
{
public:
    StopPorts()
    {
        bound = first.bind(QHostAddress(firstWorker), 0) && second.bind(QHostAddress(secondWorker), first.localPort());
    }
    QUdpSocket first;
    QUdpSocket second;
    bool bound = false;
};

class StopOrderFarm : public StopPorts, public Farm
{
public:
    explicit StopOrderFarm(const std::function<void(ServerSettings &)> &adjust)
        : Farm([this, &adjust](ServerSettings &settings) {
            settings.workerUdpPort = first.localPort();
            settings.stopOrderRepeatMs = 200;
            adjust(settings);
        })
    {
    }
};
} // namespace

class TestLostFrames : public QObject
{
    Q_OBJECT

private slots:
    void refusedTaskGoesOutAtOnce_data();
    void refusedTaskGoesOutAtOnce();
    void lostFrameGoesAheadOfWaitingFrames();
    void lateResultOfEarlierTaskGetsNoSecondTask();
    void workerOnAStoredFrameIsStopped_data();
    void workerOnAStoredFrameIsStopped();
    void freeWorkerWithATaskOutLetsItGo();
    void runOfAnEarlierServerRunIsStopped();
};

void TestLostFrames::refusedTaskGoesOutAtOnce_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("counted");

    QTest::newRow("busy") << 1 << "busy with another task" << "declined" << false;
    QTest::newRow("not its server") << 1 << "not the server (127.0.0.9)" << "declined" << false;
    QTest::newRow("no scene held") << 2 << "the task brought no scene and the worker holds none" << "not rendered"
                                   << true;
    QTest::newRow("data folder full")
        << 2 << "the scene cannot be stored in /var/lib/farm: No space left on device" << "not rendered" << true;
    QTest::newRow("scene over the limit")
        << 2 << "the task announces a scene of 900 bytes, more than the 100 bytes this worker can take"
        << "not rendered" << true;
}

// The refused frame goes at once to a worker that waits listed; the refusal
// counts as a failed attempt only when the worker cannot render the task,
// with the worker's words, and once.
void TestLostFrames::refusedTaskGoesOutAtOnce()
{
    QFETCH(int, kind);
    QFETCH(QString, reason);
    QFETCH(QString, line);
    QFETCH(bool, counted);

    Farm farm;
    QVERIFY(farm.engine.isRunning());
    const QString jobID = farm.submit(1, 1);
    QVERIFY(!jobID.isEmpty());
    const QString taskID = farm.workers.sendNextTo(farm.engine, firstWorker);
    QVERIFY(!taskID.isEmpty());
    QVERIFY(StandInWorkers::announceFree(farm.engine, secondWorker));
    QCOMPARE(farm.engine.freeWorkers(false).size(), 1);

    QVERIFY(sendFrom(firstWorker, farm.engine.resultPortInUse(), wire::refusal(jobID, taskID, quint8(kind), reason)));
    QTRY_VERIFY_WITH_TIMEOUT(!farm.engine.jobs().attempt(taskID)->live, EngineFixture::settleMs);
    QTRY_COMPARE_WITH_TIMEOUT(StandInWorkers::tasksSentTo(farm.engine, secondWorker).size(), 1,
                              EngineFixture::settleMs);

    const QString said = QStringLiteral("Task %1 %2 by worker %3: %4").arg(taskID, line, firstWorker, reason);
    QVERIFY2(farm.console.contains(said), qPrintable(farm.console.join(QLatin1Char('\n'))));
    const JobModel::Frame frame = farm.engine.jobs().job(jobID)->frames.value(1);
    QCOMPARE(frame.failureReasons,
             counted ? QStringList{firstWorker + QStringLiteral(": not rendered: ") + reason} : QStringList());
    QCOMPARE(frame.failedOn.contains(firstWorker), counted);
    QCOMPARE(farm.engine.workers().worker(firstWorker)->failures, counted ? 1 : 0);
    // Whatever it held, its next task of this job brings the scene.
    QVERIFY(farm.engine.workers().worker(firstWorker)->heldDigest.isEmpty());
}

// A frame lost with its silent worker waits before the frames that never
// went out, and is the first the next free worker takes.
void TestLostFrames::lostFrameGoesAheadOfWaitingFrames()
{
    Farm farm([](ServerSettings &settings) { settings.workerSilenceLimitMs = 300; });
    const QString jobID = farm.submit(1, 4);
    QVERIFY(!jobID.isEmpty());
    const QString lost = farm.workers.sendNextTo(farm.engine, firstWorker);
    QVERIFY(!lost.isEmpty());
    QCOMPARE(waitingFrames(farm.engine), (QList<int>{2, 3, 4}));

    QVERIFY(QTest::qWaitFor(
        [&] {
            farm.engine.tick();
            return !farm.engine.jobs().attempt(lost)->live;
        },
        EngineFixture::settleMs));
    QCOMPARE(waitingFrames(farm.engine), (QList<int>{1, 2, 3, 4}));

    const QString again = farm.workers.sendNextTo(farm.engine, secondWorker);
    QCOMPARE(farm.engine.jobs().frameOfTask(again), 1);
}

// A worker's free answer lists it only once the outcome of the latest task
// sent to it is known: a late copy of an earlier result does not do.
void TestLostFrames::lateResultOfEarlierTaskGetsNoSecondTask()
{
    Farm farm;
    const QString jobID = farm.submit(1, 3);
    QVERIFY(!jobID.isEmpty());
    const QString first = farm.workers.sendNextTo(farm.engine, firstWorker);
    QVERIFY(EngineFixture::deliver(farm.engine, first, firstWorker));
    const QString second = farm.workers.sendNextTo(farm.engine, firstWorker);
    QVERIFY(!second.isEmpty());

    QVERIFY(EngineFixture::deliver(farm.engine, first, firstWorker));
    QVERIFY(StandInWorkers::announceFree(farm.engine, firstWorker));
    QCOMPARE(StandInWorkers::tasksSentTo(farm.engine, firstWorker).size(), 2);
    QCOMPARE(farm.engine.jobs().liveTasks(), QStringList{second});

    // Its own result is in: the answer held back gets it the next frame.
    QVERIFY(EngineFixture::deliver(farm.engine, second, firstWorker));
    QTRY_COMPARE_WITH_TIMEOUT(StandInWorkers::tasksSentTo(farm.engine, firstWorker).size(), 3,
                              EngineFixture::settleMs);
}

void TestLostFrames::workerOnAStoredFrameIsStopped_data()
{
    QTest::addColumn<bool>("resentStores");
    QTest::newRow("the overdue frame's second worker stores it") << true;
    QTest::newRow("the first worker stores it after all") << false;
}

// An overdue frame goes to a second worker; whichever stores it, the other,
// still on it, gets the stop order on its own port, and only it. The order
// may be lost on the way: it comes again while the worker stays on the frame,
// and no more once the worker has left it.
void TestLostFrames::workerOnAStoredFrameIsStopped()
{
    QFETCH(bool, resentStores);

    StopOrderFarm farm([](ServerSettings &settings) { settings.unknownRenderTimeLimitMs = 100; });
    QVERIFY(farm.bound);
    QUdpSocket &firstPort = farm.first;
    QUdpSocket &secondPort = farm.second;
    const QString jobID = farm.submit(1, 1);
    QVERIFY(!jobID.isEmpty());
    const QString first = farm.workers.sendNextTo(farm.engine, firstWorker);
    QVERIFY(!first.isEmpty());
    QVERIFY(StandInWorkers::announceFree(farm.engine, secondWorker));
    QVERIFY(QTest::qWaitFor(
        [&] {
            farm.engine.tick();
            return StandInWorkers::tasksSentTo(farm.engine, secondWorker).size() == 1;
        },
        EngineFixture::settleMs));
    const QString second = *StandInWorkers::tasksSentTo(farm.engine, secondWorker).cbegin();
    QVERIFY(QTest::qWaitFor([&] { return farm.engine.workers().worker(secondWorker)->sendsInFlight == 0; },
                            EngineFixture::settleMs));

    const QString storing = resentStores ? secondWorker : firstWorker;
    const QString stopped = resentStores ? firstWorker : secondWorker;
    QVERIFY(EngineFixture::deliver(farm.engine, resentStores ? second : first, storing));
    QTRY_COMPARE_WITH_TIMEOUT(farm.engine.jobs().job(jobID)->frames.value(1).storedBy, storing,
                              EngineFixture::settleMs);
    QUdpSocket &stoppedPort = resentStores ? firstPort : secondPort;
    QUdpSocket &storingPort = resentStores ? secondPort : firstPort;
    QVERIFY(stopOrderArrives(stoppedPort, EngineFixture::settleMs));
    QVERIFY(!stopOrderArrives(storingPort, 0));
    const QString said = QStringLiteral("Worker %1 is told to stop: another worker stored its frame, TaskID: %2")
                             .arg(stopped, resentStores ? first : second);
    QVERIFY2(farm.console.contains(said), qPrintable(farm.console.join(QLatin1Char('\n'))));

    const QString left = resentStores ? first : second;
    QVERIFY(QTest::qWaitFor(
        [&] {
            farm.engine.tick();
            return stopOrderArrives(stoppedPort, 50);
        },
        EngineFixture::settleMs));
    QVERIFY(!stopOrderArrives(storingPort, 0));
    QVERIFY(EngineFixture::deliver(farm.engine, left, stopped));
    QTRY_VERIFY_WITH_TIMEOUT(!farm.engine.workers().isOnTask(stopped, left), EngineFixture::settleMs);
    // An order the hub's own tick sent before the worker left is not a repeat.
    stopOrderArrives(stoppedPort, 0);
    // Long enough for a repeat to be due, were the worker still on the frame.
    QTest::qWait(300);
    farm.engine.tick();
    QVERIFY(!stopOrderArrives(stoppedPort, 100));
}

// A worker that answers free with a task out has dropped it (it was started
// again, say): the frame goes out again soon, unless a result from the
// worker is arriving, which holds it as long as it arrives.
void TestLostFrames::freeWorkerWithATaskOutLetsItGo()
{
    const qint64 graceMs = 300;
    Farm farm([&](ServerSettings &settings) {
        settings.answerSettleMs = 50;
        settings.freeAnswerGraceMs = graceMs;
    });
    const QString jobID = farm.submit(1, 2);
    QVERIFY(!jobID.isEmpty());
    const QString task = farm.workers.sendNextTo(farm.engine, firstWorker);
    QVERIFY(!task.isEmpty());
    const qint64 sentAt = farm.engine.jobs().attempt(task)->sentAtMs;
    QVERIFY(QTest::qWaitFor([&] { return QDateTime::currentMSecsSinceEpoch() > sentAt + 100; }, graceMs));

    QTcpSocket upload;
    QVERIFY(upload.bind(QHostAddress(firstWorker)));
    upload.connectToHost(QHostAddress::LocalHost, farm.engine.resultPortInUse());
    QVERIFY(upload.waitForConnected(EngineFixture::settleMs));
    upload.write(QByteArray(64, '\0'));
    QVERIFY(upload.waitForBytesWritten(EngineFixture::settleMs));
    QTRY_VERIFY_WITH_TIMEOUT(farm.engine.resultConnections() == 1, EngineFixture::settleMs);
    QVERIFY(StandInWorkers::announceFree(farm.engine, firstWorker));
    const auto letGo = [&] {
        farm.engine.tick();
        return !farm.engine.jobs().attempt(task)->live;
    };
    QVERIFY(!QTest::qWaitFor(letGo, 4 * graceMs));

    upload.abort();
    QVERIFY(QTest::qWaitFor(letGo, EngineFixture::settleMs));
    QVERIFY2(farm.console.contains(QStringLiteral("Task %1 lost with worker %2").arg(task, firstWorker)),
             qPrintable(farm.console.join(QLatin1Char('\n'))));
}

// A worker busy although this server never sent it a task renders a task
// of the server's run before a restart: once that has lasted, it is told to
// stop, and again while it stays busy; a worker busy with this run's task is
// left alone.
void TestLostFrames::runOfAnEarlierServerRunIsStopped()
{
    StopOrderFarm farm([](ServerSettings &settings) { settings.strangeRunLimitMs = 300; });
    QVERIFY(farm.bound);
    QUdpSocket &firstPort = farm.first;
    QUdpSocket &secondPort = farm.second;
    const QString jobID = farm.submit(1, 1);
    QVERIFY(!jobID.isEmpty());
    QVERIFY(!farm.workers.sendNextTo(farm.engine, secondWorker).isEmpty());
    QVERIFY(StandInWorkers::answer(farm.engine, secondWorker, "BLENDER0"));
    QVERIFY(StandInWorkers::answer(farm.engine, firstWorker, "BLENDER0"));

    const auto ticked = [&](QUdpSocket &port) {
        return QTest::qWaitFor(
            [&] {
                farm.engine.tick();
                return stopOrderArrives(port, 50);
            },
            EngineFixture::settleMs);
    };
    QVERIFY(ticked(firstPort));
    const QString said = QStringLiteral("Worker %1 is told to stop: it renders a task this server did not send")
                             .arg(firstWorker);
    QVERIFY2(farm.console.join(QLatin1Char('\n')).contains(said), qPrintable(farm.console.join(QLatin1Char('\n'))));
    QVERIFY(ticked(firstPort));
    QVERIFY(!stopOrderArrives(secondPort, 0));

    QVERIFY(StandInWorkers::announceFree(farm.engine, firstWorker));
    // An order sent before the free answer is not a repeat.
    stopOrderArrives(firstPort, 0);
    // Long enough for a repeat to be due, were the worker still busy.
    QTest::qWait(300);
    farm.engine.tick();
    QVERIFY(!stopOrderArrives(firstPort, 100));
    QVERIFY(!stopOrderArrives(secondPort, 0));
}

QTEST_GUILESS_MAIN(TestLostFrames)
#include "tst_lostframes.moc"
