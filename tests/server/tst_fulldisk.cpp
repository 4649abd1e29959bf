// The server when its disk runs full: a frame it cannot write whole is not
// stored and goes out again, without counting against the frame or its
// worker; the journal holds the events it cannot write, also from a start on
// a full disk, and writes them once the disk has room; a retry of failed
// frames is taken up again after a restart. The disk is a small filesystem
// of the test's own; workers are stand-ins on loopback addresses.
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <unistd.h>

#include "common/apppaths.h"
#include "scheduling/jobjournal.h"
#include "server/serverengine.h"
#include "support/enginefixture.h"
#include "support/enginejobs.h"
#include "support/enginerig.h"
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

// A server whose journal and scene copies lie on a scratch disk, started
// again on the same disk as after a crash; the server log stays off it.
class DiskServer
{
public:
    DiskServer()
        : disk(base.path() + QStringLiteral("/data"))
        , scene(base.filePath(QStringLiteral("city.blend")))
    {
        settings = EngineJobs::quietSettings(base.path() + QStringLiteral("/data"), stand.taskPort());
        settings.logPath = base.filePath(QStringLiteral("out.txt"));
        ready = disk.isMounted() && stand.isListening() && EngineJobs::writeScene(scene);
        restart();
    }

    void restart()
    {
        engine.reset();
        console.clear();
        engine = std::make_unique<ServerEngine>(settings);
        QObject::connect(engine.get(), &ServerEngine::consoleLine, [this](const QString &line) { console << line; });
        engine->start();
    }

    // The unfinished jobs of the last run are taken up again; true once
    // this one is back.
    bool resume(const QString &jobID)
    {
        engine->resume();
        return QTest::qWaitFor([&] { return engine->jobs().job(jobID) != nullptr; }, EngineJobs::sceneReadMs);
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
               && disk.fill();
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
    ScratchDisk disk;
    StandInWorkers stand;
    ServerSettings settings;
    const QString scene;
    std::unique_ptr<ServerEngine> engine;
    QStringList console;
    bool ready = false;
};
} // namespace

class TestFullDisk : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(ScratchDisk::enterOwnMountNamespace()); }

    void frameNotWrittenWholeGoesOutAgain_data()
    {
        QTest::addColumn<bool>("diskFull");
        QTest::newRow("the disk is full") << true;
        QTest::newRow("the frame's name is taken by a folder") << false;
    }

    void frameNotWrittenWholeGoesOutAgain()
    {
        QFETCH(bool, diskFull);
        const QString worker = workers.first();
        EngineRig rig;
        QVERIFY(rig.isReady());
        const QString output = AppPaths::dataFile(QStringLiteral("city.blend"));
        QVERIFY(QDir(output).removeRecursively());
        ScratchDisk disk(output);
        QVERIFY(disk.isMounted());
        const QString framePath = output + QStringLiteral("/render2d/render1.jpg");
        QVERIFY(diskFull ? disk.fill() : QDir().mkpath(framePath));

        QVERIFY(!rig.submit(1, 1).isEmpty());
        const QString first = rig.taskOutTo(worker);
        QVERIFY(!first.isEmpty());
        QVERIFY(EngineFixture::deliver(*rig.engine, first, worker));

        const JobModel::Job *job = rig.engine->jobs().job(rig.jobID);
        QVERIFY(!job->frames.value(1).stored);
        QVERIFY(!job->frames.value(1).failed);
        QCOMPARE(job->frames.value(1).failureReasons, QStringList());
        QCOMPARE(rig.engine->workers().worker(worker)->failures, 0);
        QCOMPARE(rig.engine->queues().waitingCount(true), 1);
        QVERIFY(!QFileInfo(framePath).isFile());
        QCOMPARE(QDir(output + QStringLiteral("/render2d")).entryList(QDir::Files), QStringList());
        QVERIFY(saidLineStartingWith(rig.console, QStringLiteral("Frame not stored, could not write ") + framePath));
        const QString journalPath = rig.folder.filePath(QStringLiteral("jobs.journal"));
        QCOMPARE(JobJournal::read(journalPath).jobs.value(0).storedFrames, QSet<int>());

        QVERIFY(diskFull ? disk.makeRoom() : QDir().rmdir(framePath));
        const QString second = rig.taskOutTo(worker);
        QVERIFY(!second.isEmpty());
        QVERIFY(EngineFixture::deliver(*rig.engine, second, worker));
        QVERIFY(job->frames.value(1).stored);
        QCOMPARE(QImage(framePath).size(), EngineFixture::picture().size());
        QCOMPARE(JobJournal::read(journalPath).jobs.value(0).storedFrames, QSet<int>{1});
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

        QVERIFY(server.disk.makeRoom());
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
            QVERIFY(server.disk.makeRoom());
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
