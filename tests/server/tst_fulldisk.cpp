// The server when its disk runs full: a frame it cannot write whole is held
// in memory, its worker free at once, and written once there is room, without
// going out again; within the held frames' bound, beyond which it goes out
// again, without counting against the frame or its worker. The journal holds
// the events it cannot write, also from a start on a full disk, and writes
// them once the disk has room; a retry of failed frames is taken up again
// after a restart. The disk is a small filesystem of the test's own; workers
// are stand-ins on loopback addresses.
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <unistd.h>

#include "common/apppaths.h"
#include "common/farmports.h"
#include "scheduling/jobjournal.h"
#include "server/serverengine.h"
#include "support/enginefixture.h"
#include "support/enginejobs.h"
#include "support/scratchdisk.h"
#include "support/standinworkers.h"

namespace {
const QStringList workers{QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.3"), QStringLiteral("127.0.0.4")};

bool saidLineStartingWith(const QStringList &console, const QString &start)
{
    for (const QString &line : console) {
        if (line.startsWith(start))
            return true;
    }
    return false;
}

// A server engine of the test's own with its scene, stand-in workers and
// every line of its console and status; started again with the same
// settings as after a crash.
class TestServer
{
public:
    TestServer()
        : scene(base.filePath(QStringLiteral("city.blend")))
    {
    }

    // What the engine held in memory is gone.
    void restart()
    {
        engine.reset();
        console.clear();
        engine = std::make_unique<ServerEngine>(settings);
        QObject::connect(engine.get(), &ServerEngine::consoleLine, [this](const QString &line) { console << line; });
        QObject::connect(engine.get(), &ServerEngine::setFarmStatus, [this](const QByteArray &json) { status = json; });
        engine->start();
    }

    // The unfinished jobs of the last run are taken up again; true once
    // this one is back.
    bool resume(const QString &jobID)
    {
        engine->resume();
        return QTest::qWaitFor([&] { return engine->jobs().job(jobID) != nullptr; }, EngineJobs::sceneReadMs);
    }

    JobJournal::Entry journalEntry(const QString &jobID) const
    {
        for (const JobJournal::Entry &entry : JobJournal::read(settings.journalPath).jobs) {
            if (entry.jobID == jobID)
                return entry;
        }
        return JobJournal::Entry();
    }

    QTemporaryDir base;
    // Made by the kind of server; it outlives the engine.
    std::unique_ptr<ScratchDisk> disk;
    StandInWorkers stand;
    ServerSettings settings;
    const QString scene;
    std::unique_ptr<ServerEngine> engine;
    QStringList console;
    QByteArray status;
    bool ready = false;
};

// A server whose journal and scene copies lie on a scratch disk; the server
// log stays off it.
class DiskServer : public TestServer
{
public:
    DiskServer()
    {
        disk = std::make_unique<ScratchDisk>(base.path() + QStringLiteral("/data"));
        settings = EngineJobs::quietSettings(base.path() + QStringLiteral("/data"), stand.taskPort());
        settings.logPath = base.filePath(QStringLiteral("out.txt"));
        ready = disk->isMounted() && stand.isListening() && EngineJobs::writeScene(scene);
        restart();
    }

    // The next waiting frame goes to the worker and comes back, with its
    // picture or without; true once the server is done with it.
    bool render(const QString &worker, bool withPicture = true)
    {
        const QString taskID = stand.sendNextTo(*engine, worker);
        return !taskID.isEmpty() && EngineFixture::deliver(*engine, taskID, worker, withPicture);
    }

    // A disk is full for the journal's next line only when the file's last
    // page has no room left either: the journal is first made to end on a
    // page, with one more "started" line of the right length.
    bool fillDisk()
    {
        const qint64 page = ::sysconf(_SC_PAGESIZE);
        const qint64 size = QFileInfo(settings.journalPath).size();
        const QByteArray line = "{\"event\":\"started\",\"at\":0}";
        qint64 room = (page - size % page) % page;
        if (room < line.size() + 1)
            room += page;
        QByteArray padded = line;
        padded.insert(line.size() - 1, QByteArray(int(room) - line.size() - 1, ' '));
        QFile journal(settings.journalPath);
        return journal.open(QIODevice::Append) && journal.write(padded + '\n') == room && journal.flush()
               && disk->fill();
    }

};

// A server whose frames go to a scratch disk over their scene's output
// folder; its journal, scene copies and log stay off that disk. Held frames
// are written again every tenth of a second.
class FrameDiskServer : public TestServer
{
public:
    explicit FrameDiskServer(qint64 heldFrameBytes = FarmLimits::heldFrameBytes, qint64 overdueMs = 20 * 60 * 1000)
        : output(AppPaths::dataFile(QStringLiteral("city.blend")))
    {
        settings = EngineJobs::quietSettings(base.path(), stand.taskPort());
        settings.heldFrameBytes = heldFrameBytes;
        settings.heldFrameRetryMs = 100;
        settings.unknownRenderTimeLimitMs = overdueMs;
        if (QDir(output).removeRecursively())
            disk = std::make_unique<ScratchDisk>(output);
        ready = disk && disk->isMounted() && stand.isListening() && EngineJobs::writeScene(scene);
        restart();
    }

    // The held frames of the job and of the farm on the latest status the
    // page got; -1 while it names no such job.
    QPair<int, int> heldOnThePage(const QString &jobID) const
    {
        const QJsonObject farm = QJsonDocument::fromJson(status).object();
        for (const QJsonValue &job : farm.value(QStringLiteral("jobs")).toArray()) {
            if (job.toObject().value(QStringLiteral("id")).toString() == jobID)
                return {job.toObject().value(QStringLiteral("heldFrames")).toInt(-1),
                        farm.value(QStringLiteral("heldFrames")).toInt(-1)};
        }
        return {-1, -1};
    }

    QString submit(int startFrame, int endFrame, bool stereo = false)
    {
        return EngineFixture::submit(*engine, EngineFixture::job(scene, startFrame, endFrame, true, true, stereo));
    }

    // The result with its pictures; true once the server has stored the
    // frame, holds it or lets it wait again.
    bool deliver(const QString &taskID, const QString &worker, bool stereo = false)
    {
        Result result;
        result.jobID = engine->jobs().jobOfTask(taskID);
        result.taskID = taskID;
        result.stereo3D = stereo;
        result.image = EngineFixture::picture();
        if (stereo) {
            result.leftImage = EngineFixture::picture();
            result.rightImage = EngineFixture::picture();
        }
        engine->takeResult(result, QHostAddress(worker));
        const JobModel::Job *job = engine->jobs().job(result.jobID);
        const int frame = engine->jobs().frameOfTask(taskID);
        return job && QTest::qWaitFor([&] {
            return !job->frames.value(frame).storing || engine->heldFrames().isHeld(taskID);
        }, EngineFixture::settleMs);
    }

    // The next waiting frame goes to the worker and comes back with its
    // pictures; its task once the server is done with it, else empty.
    QString renderNext(const QString &worker, bool stereo = false)
    {
        const QString taskID = stand.sendNextTo(*engine, worker);
        return !taskID.isEmpty() && deliver(taskID, worker, stereo) ? taskID : QString();
    }

    QString framePath(int frame, const QString &folder = QStringLiteral("render2d")) const
    {
        return output + QStringLiteral("/%1/render%2.jpg").arg(folder).arg(frame);
    }

    const QString output;
};
} // namespace

class TestFullDisk : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(ScratchDisk::enterOwnMountNamespace()); }

    // The frame's worker is free at once and gets the next frame; the held
    // one is written, journalled and ends its job once there is room.
    void frameNotWrittenWholeIsHeldUntilThereIsRoom_data()
    {
        QTest::addColumn<bool>("diskFull");
        QTest::addColumn<bool>("stereo");
        QTest::newRow("the disk is full") << true << false;
        QTest::newRow("the disk is full, a stereo frame") << true << true;
        QTest::newRow("the frame's name is taken by a folder") << false << false;
    }

    void frameNotWrittenWholeIsHeldUntilThereIsRoom()
    {
        QFETCH(bool, diskFull);
        QFETCH(bool, stereo);
        const QString worker = workers.first();
        FrameDiskServer server;
        QVERIFY(server.ready);
        const QString framePath = server.framePath(1);
        QVERIFY(diskFull ? server.disk->fill() : QDir().mkpath(framePath));

        const QString jobID = server.submit(1, 2, stereo);
        QVERIFY(!jobID.isEmpty());
        const QString first = server.renderNext(worker, stereo);
        QVERIFY(!first.isEmpty());

        const JobModel::Job *job = server.engine->jobs().job(jobID);
        QVERIFY(server.engine->heldFrames().isHeld(first));
        QCOMPARE(server.engine->heldFrames().count(jobID), 1);
        QVERIFY(!job->frames.value(1).stored);
        QVERIFY(!job->frames.value(1).queued);
        QCOMPARE(job->frames.value(1).failureReasons, QStringList());
        QCOMPARE(server.engine->workers().worker(worker)->failures, 0);
        QCOMPARE(server.engine->queues().waitingCount(true), 1);
        QVERIFY(saidLineStartingWith(server.console, QStringLiteral("Frame not stored, could not write ") + framePath));
        QVERIFY(server.console.filter(QStringLiteral("kept in memory, written once there is room (1 held)")).size() == 1);
        QVERIFY(!QFileInfo(framePath).isFile());
        QCOMPARE(server.journalEntry(jobID).storedFrames, QSet<int>());
        QTRY_COMPARE_WITH_TIMEOUT(server.heldOnThePage(jobID), qMakePair(1, 1), EngineFixture::settleMs);

        const QString second = server.stand.sendNextTo(*server.engine, worker);
        QVERIFY(!second.isEmpty());
        QCOMPARE(server.engine->jobs().frameOfTask(second), 2);
        QCOMPARE(server.engine->queues().waitingCount(true), 0);
        QVERIFY(server.deliver(second, worker, stereo));
        QVERIFY(!job->ended());

        QVERIFY(diskFull ? server.disk->makeRoom() : QDir().rmdir(framePath));
        QTRY_VERIFY_WITH_TIMEOUT(job->ended(), EngineFixture::settleMs);
        QCOMPARE(job->count(JobModel::FrameState::Stored), 2);
        QCOMPARE(server.engine->heldFrames().count(), 0);
        QCOMPARE(server.engine->heldFrames().bytes(), 0);
        for (int frame : {1, 2}) {
            QCOMPARE(job->frames.value(frame).attempts.size(), 1);
            QCOMPARE(QImage(server.framePath(frame)).size(), EngineFixture::picture().size());
            QCOMPARE(QFileInfo(server.framePath(frame, QStringLiteral("render3d/left"))).isFile(), stereo);
            QCOMPARE(QFileInfo(server.framePath(frame, QStringLiteral("render3d/right"))).isFile(), stereo);
        }
        QCOMPARE(server.engine->workers().worker(worker)->framesStored, 2);
        const JobJournal::Entry entry = server.journalEntry(jobID);
        QCOMPARE(entry.storedFrames, (QSet<int>{1, 2}));
        QVERIFY(entry.finished);
        QVERIFY(saidLineStartingWith(server.console, QStringLiteral("Held frames written")));
        QVERIFY(server.console.contains(QStringLiteral("project ") + jobID + QStringLiteral(" finished successfuly")));
        QTRY_COMPARE_WITH_TIMEOUT(server.heldOnThePage(jobID), qMakePair(0, 0), EngineFixture::settleMs);
    }

    // Frames held for two jobs; the first job is cancelled: once there is
    // room the second job's frame is written, the cancelled one's never.
    void heldFrameOfACancelledJobIsDropped()
    {
        FrameDiskServer server;
        QVERIFY(server.ready);
        QVERIFY(server.disk->fill());
        const QString cancelled = server.submit(1, 1);
        const QString kept = server.submit(2, 2);
        QVERIFY(!cancelled.isEmpty() && !kept.isEmpty());
        for (const QString &worker : {workers.at(0), workers.at(1)}) {
            const QString taskID = server.renderNext(worker);
            QVERIFY(!taskID.isEmpty());
            QVERIFY(server.engine->heldFrames().isHeld(taskID));
        }
        QCOMPARE(server.engine->heldFrames().count(), 2);

        QVERIFY(server.engine->cancel(cancelled));
        QCOMPARE(server.engine->heldFrames().count(cancelled), 0);
        QCOMPARE(server.engine->heldFrames().count(), 1);
        QVERIFY(server.console.contains(QStringLiteral("project %1: 1 frames held for the disk dropped").arg(cancelled)));
        const JobModel::Job *dropped = server.engine->jobs().job(cancelled);
        QCOMPARE(dropped->frames.value(1).state(), JobModel::FrameState::Dropped);

        QVERIFY(server.disk->makeRoom());
        const JobModel::Job *job = server.engine->jobs().job(kept);
        QTRY_VERIFY_WITH_TIMEOUT(job->ended(), EngineFixture::settleMs);
        QVERIFY(QFileInfo(server.framePath(2)).isFile());
        QVERIFY(!QFileInfo(server.framePath(1)).exists());
        QCOMPARE(dropped->frames.value(1).state(), JobModel::FrameState::Dropped);
        QCOMPARE(server.journalEntry(cancelled).storedFrames, QSet<int>());
    }

    // A frame beyond the held frames' bound waits again and goes out again.
    void frameBeyondTheMemoryBoundGoesOutAgain()
    {
        const QString worker = workers.first();
        FrameDiskServer server(1);
        QVERIFY(server.ready);
        QVERIFY(server.disk->fill());
        const QString jobID = server.submit(1, 1);
        QVERIFY(!jobID.isEmpty());
        const QString first = server.renderNext(worker);
        QVERIFY(!first.isEmpty());

        const JobModel::Job *job = server.engine->jobs().job(jobID);
        QCOMPARE(server.engine->heldFrames().count(), 0);
        QVERIFY(job->frames.value(1).queued);
        QCOMPARE(job->frames.value(1).failureReasons, QStringList());
        QCOMPARE(server.engine->queues().waitingCount(true), 1);
        QVERIFY(saidLineStartingWith(server.console, QStringLiteral("Frame not stored, could not write ")
                                                         + server.framePath(1)));
        QVERIFY(server.console.filter(QStringLiteral("kept in memory")).isEmpty());

        QVERIFY(server.disk->makeRoom());
        const QString second = server.stand.sendNextTo(*server.engine, worker);
        QVERIFY(!second.isEmpty());
        QCOMPARE(server.engine->jobs().frameOfTask(second), 1);
        QVERIFY(server.deliver(second, worker));
        QVERIFY(job->ended());
        QCOMPARE(job->frames.value(1).attempts.size(), 2);
        QCOMPARE(server.journalEntry(jobID).storedFrames, QSet<int>{1});
    }

    // A held frame is done on its worker: its task running long past the
    // overdue limit sends it nowhere again.
    void heldFrameIsNotResentWhenOverdue()
    {
        const qint64 overdueMs = 200;
        const QString worker = workers.first();
        FrameDiskServer server(FarmLimits::heldFrameBytes, overdueMs);
        QVERIFY(server.ready);
        QVERIFY(server.disk->fill());
        const QString jobID = server.submit(1, 1);
        QVERIFY(!jobID.isEmpty());
        const QString taskID = server.renderNext(worker);
        QVERIFY(!taskID.isEmpty());
        QVERIFY(server.engine->heldFrames().isHeld(taskID));

        QVERIFY(EngineFixture::outLongerThan(*server.engine, taskID, overdueMs));
        server.engine->tick();
        const JobModel::Job *job = server.engine->jobs().job(jobID);
        QVERIFY(!server.engine->jobs().attempt(taskID)->overdue);
        QVERIFY(!job->frames.value(1).queued);
        QCOMPARE(server.engine->queues().waitingCount(true), 0);
        QCOMPARE(server.engine->tasksOut(), 0);

        QVERIFY(server.disk->makeRoom());
        QTRY_VERIFY_WITH_TIMEOUT(job->ended(), EngineFixture::settleMs);
        QCOMPARE(job->frames.value(1).attempts.size(), 1);
        QCOMPARE(job->frames.value(1).storedTask, taskID);
    }

    // The picture waits for the disk, not on the farm: a worker still on the
    // frame (its Blender may hang) is told to stop at once, not once there
    // is room, and the frame is stored from the picture held.
    void heldFrameStopsAWorkerStillOnIt()
    {
        const qint64 overdueMs = 200;
        FrameDiskServer server(FarmLimits::heldFrameBytes, overdueMs);
        QVERIFY(server.ready);
        const QString jobID = server.submit(1, 1);
        QVERIFY(!jobID.isEmpty());
        const QString hung = server.stand.sendNextTo(*server.engine, workers.at(0));
        QVERIFY(!hung.isEmpty());
        QVERIFY(EngineFixture::outLongerThan(*server.engine, hung, overdueMs));
        server.engine->tick();
        QVERIFY(server.engine->jobs().attempt(hung)->overdue);

        QVERIFY(server.disk->fill());
        const QString taskID = server.renderNext(workers.at(1));
        QVERIFY(!taskID.isEmpty());
        QVERIFY(server.engine->heldFrames().isHeld(taskID));
        QVERIFY2(server.console.contains(QStringLiteral("Worker %1 is told to stop: another worker's picture of its "
                                                        "frame waits for the disk, TaskID: %2")
                                             .arg(workers.at(0), hung)),
                 qPrintable(server.console.join(QLatin1Char('\n'))));
        QVERIFY(!server.engine->jobs().attempt(hung)->live);

        QVERIFY(server.disk->makeRoom());
        const JobModel::Job *job = server.engine->jobs().job(jobID);
        QTRY_VERIFY_WITH_TIMEOUT(job->ended(), EngineFixture::settleMs);
        QCOMPARE(job->frames.value(1).storedTask, taskID);
        QCOMPARE(server.console.filter(QStringLiteral("is told to stop")).size(), 1);
    }

    // Held frames live in memory only: a server started again renders them
    // again, as the journal never said they were stored.
    void heldFrameOfAServerStartedAgainIsRenderedAgain()
    {
        const QString worker = workers.first();
        FrameDiskServer server;
        QVERIFY(server.ready);
        QVERIFY(server.disk->fill());
        const QString jobID = server.submit(1, 2);
        QVERIFY(!jobID.isEmpty());
        const QString first = server.renderNext(worker);
        QVERIFY(!first.isEmpty());
        QVERIFY(server.engine->heldFrames().isHeld(first));
        const int heldFrame = server.engine->jobs().frameOfTask(first);

        server.restart();
        QVERIFY(server.disk->makeRoom());
        QCOMPARE(server.engine->resumableJobs().size(), 1);
        QVERIFY(server.resume(jobID));
        QCOMPARE(server.engine->queues().waitingCount(true), 2);
        QVERIFY(!QFileInfo(server.framePath(heldFrame)).exists());
        for (int round = 0; round < 2; ++round)
            QVERIFY(!server.renderNext(worker).isEmpty());
        QVERIFY(server.engine->jobs().job(jobID)->ended());
        QVERIFY(QFileInfo(server.framePath(heldFrame)).isFile());
        QVERIFY(server.journalEntry(jobID).finished);
    }

    // Started again while the disk is full, the server resumes its job and
    // goes on; what it could not write reaches the journal once there is room.
    void journalWrittenOnceTheDiskHasRoom_data()
    {
        QTest::addColumn<bool>("tickFirst");
        QTest::newRow("by the hub's next tick") << true;
        QTest::newRow("by the next event") << false;
    }

    void journalWrittenOnceTheDiskHasRoom()
    {
        QFETCH(bool, tickFirst);
        DiskServer server;
        QVERIFY(server.ready);
        const QString jobID = EngineJobs::submit(*server.engine, server.scene, 1, 3);
        QVERIFY(!jobID.isEmpty());
        QVERIFY(server.render(workers.at(0)));

        QVERIFY(server.fillDisk());
        server.restart();
        QVERIFY(saidLineStartingWith(server.console, QStringLiteral("Job journal ")));
        QCOMPARE(server.engine->resumableJobs().size(), 1);
        QVERIFY(server.resume(jobID));
        QVERIFY(server.render(workers.at(0)));
        QCOMPARE(server.journalEntry(jobID).storedFrames, QSet<int>{1});

        QVERIFY(server.disk->makeRoom());
        if (tickFirst) {
            server.engine->tick();
            QCOMPARE(server.journalEntry(jobID).storedFrames, (QSet<int>{1, 2}));
            QVERIFY(server.journalEntry(jobID).unfinished());
        }
        QVERIFY(server.render(workers.at(0)));
        const JobJournal::Entry entry = server.journalEntry(jobID);
        QCOMPARE(entry.storedFrames, (QSet<int>{1, 2, 3}));
        QVERIFY(entry.finished);
        const JobJournal::Reading reading = JobJournal::read(server.settings.journalPath);
        QCOMPARE(reading.damagedLine, 0);
    }

    void retryTakenUpAgainAfterARestart_data()
    {
        QTest::addColumn<bool>("diskFullAtRetry");
        QTest::newRow("the disk has room") << false;
        QTest::newRow("the disk is full at the retry and has room by the next tick") << true;
    }

    void retryTakenUpAgainAfterARestart()
    {
        QFETCH(bool, diskFullAtRetry);
        DiskServer server;
        QVERIFY(server.ready);
        const QString jobID = EngineJobs::submit(*server.engine, server.scene, 1, 1);
        QVERIFY(!jobID.isEmpty());
        for (const QString &worker : workers)
            QVERIFY(server.render(worker, false));
        QVERIFY(server.engine->jobs().job(jobID)->ended());
        QVERIFY(server.journalEntry(jobID).finished);

        if (diskFullAtRetry)
            QVERIFY(server.fillDisk());
        QVERIFY(server.engine->retryFailed(jobID));
        if (diskFullAtRetry) {
            QVERIFY(server.disk->makeRoom());
            server.engine->tick();
        }
        server.restart();
        QCOMPARE(server.engine->resumableJobs().size(), 1);
        QVERIFY(server.resume(jobID));
        QCOMPARE(server.engine->queues().waitingCount(true), 1);
        QVERIFY(server.render(workers.at(0)));
        QVERIFY(server.engine->jobs().job(jobID)->frames.value(1).stored);
        QVERIFY(server.journalEntry(jobID).finished);
    }
};

QTEST_MAIN(TestFullDisk)
#include "tst_fulldisk.moc"
