// The jobs and workers views of Server mode, their actions, and the farm
// snapshot the status page serves.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QtTest>

#include "app/dialog.h"
#include "app/farmstatus.h"
#include "output/outputtree.h"
#include "support/jobfixture.h"
#include "records/result.h"
#include "ui_dialog.h"

class DialogTestAccess
{
public:
    static Ui::Dialog *ui(Dialog &d) { return d.ui; }
    static TaskHandler &taskHandler(Dialog &d) { return d.taskHandler; }
    static JobModel &jobModel(Dialog &d) { return d.jobModel; }
    static WorkerRoster &roster(Dialog &d) { return d.workerRoster; }
    static void refresh(Dialog &d) { d.refreshFarmViews(); }
    static void receive(Dialog &d, Result &result, const QString &worker)
    {
        d.checkResultFrom(result, QHostAddress(worker));
    }
};
using A = DialogTestAccess;

namespace {
const QString w1 = QStringLiteral("10.0.0.5");
const QString w2 = QStringLiteral("10.0.0.6");
const QString w3 = QStringLiteral("10.0.0.7");

void submit(Dialog &dialog, const QString &jobID, int startFrame, int endFrame)
{
    JobFixture::addJob(A::jobModel(dialog), jobID, startFrame, endFrame);
    const JobModel::Job *job = A::jobModel(dialog).job(jobID);
    int unfinished = 0;
    for (const QString &id : A::jobModel(dialog).jobIDs())
        unfinished += A::jobModel(dialog).job(id)->ended() ? 0 : 1;
    for (int frame = startFrame; frame <= endFrame; ++frame)
        A::taskHandler(dialog).addTask(unfinished, 0, frame, job->frameCount(), QStringLiteral("BLENDER"), true, false,
                                       job->settings.scenePath, jobID);
}

QString sendNext(Dialog &dialog, const QString &worker)
{
    TaskHandler &queues = A::taskHandler(dialog);
    const TaskHandler::taskStc task = queues.getCpuFirst();
    queues.popCpuQueue();
    return JobFixture::sendFrame(A::jobModel(dialog), task.jobID, task.startFrame, worker, 0);
}

void deliver(Dialog &dialog, const QString &taskID, const QString &worker, bool withPicture = true)
{
    Result result;
    result.jobID = A::jobModel(dialog).jobOfTask(taskID);
    result.taskID = taskID;
    if (withPicture) {
        result.image = QImage(16, 9, QImage::Format_RGB32);
        result.image.fill(Qt::gray);
    }
    A::receive(dialog, result, worker);
    QTRY_VERIFY(!A::jobModel(dialog).job(result.jobID)->frames.value(A::jobModel(dialog).frameOfTask(taskID)).storing);
}

QStringList column(QTableWidget *table, int col)
{
    QStringList texts;
    for (int row = 0; row < table->rowCount(); ++row)
        texts << table->item(row, col)->text();
    return texts;
}

void select(Dialog &dialog, const QString &jobID)
{
    QTableWidget *jobs = A::ui(dialog)->tbl_jobs;
    for (int row = 0; row < jobs->rowCount(); ++row) {
        if (jobs->item(row, 0)->text() == jobID)
            jobs->selectRow(row);
    }
}

QString console(Dialog &dialog)
{
    return A::ui(dialog)->txtConsole->toPlainText();
}
} // namespace

class TestJobsView : public QObject
{
    Q_OBJECT

    OutputTree tree;

    QString job(const QString &stamp, const QString &tag)
    {
        return stamp + tree.scene(QStringLiteral("view"), tag);
    }

private slots:
    void initTestCase() { tree.rememberHtdocs(); }
    void cleanup() { tree.removeScenes(); }
    void cleanupTestCase() { tree.restoreHtdocs(); }

    // Two jobs: the running one is cancelled, its waiting tasks leave the
    // queue, its late result is dropped, its stored frame stays; the other
    // carries on.
    void cancelRunningJob()
    {
        Dialog dialog;
        const QString first = job(QStringLiteral("1700000000001"), QStringLiteral("first"));
        const QString second = job(QStringLiteral("1700000000002"), QStringLiteral("second"));
        submit(dialog, first, 1, 4);
        submit(dialog, second, 1, 2);
        deliver(dialog, sendNext(dialog, w1), w1);
        const QString outstanding = sendNext(dialog, w2);

        A::refresh(dialog);
        Ui::Dialog *ui = A::ui(dialog);
        QCOMPARE(column(ui->tbl_jobs, 0), (QStringList{first, second}));
        QCOMPARE(column(ui->tbl_jobs, 4), (QStringList{QStringLiteral("rendering"), QStringLiteral("waiting")}));
        QCOMPARE(column(ui->tbl_jobs, 3).first(), QStringLiteral("1 of 4 stored, 1 out"));
        QVERIFY(!ui->btn_cancelJob->isEnabled());
        select(dialog, first);
        QVERIFY(ui->btn_cancelJob->isEnabled());

        ui->btn_cancelJob->click();
        QVERIFY(console(dialog).contains(
            QStringLiteral("project %1 cancelled: 2 waiting tasks removed, 1 results still out will be dropped").arg(first)));
        QCOMPARE(A::taskHandler(dialog).getJobCount(), 1);
        QVERIFY(!A::taskHandler(dialog).cpuQueueIsEmpty());
        QCOMPARE(A::taskHandler(dialog).getCpuFirst().jobID, second);
        QCOMPARE(column(ui->tbl_jobs, 4).first(), QStringLiteral("cancelled"));
        QVERIFY(!ui->btn_cancelJob->isEnabled());

        deliver(dialog, outstanding, w2);
        QVERIFY(console(dialog).contains(QStringLiteral("Result of a cancelled job dropped, TaskID: ") + outstanding));
        const JobModel::Job *cancelled = A::jobModel(dialog).job(first);
        QCOMPARE(cancelled->count(JobModel::FrameState::Stored), 1);
        QVERIFY(QFile::exists(OutputTree::appDir() + QLatin1Char('/') + cancelled->sceneName
                              + QStringLiteral("/render2d/render1.jpg")));

        deliver(dialog, sendNext(dialog, w1), w1);
        deliver(dialog, sendNext(dialog, w1), w1);
        QVERIFY(console(dialog).contains(QStringLiteral("project ") + second + QStringLiteral(" finished successfuly")));
        QVERIFY(!console(dialog).contains(QStringLiteral("project ") + first + QStringLiteral(" finished")));
    }

    // A frame that failed three times is queued again by "Retry failed
    // frames"; the ended job runs again and ends with the frame stored.
    void retryFailedFrames()
    {
        Dialog dialog;
        const QString jobID = job(QStringLiteral("1700000000003"), QStringLiteral("retry"));
        A::roster(dialog).noteFreeAnswer(w1, false, QDateTime::currentMSecsSinceEpoch());
        submit(dialog, jobID, 7, 7);
        for (int attempt = 0; attempt < 3; ++attempt)
            deliver(dialog, sendNext(dialog, w1), w1, false);
        QVERIFY(A::jobModel(dialog).job(jobID)->ended());
        QCOMPARE(A::taskHandler(dialog).getJobCount(), 0);

        A::refresh(dialog);
        Ui::Dialog *ui = A::ui(dialog);
        QCOMPARE(column(ui->tbl_jobs, 4), QStringList{QStringLiteral("failed")});
        QCOMPARE(column(ui->tbl_jobs, 5), QStringList{QStringLiteral("7")});
        select(dialog, jobID);
        QVERIFY(ui->btn_retryFailed->isEnabled());
        ui->btn_retryFailed->click();
        QVERIFY(console(dialog).contains(QStringLiteral("project %1: failed frames queued again: 7").arg(jobID)));
        QCOMPARE(A::taskHandler(dialog).getJobCount(), 1);
        QCOMPARE(A::taskHandler(dialog).getCpuFirst().startFrame, 7);
        QCOMPARE(column(ui->tbl_jobs, 4), QStringList{QStringLiteral("rendering")});
        QCOMPARE(column(ui->tbl_jobs, 5), QStringList{QString()});

        // The worker was barred after three failures in a row; another takes it.
        deliver(dialog, sendNext(dialog, w2), w2);
        QVERIFY(console(dialog).contains(QStringLiteral("project ") + jobID + QStringLiteral(" finished successfuly")));
    }

    // Two jobs and three workers, as the status page's scripts read them.
    void farmSnapshot()
    {
        Dialog dialog;
        const QString running = QStringLiteral("1700000000010<img src=x onerror=alert(1)>.blend");
        const QString queued = QStringLiteral("1700000000020park.blend");
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        WorkerRoster &roster = A::roster(dialog);
        roster.noteFreeAnswer(w1, false, now);
        roster.noteFreeAnswer(w2, true, now);
        roster.noteBusyAnswer(w3, now);
        submit(dialog, running, 1, 3);
        submit(dialog, queued, 5, 6);
        deliver(dialog, sendNext(dialog, w1), w1);
        sendNext(dialog, w3);

        const QJsonObject farm =
            QJsonDocument::fromJson(FarmStatus::json(A::jobModel(dialog), roster, QStringLiteral("images/thumb.jpg"), now))
                .object();
        QCOMPARE(farm.value(QStringLiteral("thumbnail")).toString(), QStringLiteral("images/thumb.jpg"));
        const QJsonArray jobs = farm.value(QStringLiteral("jobs")).toArray();
        QCOMPARE(jobs.size(), 2);
        const QJsonObject first = jobs.at(0).toObject();
        QCOMPARE(first.value(QStringLiteral("id")).toString(), running);
        QCOMPARE(first.value(QStringLiteral("scene")).toString(), QStringLiteral("<img src=x onerror=alert(1)>.blend"));
        QCOMPARE(first.value(QStringLiteral("state")).toString(), QStringLiteral("rendering"));
        QCOMPARE(first.value(QStringLiteral("total")).toInt(), 3);
        QCOMPARE(first.value(QStringLiteral("stored")).toInt(), 1);
        QCOMPARE(first.value(QStringLiteral("out")).toInt(), 1);
        QCOMPARE(first.value(QStringLiteral("waiting")).toInt(), 1);
        QCOMPARE(first.value(QStringLiteral("kind")).toString(), QStringLiteral("CPU"));
        QVERIFY(first.value(QStringLiteral("etaSeconds")).isDouble());
        const QJsonArray frames = first.value(QStringLiteral("frames")).toArray();
        QStringList states;
        for (const QJsonValue &frame : frames)
            states << frame.toObject().value(QStringLiteral("state")).toString();
        QCOMPARE(states, (QStringList{QStringLiteral("stored"), QStringLiteral("out"), QStringLiteral("waiting")}));
        QCOMPARE(frames.at(1).toObject().value(QStringLiteral("worker")).toString(), w3);
        QCOMPARE(jobs.at(1).toObject().value(QStringLiteral("state")).toString(), QStringLiteral("waiting"));
        QVERIFY(jobs.at(1).toObject().value(QStringLiteral("etaSeconds")).isNull());

        const QJsonArray workers = farm.value(QStringLiteral("workers")).toArray();
        QCOMPARE(workers.size(), 3);
        QStringList summary;
        for (const QJsonValue &value : workers) {
            const QJsonObject worker = value.toObject();
            summary << worker.value(QStringLiteral("address")).toString() + QLatin1Char(' ')
                           + worker.value(QStringLiteral("kind")).toString() + QLatin1Char(' ')
                           + worker.value(QStringLiteral("state")).toString() + QLatin1Char(' ')
                           + QString::number(worker.value(QStringLiteral("stored")).toInt());
        }
        QCOMPARE(summary, (QStringList{w1 + QStringLiteral(" CPU free 1"), w2 + QStringLiteral(" GPU free 0"),
                                       w3 + QStringLiteral(" CPU busy 0")}));

        // The window publishes the same snapshot for the page.
        QSignalSpy published(&dialog, &Dialog::setFarmStatus);
        A::refresh(dialog);
        QCOMPARE(published.size(), 1);
        const QJsonObject sent = QJsonDocument::fromJson(published.first().first().toByteArray()).object();
        QCOMPARE(sent.value(QStringLiteral("jobs")).toArray().size(), 2);
        QCOMPARE(A::ui(dialog)->tbl_workers->rowCount(), 3);
        QCOMPARE(column(A::ui(dialog)->tbl_workers, 0), (QStringList{w1, w2, w3}));
    }
};

QTEST_MAIN(TestJobsView)
#include "tst_jobsview.moc"
