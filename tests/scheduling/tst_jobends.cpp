// Every job ends: slow frames are stored once, frames that cannot render
// fail after a few attempts, broken workers are barred, lost workers' frames
// go to others. The test drives a server engine through the workers'
// answers, the hub's ticks and the results it hands it; a sink at the
// workers' task port takes the tasks in their place.
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "output/outputtree.h"
#include "scheduling/taskhandler.h"
#include "server/serverengine.h"
#include "support/consolelines.h"
#include "support/enginefixture.h"
#include "support/tasksink.h"
#include "support/testfiles.h"

using namespace EngineFixture;

namespace {
const QString w1 = QStringLiteral("127.0.0.21");
const QString w2 = QStringLiteral("127.0.0.22");
const QString w3 = QStringLiteral("127.0.0.23");

void answerFree(ServerEngine &engine, const QStringList &workers)
{
    for (const QString &worker : workers)
        engine.takeFreeAnswer(worker, false);
}

int waitingHead(const ServerEngine &engine)
{
    return engine.queues().waitingAt(true, 0).startFrame;
}
} // namespace

class TestJobEnds : public QObject
{
    Q_OBJECT

    OutputTree tree;
    QTemporaryDir scenes;
    QTemporaryDir files;
    std::unique_ptr<TaskSink> sink;

    ServerSettings settings() const { return quietSettings(files.path()); }
    QString log() const { return TestFiles::text(files.filePath(QStringLiteral("out.txt"))); }

    // A scene the job renders; its frames are stored in a folder named after
    // it, which the test removes again.
    QString scene(const QString &tag) { return tree.writeScene(scenes.path(), QStringLiteral("ends"), tag); }

private slots:
    void initTestCase()
    {
        QVERIFY(scenes.isValid());
        QVERIFY(files.isValid());
        tree.rememberHtdocs();
    }
    void init()
    {
        QFile::remove(files.filePath(QStringLiteral("out.txt")));
        QFile::remove(files.filePath(QStringLiteral("jobs.journal")));
        sink = std::make_unique<TaskSink>();
        QVERIFY(sink->listen({w1, w2, w3}, ServerSettings().workerTaskPort));
    }
    void cleanup()
    {
        sink.reset();
        tree.removeScenes();
    }
    void cleanupTestCase() { tree.restoreHtdocs(); }

    // The frame outlives its time limit: a second worker gets it, and a third
    // waits once the second is late too; the first still delivers first. The
    // frame is stored once, the later result dropped, the job ends once.
    void slowFrameIsStoredOnce()
    {
        ServerSettings limits = settings();
        limits.unknownRenderTimeLimitMs = 300;
        ServerEngine engine(limits);
        ConsoleLines console(engine);
        const QString jobID = submit(engine, job(scene(QStringLiteral("slow")), 1, 1));
        QVERIFY(!jobID.isEmpty());
        const QString first = sendNext(engine, w1);
        QVERIFY(!first.isEmpty());

        QVERIFY(outLongerThan(engine, first, limits.unknownRenderTimeLimitMs));
        engine.tick();
        QVERIFY(console.all().contains(QStringLiteral("job successfully requeued! ")));
        const QString second = sendNext(engine, w2);
        QVERIFY(!second.isEmpty());
        QCOMPARE(engine.tasksOut(), 2);
        // The extra attempt is late too: the frame waits for a third worker.
        QVERIFY(outLongerThan(engine, second, limits.unknownRenderTimeLimitMs));
        engine.tick();
        QVERIFY2(engine.queues().waitingCount(true) == 1, qPrintable(console.text()));

        QVERIFY(deliver(engine, first, w1));
        QVERIFY(deliver(engine, second, w2));

        QCOMPARE(console.count(QStringLiteral("project ") + jobID + QStringLiteral(" finished successfuly")), 1);
        QVERIFY(console.all().contains(
            QStringLiteral("Result dropped, its frame is already stored or failed, TaskID: ") + second));
        QCOMPARE(log().count(QStringLiteral("Saving file with TaskID: ")), 1);
        QCOMPARE(engine.jobs().job(jobID)->frames.value(1).storedTask, first);
        QCOMPARE(engine.tasksOut(), 0);
    }

    void frameThatNeverRenders_data()
    {
        QTest::addColumn<QStringList>("workers");
        QTest::addColumn<bool>("video");
        QTest::newRow("one worker fails it three times") << QStringList{w1} << true;
        QTest::newRow("three workers fail it once each") << QStringList{w1, w2, w3} << false;
    }

    // A scene without a camera: each attempt comes back without a picture.
    // After three, on as many workers as there are (up to three), the frame
    // has failed and the job ends naming it, without a video.
    void frameThatNeverRenders()
    {
        QFETCH(QStringList, workers);
        QFETCH(bool, video);
        ServerEngine engine(settings());
        ConsoleLines console(engine);
        answerFree(engine, workers);
        const QString jobID = submit(engine, job(scene(QStringLiteral("no-camera")), 4, 4, true, true, false, video));
        QVERIFY(!jobID.isEmpty());
        // The workers listed free already take the frame at once.
        QString taskID = taskTo(engine, workers.first());
        for (int attempt = 1; attempt <= 3; ++attempt) {
            QVERIFY2(!taskID.isEmpty(), "the frame was not sent again");
            QVERIFY(deliver(engine, taskID, workers.value(attempt - 1, workers.first()), false));
            if (attempt < 3)
                taskID = sendNext(engine, workers.value(attempt, workers.first()));
        }

        const JobModel::Job *state = engine.jobs().job(jobID);
        QCOMPARE(state->frames.value(4).state(), JobModel::FrameState::Failed);
        QCOMPARE(engine.queues().waitingCount(true), 0);
        QVERIFY(state->ended());
        const QString lines = console.text();
        QVERIFY2(lines.contains(QStringLiteral("Frame 4 of job %1 failed after 3 attempts: ").arg(jobID)),
                 qPrintable(lines));
        QVERIFY(lines.contains(QStringLiteral("project %1 finished, 1 of 1 frames failed: 4").arg(jobID)));
        QVERIFY(!lines.contains(QStringLiteral("finished successfuly")));
        QCOMPARE(lines.contains(QStringLiteral("No video for project ") + jobID), video);
        QVERIFY(!lines.contains(QStringLiteral("project rendering Video")));
        QVERIFY(log().contains(QStringLiteral("Frame 4 of job %1 failed after 3 attempts").arg(jobID)));
        QVERIFY(log().contains(QStringLiteral("project %1 finished, 1 of 1 frames failed: 4").arg(jobID)));
        TaskHandler queues = engine.queues();
        QCOMPARE(queues.getJobCount(), 0);
    }

    // A worker whose Blender fails every run is barred from the job after
    // three failures in a row; its frames go to the good worker, busy with a
    // frame meanwhile. Once every worker is barred, the waiting frames fail
    // and the job ends.
    void brokenWorkersAreBarred()
    {
        ServerEngine engine(settings());
        ConsoleLines console(engine);
        answerFree(engine, {w1, w2});
        const QString jobID = submit(engine, job(scene(QStringLiteral("broken")), 1, 5));
        QVERIFY(!jobID.isEmpty());
        // Frame 1 to the broken worker, frame 2 to the good one, which keeps
        // it for now.
        QCOMPARE(engine.tasksOut(), 2);
        const QString goodTask = taskTo(engine, w2);
        QCOMPARE(engine.jobs().frameOfTask(goodTask), 2);
        const QString brokenTask = taskTo(engine, w1);
        QCOMPARE(engine.jobs().frameOfTask(brokenTask), 1);
        QVERIFY(deliver(engine, brokenTask, w1, false));
        for (int failure = 2; failure <= 3; ++failure) {
            const QString taskID = sendNext(engine, w1);
            QVERIFY(!taskID.isEmpty());
            QVERIFY(deliver(engine, taskID, w1, false));
        }
        const QString barredLine = QStringLiteral("Worker %1 failed 3 tasks of job %2 in a row: it gets no more of them");
        QVERIFY(console.all().contains(barredLine.arg(w1, jobID)));
        QVERIFY(engine.workers().isBarred(w1, jobID));
        QVERIFY(deliver(engine, goodTask, w2));

        // Both listed: the barred worker is passed over.
        const QString sentToW1 = QStringLiteral("sent to: ") + w1 + QLatin1Char('\n');
        const QString sentToW2 = QStringLiteral("sent to: ") + w2 + QLatin1Char('\n');
        QTRY_COMPARE(log().count(sentToW1), 3);
        const int sentToW2Before = log().count(sentToW2);
        QCOMPARE(sentToW2Before, 1);
        engine.takeFreeAnswer(w1, false);
        engine.takeFreeAnswer(w2, false);
        engine.tick();
        QTRY_COMPARE(log().count(sentToW2), sentToW2Before + 1);
        QCOMPARE(log().count(sentToW1), 3);
        QCOMPARE(engine.freeWorkers(false).size(), 1);
        QCOMPARE(engine.freeWorkers(false).first().ip, w1);

        // The other worker turns out broken too: once every worker is barred,
        // the frames still waiting fail.
        QString taskID = taskTo(engine, w2);
        QVERIFY(!taskID.isEmpty());
        for (int failure = 1; failure <= 3; ++failure) {
            QVERIFY(deliver(engine, taskID, w2, false));
            if (failure < 3) {
                taskID = sendNext(engine, w2);
                QVERIFY(!taskID.isEmpty());
            }
        }
        QVERIFY(engine.workers().isBarred(w2, jobID));
        QVERIFY(!engine.jobs().job(jobID)->ended());
        engine.tick();
        const QString lines = console.text();
        QVERIFY2(lines.contains(QStringLiteral("Job %1: every worker is barred from it").arg(jobID)), qPrintable(lines));
        QVERIFY(engine.jobs().job(jobID)->ended());
        QVERIFY(lines.contains(QStringLiteral("project %1 finished, 4 of 5 frames failed: 1, 3, 4, 5").arg(jobID)));
    }

    // A failed result's reason is the worker's own text: kept as one line
    // of printable text within its bound, and taken only from the worker the
    // task is out to.
    void workersReasonReachesTheFrame_data()
    {
        QTest::addColumn<QString>("sender");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("shown");

        const QString prefix = QStringLiteral("no picture (Blender failed on the worker)");
        QTest::newRow("Blender's error") << w1 << QStringLiteral("Error: Cannot render, no camera")
                                         << prefix + QStringLiteral(": Error: Cannot render, no camera");
        QTest::newRow("markup and control characters")
            << w1 << QStringLiteral("<b>Error</b>\n\tFile format\x1b[31m is not supported")
            << prefix + QStringLiteral(": <b>Error</b> File format [31m is not supported");
        QTest::newRow("longer than its bound") << w1 << QString(Result::maxFailureReasonChars + 20, QLatin1Char('x'))
                                               << prefix + QStringLiteral(": ")
                                                      + QString(Result::maxFailureReasonChars, QLatin1Char('x'));
        QTest::newRow("no reason") << w1 << QString() << prefix;
        QTest::newRow("from another host") << w2 << QStringLiteral("Error: forged") << QString();
    }

    void workersReasonReachesTheFrame()
    {
        QFETCH(QString, sender);
        QFETCH(QString, reason);
        QFETCH(QString, shown);
        ServerEngine engine(settings());
        ConsoleLines console(engine);
        answerFree(engine, {w1});
        const QString jobID = submit(engine, job(scene(QStringLiteral("reason")), 1, 1));
        QVERIFY(!jobID.isEmpty());
        const QString taskID = taskTo(engine, w1);
        QVERIFY(!taskID.isEmpty());

        Result failed;
        failed.jobID = jobID;
        failed.taskID = taskID;
        failed.failureReason = reason;
        engine.takeResult(failed, QHostAddress(sender));
        QTRY_VERIFY(!engine.jobs().job(jobID)->frames.value(1).storing);
        const QStringList reasons = engine.jobs().job(jobID)->frames.value(1).failureReasons;
        if (shown.isEmpty()) {
            QVERIFY2(reasons.isEmpty(), qPrintable(reasons.join(QLatin1Char('|'))));
            QVERIFY(!log().contains(QStringLiteral("forged")));
            return;
        }
        QCOMPARE(reasons, QStringList{w1 + QStringLiteral(": ") + shown});
        if (!reason.isEmpty()) {
            const QString line = QStringLiteral("Result without its picture not stored, TaskID: ") + taskID
                                 + QStringLiteral(", worker ") + w1 + shown.mid(shown.indexOf(QLatin1Char(':')));
            QVERIFY2(console.all().contains(line), qPrintable(console.text()));
            QVERIFY(log().contains(line));
        }
    }

    // A free worker the head of the queue may not have still gets the task
    // behind it, whether the head's job has barred the worker or only the
    // head's frame waits for another worker.
    void blockedHeadKeepsItsPlace_data()
    {
        QTest::addColumn<bool>("barred");
        QTest::newRow("head's job barred the worker") << true;
        QTest::newRow("head's frame failed on the worker") << false;
    }

    void blockedHeadKeepsItsPlace()
    {
        QFETCH(bool, barred);
        ServerEngine engine(settings());
        // w2 renders frame 1, so the first job still has a worker to wait for.
        answerFree(engine, {w2, w1});
        const int failures = barred ? 3 : 1;
        const QString first = submit(engine, job(scene(QStringLiteral("first")), 1, 1 + failures));
        QVERIFY(!first.isEmpty());
        QCOMPARE(engine.tasksOut(), 2);
        QVERIFY(!taskTo(engine, w2).isEmpty());
        QString taskID = taskTo(engine, w1);
        QCOMPARE(engine.jobs().frameOfTask(taskID), 2);
        // Frames from 2 on fail on w1; frame 2 is back at the head of the
        // queue.
        for (int failure = 1; failure <= failures; ++failure) {
            QVERIFY(deliver(engine, taskID, w1, false));
            if (failure < failures) {
                taskID = sendNext(engine, w1);
                QVERIFY(!taskID.isEmpty());
            }
        }
        QCOMPARE(engine.workers().isBarred(w1, first), barred);
        QCOMPARE(waitingHead(engine), 2);
        const QString second = submit(engine, job(scene(QStringLiteral("second")), 7, 7));
        QVERIFY(!second.isEmpty());

        const QString sent = sendNext(engine, w1);
        // What went out is the next task w1 may take; the head stays first.
        QCOMPARE(engine.jobs().jobOfTask(sent), second);
        const QRegularExpression frameSevenToW1(QStringLiteral("Task with taskId: \\d+#7#.* sent to: ")
                                                + QRegularExpression::escape(w1));
        QTRY_VERIFY(log().contains(frameSevenToW1));
        QVERIFY(engine.freeWorkers(false).isEmpty());
        QCOMPARE(waitingHead(engine), 2);
    }

    // A worker that died before any frame was stored: once it has been silent
    // long enough its task is lost, and the frame waits again for others.
    // Before any render time exists, nothing else would ever send it again.
    void silentWorkersTaskGoesToOthers()
    {
        ServerSettings limits = settings();
        limits.workerSilenceLimitMs = 300;
        ServerEngine engine(limits);
        ConsoleLines console(engine);
        const QString jobID = submit(engine, job(scene(QStringLiteral("lost")), 1, 1));
        QVERIFY(!jobID.isEmpty());
        const QString taskID = sendNext(engine, w1);
        QVERIFY(!taskID.isEmpty());
        QCOMPARE(engine.jobs().recentMaxRenderTime(), 0);
        const WorkerRoster::Worker *worker = engine.workers().worker(w1);
        const qint64 lastHeard = qMax(worker->lastAnswerMs, worker->lastSendEndMs);
        QVERIFY(QTest::qWaitFor(
            [&] { return QDateTime::currentMSecsSinceEpoch() - lastHeard > limits.workerSilenceLimitMs; },
            int(limits.workerSilenceLimitMs) + settleMs));

        engine.tick();

        QVERIFY(console.all().contains(QStringLiteral("Task %1 lost with worker %2").arg(taskID, w1)));
        QCOMPARE(engine.workers().worker(w1)->state, WorkerRoster::State::Offline);
        QCOMPARE(engine.tasksOut(), 0);
        QCOMPARE(engine.queues().waitingCount(true), 1);
        QCOMPARE(waitingHead(engine), 1);
        // A lost worker is not the frame's fault.
        QVERIFY(engine.jobs().job(jobID)->frames.value(1).failureReasons.isEmpty());

        // Should the dead worker's result still come, it is taken.
        QVERIFY(deliver(engine, taskID, w1));
        QVERIFY(engine.jobs().job(jobID)->ended());
    }
};

QTEST_GUILESS_MAIN(TestJobEnds)
#include "tst_jobends.moc"
