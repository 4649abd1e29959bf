// Every job ends: slow frames are stored once, frames that cannot render
// fail after a few attempts, broken workers are barred, lost workers' frames
// go to others. The window is driven through its hub tick and the results it
// takes from the receiver; no worker is needed.
#include <QFile>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QtTest>

#include "app/dialog.h"
#include "output/outputtree.h"
#include "support/jobfixture.h"
#include "records/result.h"
#include "support/testfiles.h"
#include "ui_dialog.h"

class DialogTestAccess
{
public:
    static Ui::Dialog *ui(Dialog &d) { return d.ui; }
    static TaskHandler &taskHandler(Dialog &d) { return d.taskHandler; }
    static QQueue<RenderNode::Node> &cpuList(Dialog &d) { return d.cpuList; }
    static JobModel &jobModel(Dialog &d) { return d.jobModel; }
    static WorkerRoster &roster(Dialog &d) { return d.workerRoster; }
    static int tasksOut(Dialog &d) { return d.tasksOut(); }
    static int &maxRenderTime(Dialog &d) { return d.maxRenderTime; }
    static void tick(Dialog &d) { d.theJobHub(); }
    static void receive(Dialog &d, Result &result, const QString &worker)
    {
        d.checkResultFrom(result, QHostAddress(worker));
    }
};
using A = DialogTestAccess;

namespace {
const QString w1 = QStringLiteral("127.0.0.21");
const QString w2 = QStringLiteral("127.0.0.22");
const QString w3 = QStringLiteral("127.0.0.23");

QString console(Dialog &dialog)
{
    return A::ui(dialog)->txtConsole->toPlainText();
}

QImage picture()
{
    QImage image(32, 18, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    return image;
}

// The result of a task as its worker sends it back; without a picture when
// Blender failed there.
void deliver(Dialog &dialog, const QString &taskID, const QString &worker, bool withPicture = true)
{
    Result result;
    result.jobID = A::jobModel(dialog).jobOfTask(taskID);
    result.taskID = taskID;
    if (withPicture)
        result.image = picture();
    A::receive(dialog, result, worker);
    const JobModel::Job *job = A::jobModel(dialog).job(result.jobID);
    QTRY_VERIFY(!job->frames.value(A::jobModel(dialog).frameOfTask(taskID)).storing);
}


// The hub sends the task at the head of the queue to the worker.
QString sendNext(Dialog &dialog, const QString &jobID, const QString &worker, qint64 sentAgoMs = 0)
{
    TaskHandler &queues = A::taskHandler(dialog);
    if (queues.cpuQueueIsEmpty())
        return QString();
    const int frame = queues.getCpuFirst().startFrame;
    queues.popCpuQueue();
    return JobFixture::sendFrame(A::jobModel(dialog), jobID, frame, worker, sentAgoMs);
}

// The job as "Render" leaves it: in the model and its frames in the queue.
void submit(Dialog &dialog, const QString &jobID, int startFrame, int endFrame, bool video = false)
{
    JobFixture::addJob(A::jobModel(dialog), jobID, startFrame, endFrame, true, false, video);
    const JobModel::Job *job = A::jobModel(dialog).job(jobID);
    for (int frame = startFrame; frame <= endFrame; ++frame)
        A::taskHandler(dialog).addTask(1, 0, frame, job->frameCount(), QStringLiteral("BLENDER"), true, false,
                                       job->settings.scenePath, jobID);
}

void answerFree(Dialog &dialog, const QStringList &workers)
{
    for (const QString &worker : workers)
        A::roster(dialog).noteFreeAnswer(worker, false, QDateTime::currentMSecsSinceEpoch());
}
} // namespace

class TestJobEnds : public QObject
{
    Q_OBJECT

    OutputTree tree;

    QString job(const QString &tag) { return QStringLiteral("1700000000000") + tree.scene(QStringLiteral("ends"), tag); }

private slots:
    void initTestCase() { tree.rememberHtdocs(); }
    void init() { QFile::remove(QStringLiteral("assets/out.txt")); }
    void cleanup() { tree.removeScenes(); }
    void cleanupTestCase() { tree.restoreHtdocs(); }

    // The frame outlives twice the longest render time: a second worker gets
    // it, the first still delivers first. The frame is stored once, the later
    // result dropped, the job ends once.
    void slowFrameIsStoredOnce()
    {
        Dialog dialog;
        const QString jobID = job(QStringLiteral("slow"));
        submit(dialog, jobID, 1, 1);
        A::maxRenderTime(dialog) = 1000;
        const QString first = sendNext(dialog, jobID, w1, 5000);

        A::tick(dialog);
        QVERIFY(console(dialog).contains(QStringLiteral("job successfully requeued! ")));
        const QString second = sendNext(dialog, jobID, w2);
        QVERIFY(!second.isEmpty());
        QCOMPARE(A::tasksOut(dialog), 2);
        // The extra attempt is late too, yet the frame gets no third worker.
        A::maxRenderTime(dialog) = 1;
        QTest::qWait(10);
        A::tick(dialog);
        QVERIFY2(A::taskHandler(dialog).cpuQueueIsEmpty(), qPrintable(console(dialog)));

        deliver(dialog, first, w1);
        deliver(dialog, second, w2);

        const QString lines = console(dialog);
        QCOMPARE(lines.count(QStringLiteral("project ") + jobID + QStringLiteral(" finished successfuly")), 1);
        QVERIFY(lines.contains(QStringLiteral("Result dropped, its frame is already stored or failed, TaskID: ") + second));
        QCOMPARE(TestFiles::serverLog().count(QStringLiteral("Saving file with TaskID: ")), 1);
        QCOMPARE(A::jobModel(dialog).job(jobID)->frames.value(1).storedTask, first);
        QCOMPARE(A::tasksOut(dialog), 0);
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
        Dialog dialog;
        answerFree(dialog, workers);
        const QString jobID = job(QStringLiteral("no-camera"));
        submit(dialog, jobID, 4, 4, video);
        QString taskID = sendNext(dialog, jobID, workers.first());
        for (int attempt = 1; attempt <= 3; ++attempt) {
            deliver(dialog, taskID, workers.value(attempt - 1, workers.first()), false);
            if (attempt < 3)
                taskID = sendNext(dialog, jobID, workers.value(attempt, workers.first()));
            QVERIFY2(attempt == 3 || !taskID.isEmpty(), "the frame was not queued again");
        }

        const JobModel::Job *state = A::jobModel(dialog).job(jobID);
        QCOMPARE(state->frames.value(4).state(), JobModel::FrameState::Failed);
        QVERIFY(A::taskHandler(dialog).cpuQueueIsEmpty());
        QVERIFY(state->ended());
        const QString lines = console(dialog);
        QVERIFY2(lines.contains(QStringLiteral("Frame 4 of job %1 failed after 3 attempts: ").arg(jobID)),
                 qPrintable(lines));
        QVERIFY(lines.contains(QStringLiteral("project %1 finished, 1 of 1 frames failed: 4").arg(jobID)));
        QVERIFY(!lines.contains(QStringLiteral("finished successfuly")));
        QCOMPARE(lines.contains(QStringLiteral("No video for project ") + jobID), video);
        QVERIFY(!lines.contains(QStringLiteral("project rendering Video")));
        QTRY_VERIFY(TestFiles::serverLog().contains(QStringLiteral("Frame 4 of job %1 failed after 3 attempts").arg(jobID)));
        QVERIFY(TestFiles::serverLog().contains(QStringLiteral("project %1 finished, 1 of 1 frames failed: 4").arg(jobID)));
        QCOMPARE(A::taskHandler(dialog).getJobCount(), 0);
    }

    // A worker whose Blender fails every run is barred from the job after
    // three failures in a row; its frames go to the good worker. Once every
    // worker is barred, the waiting frames fail and the job ends.
    void brokenWorkersAreBarred()
    {
        Dialog dialog;
        answerFree(dialog, {w1, w2});
        const QString jobID = job(QStringLiteral("broken"));
        submit(dialog, jobID, 1, 5);
        for (int failure = 1; failure <= 3; ++failure)
            deliver(dialog, sendNext(dialog, jobID, w1), w1, false);
        const QString barredLine = QStringLiteral("Worker %1 failed 3 tasks of job %2 in a row: it gets no more of them");
        QVERIFY(console(dialog).contains(barredLine.arg(w1, jobID)));
        QVERIFY(A::roster(dialog).isBarred(w1, jobID));

        // Both listed: the barred worker is passed over.
        RenderNode::Node node;
        node.online = true;
        node.icon = 1;
        node.ip = w1;
        A::cpuList(dialog) << node;
        node.ip = w2;
        A::cpuList(dialog) << node;
        A::tick(dialog);
        QTRY_VERIFY(TestFiles::serverLog().contains(QStringLiteral("sent to: ") + w2));
        QVERIFY(!TestFiles::serverLog().contains(QStringLiteral("sent to: ") + w1));
        QCOMPARE(A::cpuList(dialog).size(), 1);

        // The other worker turns out broken too: once every worker is barred,
        // the frames still waiting fail.
        QTRY_COMPARE(A::tasksOut(dialog), 0);
        for (int failure = 1; failure <= 3; ++failure)
            deliver(dialog, sendNext(dialog, jobID, w2), w2, false);
        QVERIFY(A::roster(dialog).isBarred(w2, jobID));
        A::cpuList(dialog).clear();
        A::tick(dialog);
        const QString lines = console(dialog);
        QVERIFY2(lines.contains(QStringLiteral("Job %1: every worker is barred from it").arg(jobID)), qPrintable(lines));
        QVERIFY(A::jobModel(dialog).job(jobID)->ended());
        QVERIFY(lines.contains(QStringLiteral("project %1 finished, ").arg(jobID)));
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
        Dialog dialog;
        answerFree(dialog, {w1, w2});
        const QString first = job(QStringLiteral("first"));
        submit(dialog, first, 1, 2);
        // w2 renders frame 1, so the first job still has a worker to wait for.
        QVERIFY(!sendNext(dialog, first, w2).isEmpty());
        // Frame 2 fails on w1 and is back at the head of the queue.
        const int failures = barred ? 3 : 1;
        for (int failure = 0; failure < failures; ++failure)
            deliver(dialog, sendNext(dialog, first, w1), w1, false);
        QCOMPARE(A::roster(dialog).isBarred(w1, first), barred);
        QCOMPARE(A::taskHandler(dialog).getCpuFirst().startFrame, 2);
        const QString second = job(QStringLiteral("second"));
        submit(dialog, second, 7, 7);

        RenderNode::Node node;
        node.online = true;
        node.icon = 1;
        node.ip = w1;
        A::cpuList(dialog) << node;
        A::tick(dialog);
        // What went out is the next task w1 may take; the head stays first.
        const QRegularExpression frameSevenToW1(QStringLiteral("Task with taskId: \\d+#7#.* sent to: ")
                                                + QRegularExpression::escape(w1));
        QTRY_VERIFY(TestFiles::serverLog().contains(frameSevenToW1));
        QVERIFY(A::cpuList(dialog).isEmpty());
        QCOMPARE(A::taskHandler(dialog).getCpuFirst().startFrame, 2);
    }

    // A worker that died before any frame was stored: once it has been silent
    // long enough its task is lost, and the frame waits again for others.
    // Before any render time exists, nothing else would ever send it again.
    void silentWorkersTaskGoesToOthers()
    {
        Dialog dialog;
        const QString jobID = job(QStringLiteral("lost"));
        submit(dialog, jobID, 1, 1);
        const qint64 longAgo = QDateTime::currentMSecsSinceEpoch() - 120000;
        A::roster(dialog).noteFreeAnswer(w1, false, longAgo);
        const QString taskID = sendNext(dialog, jobID, w1, 110000);
        A::roster(dialog).sendStarted(w1, jobID, 1, longAgo);
        A::roster(dialog).sendEnded(w1, true, true, QString(), QString(), false, longAgo);
        QCOMPARE(A::maxRenderTime(dialog), 0);

        A::tick(dialog);

        QVERIFY(console(dialog).contains(QStringLiteral("Task %1 lost with worker %2").arg(taskID, w1)));
        QCOMPARE(A::roster(dialog).worker(w1)->state, WorkerRoster::State::Offline);
        QCOMPARE(A::tasksOut(dialog), 0);
        QVERIFY(!A::taskHandler(dialog).cpuQueueIsEmpty());
        QCOMPARE(A::taskHandler(dialog).getCpuFirst().startFrame, 1);
        // A lost worker is not the frame's fault.
        QVERIFY(A::jobModel(dialog).job(jobID)->frames.value(1).failureReasons.isEmpty());

        // Should the dead worker's result still come, it is taken.
        deliver(dialog, taskID, w1);
        QVERIFY(A::jobModel(dialog).job(jobID)->ended());
    }
};

QTEST_MAIN(TestJobEnds)
#include "tst_jobends.moc"
