// A queue that survives a restart: a server closed (or crashed) mid-job
// names its unfinished jobs when it starts again and resumes them on the
// user's word, each with its identifier and only its frames not stored, from
// the copy of its scene the server kept; a job whose copy is gone and whose
// scene changed or went is reported, not resumed. That copy, in the "scenes"
// folder beside the journal and named after the job, is what every task of
// the job carries, and it goes once the job can use it no more. The engine is
// restarted without a window; the window's part is its offer to resume.
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "app/dialog.h"
#include "common/apppaths.h"
#include "output/outputtree.h"
#include "server/serverengine.h"
#include "support/consolelines.h"
#include "support/enginefixture.h"
#include "support/tasksink.h"
#include "support/testfiles.h"
#include "support/windowwidget.h"

using namespace EngineFixture;

namespace {
// A loopback address on which the task sink listens. sendNext and deliver are given the same one,
// so a task sent lands in the sink and its answer counts as this worker's.
const QString worker = QStringLiteral("127.0.0.9");

// The window's engine keeps its journal in the data folder.
QString windowJournalPath()
{
    // The tests that open a Dialog write here and not in the temporary folder, so init has to
    // clear this place as well.
    return AppPaths::dataFile(QStringLiteral("jobs.journal"));
}

// The hub sends the next waiting task and its worker's picture comes back;
// the frame once it is stored, -1 otherwise.
int renderNext(ServerEngine &engine)
{
    // An empty ID means nothing went out, for instance because the waiting frames failed instead
    // of being sent.
    const QString taskID = sendNext(engine, worker);
    if (taskID.isEmpty() || !deliver(engine, taskID, worker))
        return -1;
    // The frame is looked up through the task's ID after delivery, so the job model must still
    // know a task whose picture has come back.
    const int frame = engine.jobs().frameOfTask(taskID);
    return engine.jobs().job(engine.jobs().jobOfTask(taskID))->frames.value(frame).stored ? frame : -1;
}

// Walks the CPU queue in the order the hub would send it, so a comparison with the result checks
// the order as well as the frames. The argument true selects the CPU tasks; GPU tasks would not
// show up here.
QList<int> waitingFrames(const ServerEngine &engine)
{
    QList<int> frames;
    for (int i = 0; i < engine.queues().waitingCount(true); ++i)
        frames << engine.queues().waitingAt(true, i).startFrame;
    return frames;
}

// A failed QVERIFY in here marks the test as failed but returns only from this helper, so the
// calling test runs on.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // Truncate matters when a scene is saved again with shorter text: without it the tail of the
    // old bytes could stay behind.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The bytes are on disk when the helper returns, because the QFile closes as it goes out of
    // scope.
    file.write(bytes);
}

QByteArray largeScene()
{
    // A varied pattern, not one repeated byte, so that bytes lost or shifted on the way to a copy
    // or a worker show up in the comparison.
    QByteArray bytes(300000, '\0');
    // Byte 1 is 7919 >> 3 = 989, whose low eight bits are 221. The product reaches about 2.38
    // billion at the last index, which fits quint32 but not int, hence the unsigned arithmetic.
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((quint32(i) * 7919u) >> 3);
    return bytes;
}

// Server mode as the user chooses it: the window's engine starts.
void enterServerMode(Dialog &dialog)
{
    // The button must start unchecked: setChecked signals only a change of state.
    windowWidget<QRadioButton>(dialog, "rb_Server")->setChecked(true);
}
} // namespace

// Each test plays one or more server runs over the same journal and scene folder. An engine in an
// inner block is a run that has stopped: its destructor is the shutdown, and the engine made after
// it reads what was left on disk. init empties both journals and both copy folders and starts a
// new sink, so no job or delivery of one test reaches the next.
class TestResume : public QObject
{
    Q_OBJECT

    OutputTree tree;
    // The user's own scene files. They are kept apart from the journal and the copies in "files",
    // so a test can change or delete a scene without touching the server's copy of it.
    QTemporaryDir scenes;
    QTemporaryDir files;
    // Stands in for the worker and records what is sent to it. cleanup destroys it, so the next
    // init can listen on the same port again.
    std::unique_ptr<TaskSink> sink;
    // How many of the sink's deliveries have been asked for so far. It is an index into the
    // current sink, so it goes back to 0 whenever the sink is replaced.
    int taken = 0;

    // Every call names the same folder, which is how a second engine finds the first one's
    // journal.
    ServerSettings settings() const { return quietSettings(files.path()); }
    QString journalPath() const { return settings().journalPath; }
    QString copyOf(const QString &jobID) const { return files.filePath(QStringLiteral("scenes/")) + jobID; }

    // The scene bytes of the worker's next task, once it has come whole; a
    // worker that holds the job's scene gets none.
    QByteArray nextSentScene()
    {
        // The index moves on even if the wait fails. With taken at 0 the call waits for a count
        // above 0 and reads delivery 0; the next call waits for delivery 1. An empty result can
        // therefore mean a timeout or a task sent without its scene.
        const int next = taken++;
        if (!QTest::qWaitFor([&] { return sink->count() > next; }, settleMs))
            return QByteArray();
        return sink->deliveries().at(next).task.blendFile;
    }

private slots:
    void initTestCase()
    {
        // If a check fails here, QtTest runs none of the test functions.
        QVERIFY(scenes.isValid());
        QVERIFY(files.isValid());
        tree.rememberHtdocs();
    }
    void init()
    {
        // An unfinished job left in either journal would be offered by the next engine to start,
        // and would break the counts of resumable jobs.
        for (const QString &journal : {journalPath(), windowJournalPath()}) {
            QFile::remove(journal);
            QFile::remove(journal + QStringLiteral(".damaged"));
        }
        // jobsOfOneSceneEachHaveTheirCopy expects this folder to hold no files at its end, so
        // leftovers of another test must go.
        QDir(files.filePath(QStringLiteral("scenes"))).removeRecursively();
        QDir(AppPaths::dataFile(QStringLiteral("scenes"))).removeRecursively();
        sink = std::make_unique<TaskSink>();
        taken = 0;
        QVERIFY(sink->listen({worker}, ServerSettings().workerTaskPort));
    }
    void cleanup()
    {
        sink.reset();
        tree.removeScenes();
    }
    void cleanupTestCase() { tree.restoreHtdocs(); }

    void resumeAfterRestart_data()
    {
        // The expected outcome follows one rule: the job resumes if the copy is kept or the scene
        // is the same. One good source of the rendered bytes is enough; only rows that have lost
        // both are refused.
        QTest::addColumn<QString>("sceneAfter");
        QTest::addColumn<QString>("copyAfter");
        QTest::addColumn<bool>("cutJournal");
        QTest::addColumn<bool>("resumed");
        QTest::newRow("scene unchanged") << "same" << "kept" << false << true;
        QTest::newRow("journal cut mid-line by a crash") << "same" << "kept" << true << true;
        QTest::newRow("scene saved again since, copy kept") << "changed" << "kept" << false << true;
        QTest::newRow("scene gone, copy kept") << "gone" << "kept" << false << true;
        QTest::newRow("copy gone, scene unchanged") << "same" << "gone" << false << true;
        QTest::newRow("copy damaged, scene unchanged") << "same" << "damaged" << false << true;
        QTest::newRow("copy gone, scene saved again since") << "changed" << "gone" << false << false;
        QTest::newRow("copy damaged, scene saved again since") << "changed" << "damaged" << false << false;
        QTest::newRow("copy and scene gone") << "gone" << "gone" << false << false;
    }

    void resumeAfterRestart()
    {
        QFETCH(QString, sceneAfter);
        QFETCH(QString, copyAfter);
        QFETCH(bool, cutJournal);
        QFETCH(bool, resumed);
        const QString scene = scenes.filePath(tree.scene(QStringLiteral("resume"), QStringLiteral("job")));
        writeFile(scene, "the scene as it was rendered");

        QString jobID;
        QList<int> storedBefore;
        {
            // The block ends the first run with frames 1 and 2 stored and 3 and 4 still to render.
            ServerEngine first(settings());
            first.start();
            jobID = submit(first, job(scene, 1, 4));
            QVERIFY(!jobID.isEmpty());
            storedBefore << renderNext(first) << renderNext(first);
            QCOMPARE(storedBefore, (QList<int>{1, 2}));
        }
        // The line breaks off inside a string, with no closing quote and no newline, as a write
        // cut short would leave it. The complete lines before it must still bring the job back.
        if (cutJournal) {
            QFile journal(journalPath());
            QVERIFY(journal.open(QIODevice::Append));
            journal.write("{\"event\":\"stored\",\"job\":\"");
        }
        // The scene is altered between the two runs, when no engine is there to notice.
        if (sceneAfter == QLatin1String("changed"))
            writeFile(scene, "the scene saved again");
        else if (sceneAfter == QLatin1String("gone"))
            QVERIFY(QFile::remove(scene));
        const QString copy = files.filePath(QStringLiteral("scenes/")) + jobID;
        // The copy has to outlive the engine that made it.
        QVERIFY(QFile::exists(copy));
        // The damaged text has the same 28 bytes in length and differs only in its last letter, so
        // a check of the size alone would not find the damage.
        if (copyAfter == QLatin1String("gone"))
            QVERIFY(QFile::remove(copy));
        else if (copyAfter == QLatin1String("damaged"))
            writeFile(copy, "the scene as it was renderet");

        ServerEngine second(settings());
        // The console and the spy are attached before start(), because the lines and the signal
        // checked next come during that call.
        ConsoleLines lines(second);
        QSignalSpy offered(&second, &ServerEngine::resumableJobsChanged);
        second.start();
        QVERIFY2(lines.all().contains(QStringLiteral("Unfinished jobs of the last run: ") + jobID),
                 qPrintable(lines.text()));
        // Works both ways: the damage must be reported when the journal was cut and must not be
        // reported otherwise.
        QCOMPARE(lines.text().contains(QStringLiteral("is damaged at line")), cutJournal);
        QCOMPARE(offered.size(), 1);
        QCOMPARE(second.resumableJobs().size(), 1);
        QCOMPARE(second.resumableJobs().first().jobID, jobID);
        // Starting only offers the job; it enters the job model on resume().
        QVERIFY(second.jobs().jobIDs().isEmpty());

        second.resume();
        // The second signal announces that the offer is now empty. It comes before resume()
        // returns, while the outcome of the job may be reported later, hence the QTRY checks
        // below.
        QCOMPARE(offered.size(), 2);
        QVERIFY(second.resumableJobs().isEmpty());
        if (!resumed) {
            // The reason speaks of the user's scene even where the copy was damaged: with the
            // scene gone it "is gone", in the other refused rows it "has changed since".
            const QString reason
                = sceneAfter == QLatin1String("gone") ? QStringLiteral("is gone") : QStringLiteral("has changed since");
            QTRY_VERIFY2(lines.all().contains(
                             QStringLiteral("Job %1 not resumed: its scene file %2 %3").arg(jobID, scene, reason)),
                         qPrintable(lines.text()));
            QVERIFY(second.jobs().jobIDs().isEmpty());
            QCOMPARE(second.queues().waitingCount(true), 0);
            // Only the row with a damaged copy really tests this, as in the other refused rows the
            // test removed the copy itself.
            QVERIFY(!QFile::exists(copy));
            return;
        }
        // Four frames less the two stored in the first run leave two.
        QTRY_VERIFY(lines.all().contains(QStringLiteral("Job %1 resumed: 2 of 4 frames to render").arg(jobID)));
        QCOMPARE(second.jobs().jobIDs(), QStringList{jobID});
        const JobModel::Job *job = second.jobs().job(jobID);
        // The stored state comes back from the journal, with nothing rendered again.
        for (int frame : storedBefore)
            QVERIFY(job->frames.value(frame).stored);
        QCOMPARE(waitingFrames(second), (QList<int>{3, 4}));
        // Where the scene changed or went, these bytes can only come from the copy; where the copy
        // is gone or damaged, they come from the unchanged scene.
        QCOMPARE(TestFiles::bytes(job->sceneFile), QByteArray("the scene as it was rendered"));

        QCOMPARE(renderNext(second), 3);
        QCOMPARE(renderNext(second), 4);
        QVERIFY(lines.all().contains(QStringLiteral("project ") + jobID + QStringLiteral(" finished successfuly")));
        // Every frame where the first run put its frames, once.
        for (int frame = 1; frame <= 4; ++frame)
            QVERIFY(QFile::exists(OutputTree::appDir() + QLatin1Char('/') + job->sceneName
                                  + QStringLiteral("/render2d/render%1.jpg").arg(frame)));

        // A finished job is not offered again.
        ServerEngine third(settings());
        // The third engine starts while the second still exists, so the end of the job must be in
        // the journal already and cannot wait for a shutdown.
        ConsoleLines thirdLines(third);
        third.start();
        QVERIFY(!thirdLines.text().contains(QStringLiteral("Unfinished jobs of the last run")));
        QVERIFY(third.resumableJobs().isEmpty());
    }

    void copyLastsAsLongAsTheJobNeedsIt_data()
    {
        // keptWhileRunning is checked with the engine still alive, keptAfterRestart once it is
        // destroyed and again after the next start. The failed job is the one row where the two
        // differ.
        QTest::addColumn<QString>("end");
        QTest::addColumn<bool>("keptWhileRunning");
        QTest::addColumn<bool>("keptAfterRestart");
        QTest::newRow("every frame stored") << "stored" << false << false;
        QTest::newRow("cancelled") << "cancelled" << false << false;
        // Its failed frames may still be retried, until the server stops.
        QTest::newRow("a frame failed") << "failed" << true << false;
        QTest::newRow("server closed mid-job") << "closed" << true << true;
    }

    void copyLastsAsLongAsTheJobNeedsIt()
    {
        QFETCH(QString, end);
        QFETCH(bool, keptWhileRunning);
        QFETCH(bool, keptAfterRestart);
        const QString scene = scenes.filePath(tree.scene(QStringLiteral("copy"), end));
        const QByteArray rendered = largeScene();
        writeFile(scene, rendered);

        QString jobID;
        {
            ServerEngine engine(settings());
            engine.start();
            jobID = submit(engine, job(scene, 1, 2));
            QVERIFY(!jobID.isEmpty());
            // submit() must have made the copy by the time it returns, since the scene is
            // overwritten right after. From then on the rendered bytes exist only in the copy.
            QVERIFY(TestFiles::bytes(copyOf(jobID)) == rendered);
            writeFile(scene, "saved again after Render");

            const QString first = sendNext(engine, worker);
            QVERIFY(!first.isEmpty());
            QVERIFY(nextSentScene() == rendered);
            if (end == QLatin1String("stored")) {
                QVERIFY(deliver(engine, first, worker));
                QVERIFY(deliver(engine, sendNext(engine, worker), worker));
            } else if (end == QLatin1String("cancelled")) {
                QVERIFY(engine.cancel(jobID));
            } else if (end == QLatin1String("failed")) {
                // Frame 1 is stored, so each sendNext in the loop brings frame 2 again. The last
                // argument, false, delivers a failed attempt, and the job ends when the limit is
                // reached.
                QVERIFY(deliver(engine, first, worker));
                for (int attempt = 0; attempt < JobModel::failedAttemptsLimit; ++attempt)
                    QVERIFY(deliver(engine, sendNext(engine, worker), worker, false));
                QVERIFY(engine.jobs().job(jobID)->ended());
            }
            QCOMPARE(engine.jobs().job(jobID)->ended(), end != QLatin1String("closed"));
            QCOMPARE(QFile::exists(copyOf(jobID)), keptWhileRunning);
        }
        // The engine has been destroyed in between, and that alone removes the failed job's copy.
        QCOMPARE(QFile::exists(copyOf(jobID)), keptAfterRestart);

        ServerEngine next(settings());
        ConsoleLines lines(next);
        next.start();
        // The start must not clear away the copy of a job it is about to offer.
        QCOMPARE(QFile::exists(copyOf(jobID)), keptAfterRestart);
        QCOMPARE(next.resumableJobs().size(), keptAfterRestart ? 1 : 0);
        if (!keptAfterRestart)
            return;

        // The user's file has changed since, its copy has not.
        next.resume();
        // Frame 1 was sent before the shutdown but never delivered, so both frames are still to
        // render.
        QTRY_VERIFY2(lines.all().contains(QStringLiteral("Job %1 resumed: 2 of 2 frames to render").arg(jobID)),
                     qPrintable(lines.text()));
        for (int frame = 1; frame <= 2; ++frame) {
            const QString taskID = sendNext(next, worker);
            QVERIFY(!taskID.isEmpty());
            const QByteArray sent = nextSentScene();
            // The first task must carry the whole scene. The second may come without it, as the
            // worker holds it by then.
            QVERIFY(sent == rendered || (frame > 1 && sent.isEmpty()));
            QVERIFY(deliver(next, taskID, worker));
        }
        QVERIFY(next.jobs().job(jobID)->ended());
        // Once the last frame is stored the copy goes at once, with the engine still running.
        QVERIFY(!QFile::exists(copyOf(jobID)));
    }

    // Many jobs of one scene: each has a copy of its own while it runs, and
    // none is left once they have ended.
    void jobsOfOneSceneEachHaveTheirCopy()
    {
        const QString scene = scenes.filePath(tree.scene(QStringLiteral("copy"), QStringLiteral("many")));
        const QByteArray rendered = largeScene();
        writeFile(scene, rendered);
        ServerEngine engine(settings());
        engine.start();
        QStringList jobIDs;
        for (int i = 0; i < 5; ++i) {
            // A job is named by the millisecond of its submission.
            const qint64 lastMs = QDateTime::currentMSecsSinceEpoch();
            // Two submissions within one millisecond would get the same ID and share one copy, so
            // each waits until the clock has moved on.
            QTRY_VERIFY(QDateTime::currentMSecsSinceEpoch() > lastMs);
            const QString jobID = submit(engine, job(scene, 1, 1));
            QVERIFY(!jobID.isEmpty());
            jobIDs << jobID;
        }
        // All five copies are read before any job ends, so they must exist side by side.
        for (const QString &jobID : jobIDs)
            QVERIFY(TestFiles::bytes(copyOf(jobID)) == rendered);
        // One frame per job, so five deliveries end all five jobs.
        for (int i = 0; i < jobIDs.size(); ++i)
            QVERIFY(deliver(engine, sendNext(engine, worker), worker));
        for (const QString &jobID : jobIDs)
            QVERIFY(engine.jobs().job(jobID)->ended());
        QCOMPARE(QDir(files.filePath(QStringLiteral("scenes"))).entryList(QDir::Files), QStringList());
    }
    // A copy lost while its job runs cannot be sent: the job's waiting
    // frames fail with the reason, and the job ends.
    void lostCopyFailsTheWaitingFrames()
    {
        const QString scene = scenes.filePath(tree.scene(QStringLiteral("copy"), QStringLiteral("lost")));
        writeFile(scene, "a scene whose copy goes");
        ServerEngine engine(settings());
        ConsoleLines lines(engine);
        engine.start();
        const QString jobID = submit(engine, job(scene, 1, 2));
        QVERIFY(!jobID.isEmpty());
        // The user's scene is still there and unchanged, yet a running job does not fall back on
        // it as a resumed one does.
        QVERIFY(QFile::remove(copyOf(jobID)));

        // One attempt to send is enough to fail both waiting frames, not just the one that was
        // next.
        QVERIFY(sendNext(engine, worker).isEmpty());
        const JobModel::Job *lost = engine.jobs().job(jobID);
        QVERIFY(lost->ended());
        QCOMPARE(lost->failedFrames(), (QList<int>{1, 2}));
        QVERIFY2(lost->frames.value(1).failureReasons.join(QString()).contains(QStringLiteral("is gone or damaged")),
                 qPrintable(lost->frames.value(1).failureReasons.join(QStringLiteral("; "))));
        QVERIFY2(lines.text().contains(QStringLiteral("2 waiting frames failed")), qPrintable(lines.text()));
        QCOMPARE(engine.queues().waitingCount(true), 0);
        // The worker must not receive a task without its scene.
        QCOMPARE(sink->count(), 0);
    }

    // The window offers the unfinished jobs its engine found when Server mode
    // starts, and its button resumes them; with nothing to resume there is
    // no offer.
    void windowOffersTheUnfinishedJobs()
    {
        {
            // This window is closed at the end of the block, before another engine writes to the
            // journal it used.
            Dialog fresh;
            enterServerMode(fresh);
            // isHidden, not isVisible: the dialog is never shown, so isVisible would be false
            // whether or not the button is offered.
            QVERIFY(windowWidget<QPushButton>(fresh, "btn_resumeJobs")->isHidden());
            QVERIFY(windowWidget<QLabel>(fresh, "lbl_resume")->text().isEmpty());
            QVERIFY(!serverConsoleText(fresh).contains(QStringLiteral("Unfinished jobs of the last run")));
        }

        const QString scene = scenes.filePath(tree.scene(QStringLiteral("resume"), QStringLiteral("offer")));
        writeFile(scene, "the scene the window resumes");
        QString jobID;
        {
            ServerSettings likeTheWindow = settings();
            // Without a path of its own this engine uses the window's journal; with the one from
            // settings() the dialog would find no job.
            likeTheWindow.journalPath.clear();
            ServerEngine first(likeTheWindow);
            first.start();
            jobID = submit(first, job(scene, 1, 2));
            QVERIFY(!jobID.isEmpty());
        }

        Dialog dialog;
        enterServerMode(dialog);
        auto *resumeButton = windowWidget<QPushButton>(dialog, "btn_resumeJobs");
        QVERIFY2(serverConsoleText(dialog).contains(QStringLiteral("Unfinished jobs of the last run: ") + jobID),
                 qPrintable(serverConsoleText(dialog)));
        QVERIFY(!resumeButton->isHidden());
        QCOMPARE(windowWidget<QLabel>(dialog, "lbl_resume")->text(),
                 QStringLiteral("1 unfinished jobs of the last run"));
        // As without a window, the job is only offered until the user agrees.
        QVERIFY(dialog.server().jobs().jobIDs().isEmpty());

        // click() runs its slots before it returns, so the button is hidden at once, while the
        // console line may take a moment.
        resumeButton->click();
        QVERIFY(resumeButton->isHidden());
        QTRY_VERIFY(serverConsoleText(dialog).contains(QStringLiteral("Job %1 resumed: 2 of 2 frames to render").arg(jobID)));
        QCOMPARE(dialog.server().jobs().jobIDs(), QStringList{jobID});
    }
};

// The Dialog needs a full application object, which this macro creates. The moc file is included
// because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestResume)
#include "tst_resume.moc"
