// The jobs and workers views of Server mode, their actions, and the farm
// snapshot the status page serves.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include "app/dialog.h"
#include "common/farmports.h"
#include "server/farmstatus.h"
#include "output/outputtree.h"
#include "records/result.h"
#include "support/enginejobs.h"
#include "support/standinworkers.h"
#include "support/windowwidget.h"

namespace {
// Loopback addresses: the tasks the window's server sends them stay on this
// machine.
const QString w1 = QStringLiteral("127.0.0.5");
const QString w2 = QStringLiteral("127.0.0.6");
const QString w3 = QStringLiteral("127.0.0.7");
// Far longer than the views take to follow the jobs.
const int viewWaitMs = 10000;

// The worker's result as it comes off the result port.
void deliver(Dialog &dialog, const QString &taskID, const QString &worker, bool withPicture = true)
{
    // The job is looked up from the task, so callers pass only a task ID. The task must belong to
    // a job the model holds, since the job is dereferenced below; a cancelled job still counts, as
    // cancelRunningJob delivers to one.
    const JobModel &jobs = dialog.server().jobs();
    Result result;
    result.jobID = jobs.jobOfTask(taskID);
    result.taskID = taskID;
    // Without a picture the image stays null, which the server counts as a failed attempt;
    // retryFailedFrames ends a job with three of these.
    if (withPicture) {
        result.image = QImage(16, 9, QImage::Format_RGB32);
        // A new QImage of a given size holds uninitialised pixels, so it is filled before use.
        result.image.fill(Qt::gray);
    }
    dialog.server().takeResult(result, QHostAddress(worker));
    // Storing goes on after takeResult returns, so this runs the event loop until the frame is no
    // longer being stored. A timeout here marks the test as failed but returns only from this
    // helper, and the calling test runs on.
    QTRY_VERIFY(!jobs.job(result.jobID)->frames.value(jobs.frameOfTask(taskID)).storing);
}

QTableWidget *table(const Dialog &dialog, const char *name)
{
    return windowWidget<QTableWidget>(dialog, name);
}

// Every cell of the column must have an item. A table with no rows gives an empty list, so callers
// can poll before the view has drawn anything.
QStringList column(QTableWidget *table, int col)
{
    QStringList texts;
    for (int row = 0; row < table->rowCount(); ++row)
        texts << table->item(row, col)->text();
    return texts;
}

// The job as the window names it.
QString shownName(Dialog &dialog, const QString &jobID)
{
    return dialog.server().jobs().job(jobID)->displayName();
}

// Selected as a person does, by the name in the first column.
void select(Dialog &dialog, const QString &jobID)
{
    // Rows are matched by shown name, so jobs in one test need names that differ. With no match
    // the selection stays as it was, and the caller's check of the button's state is what notices.
    QTableWidget *jobs = table(dialog, "tbl_jobs");
    for (int row = 0; row < jobs->rowCount(); ++row) {
        if (jobs->item(row, 0)->text() == shownName(dialog, jobID))
            jobs->selectRow(row);
    }
}

// The cells whose text is wider than their column, which shows it cut ("cance…").
QStringList cutTexts(QTableWidget *table)
{
    QStringList cut;
    for (int row = 0; row < table->rowCount(); ++row) {
        for (int col = 0; col < table->columnCount(); ++col) {
            const QTableWidgetItem *item = table->item(row, col);
            // The size hint is the width the cell would need to show its whole text, so a hint of
            // 90 in a column of 80 is reported. Cells without an item are passed over.
            if (item && table->sizeHintForIndex(table->model()->index(row, col)).width() > table->columnWidth(col))
                cut << item->text();
        }
    }
    return cut;
}

// The status page as the server serves it, read whole; empty when it was not.
QString statusPage()
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, FarmPorts::statusPage);
    // A connection that is refused or too slow gives an empty string rather than a failure, so a
    // caller can poll until the page is up.
    if (!socket.waitForConnected(viewWaitMs))
        return QString();
    // The empty line ends the request headers; without it the server would go on waiting for more
    // of them.
    socket.write("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    QByteArray page;
    // The end of the page is taken from the server closing the connection, not from a length
    // header. A silence of viewWaitMs ends the loop too, with whatever has come so far.
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(viewWaitMs))
        page += socket.readAll();
    // Bytes that arrived together with the close are still buffered when the loop sees the state
    // change, so they are read here. The result holds the response headers as well as the page.
    page += socket.readAll();
    // The page goes out in Latin-1.
    return QString::fromLatin1(page);
}

QPushButton *button(const Dialog &dialog, const char *name)
{
    return windowWidget<QPushButton>(dialog, name);
}

QString console(const Dialog &dialog)
{
    return windowWidget<QPlainTextEdit>(dialog, "txtConsole")->toPlainText();
}

// What the debug button reports: the jobs the queues count as unfinished.
int unfinishedJobs(Dialog &dialog)
{
    const QString prefix = QStringLiteral("JobQueue: number of unfinished jobs ");
    // The console keeps earlier reports, so a new one is recognised by the count going up: after
    // one earlier call, before is 1 and the wait lasts until it is 2.
    const int before = console(dialog).count(prefix);
    button(dialog, "btn_Debug")->click();
    // No report in time gives -1, a value no real count can have, so the caller's comparison
    // fails.
    if (!QTest::qWaitFor([&] { return console(dialog).count(prefix) > before; }, viewWaitMs))
        return -1;
    const QString text = console(dialog);
    // Only the last report is read, from the end of the prefix to the end of its line:
    // "...unfinished jobs 1" gives 1.
    return text.mid(text.lastIndexOf(prefix) + prefix.size()).section(QLatin1Char('\n'), 0, 0).toInt();
}
} // namespace

// Each test builds its own window, submits jobs to the server inside it and plays the workers
// itself: it has a task sent, then hands in the result with deliver(). It then compares the
// tables, queues and console with what those steps must have led to. The scene folder and the
// output tree are shared by all tests.
class TestJobsView : public QObject
{
    Q_OBJECT

    OutputTree tree;
    // The scene files are deleted with this object. The folders of stored frames lie elsewhere and
    // are removed by tree after each test.
    QTemporaryDir scenes;

    // A scene file whose frames the server stores in a folder of this run's.
    QString scene(const QString &prefix, const QString &tag)
    {
        const QString path = scenes.filePath(tree.scene(prefix, tag));
        // A scene that could not be written gives an empty path. The tests do not check the path
        // but the job ID that submit() returns.
        return EngineJobs::writeScene(path) ? path : QString();
    }

    // Both ends of the frame range count: 1 to 4 makes four frames, 7 to 7 makes one. The returned
    // job ID is empty when the job was not taken.
    QString submit(Dialog &dialog, const QString &scenePath, int startFrame, int endFrame)
    {
        return EngineJobs::submit(dialog.server(), scenePath, startFrame, endFrame);
    }

private slots:
    // Failing here keeps Qt Test from running any of the tests. What is remembered about htdocs is
    // put back once, after the last test, while the scenes' folders go after each one.
    void initTestCase()
    {
        QVERIFY(scenes.isValid());
        tree.rememberHtdocs();
    }
    void cleanup() { tree.removeScenes(); }
    void cleanupTestCase() { tree.restoreHtdocs(); }

    // Two jobs: the running one is cancelled, its waiting tasks leave the
    // queue, its late result is dropped, its stored frame stays; the other
    // carries on.
    void cancelRunningJob()
    {
        Dialog dialog;
        ServerEngine &server = dialog.server();
        StandInWorkers workers(server.settings().workerTaskPort);
        QVERIFY(workers.isListening());
        const QString first = submit(dialog, scene(QStringLiteral("view"), QStringLiteral("first")), 1, 4);
        const QString second = submit(dialog, scene(QStringLiteral("view"), QStringLiteral("second")), 1, 2);
        QVERIFY(!first.isEmpty() && !second.isEmpty());
        deliver(dialog, workers.sendNextTo(server, w1), w1);
        // This task is kept back. Of the first job's four frames one is now stored, one is out and
        // two wait.
        const QString outstanding = workers.sendNextTo(server, w2);
        QVERIFY(!outstanding.isEmpty());

        QTableWidget *jobs = table(dialog, "tbl_jobs");
        QPushButton *cancel = button(dialog, "btn_cancelJob");
        // The tables follow the jobs with a delay, so the first look at them is retried. Until a
        // row exists, value(0) gives an empty string instead of reading past the end.
        QTRY_COMPARE_WITH_TIMEOUT(column(jobs, 3).value(0), QStringLiteral("1 of 4 stored, 1 out, 2 waiting"),
                                  viewWaitMs);
        QCOMPARE(column(jobs, 0), (QStringList{shownName(dialog, first), shownName(dialog, second)}));
        QCOMPARE(column(jobs, 4), (QStringList{QStringLiteral("rendering"), QStringLiteral("waiting")}));
        // Nothing is selected yet, so there is nothing to cancel.
        QVERIFY(!cancel->isEnabled());
        select(dialog, first);
        QVERIFY(cancel->isEnabled());

        cancel->click();
        // The console names a job by its ID, while the tables show its display name.
        QVERIFY(console(dialog).contains(
            QStringLiteral("project %1 cancelled: 2 waiting tasks removed, 1 results still out will be dropped").arg(first)));
        QCOMPARE(unfinishedJobs(dialog), 1);
        // The count is checked first because the next line reads entry 0. With the cancelled job's
        // tasks gone, the second job's task is at the head of the queue.
        QVERIFY(server.queues().waitingCount(true) > 0);
        QCOMPARE(server.queues().waitingAt(true, 0).jobID, second);
        QCOMPARE(column(jobs, 4).first(), QStringLiteral("cancelled"));
        // Its waiting frames were dropped with the tasks, the one out too.
        QCOMPARE(column(jobs, 3).first(), QStringLiteral("1 of 4 stored, 0 out, 0 waiting"));
        QVERIFY(!cancel->isEnabled());

        // For a dropped result nothing is being stored, so the wait inside deliver() is over at
        // once.
        deliver(dialog, outstanding, w2);
        QVERIFY(console(dialog).contains(QStringLiteral("Result of a cancelled job dropped, TaskID: ") + outstanding));
        const JobModel::Job *cancelled = server.jobs().job(first);
        // The count stays at 1: the late picture was not stored, and frame 1, stored before the
        // cancel, keeps both its state and its file.
        QCOMPARE(cancelled->count(JobModel::FrameState::Stored), 1);
        QVERIFY(QFile::exists(OutputTree::appDir() + QLatin1Char('/') + cancelled->sceneName
                              + QStringLiteral("/render2d/render1.jpg")));

        // The second job has two frames, so two deliveries finish it. That they can be sent at all
        // shows the queue still works after the cancel.
        deliver(dialog, workers.sendNextTo(server, w1), w1);
        deliver(dialog, workers.sendNextTo(server, w1), w1);
        QVERIFY(console(dialog).contains(QStringLiteral("project ") + second + QStringLiteral(" finished successfuly")));
        QVERIFY(!console(dialog).contains(QStringLiteral("project ") + first + QStringLiteral(" finished")));
    }

    // A frame that failed three times is queued again by "Retry failed
    // frames"; the ended job runs again and ends with the frame stored.
    void retryFailedFrames()
    {
        Dialog dialog;
        ServerEngine &server = dialog.server();
        StandInWorkers workers(server.settings().workerTaskPort);
        QVERIFY(workers.isListening());
        const QString jobID = submit(dialog, scene(QStringLiteral("view"), QStringLiteral("retry")), 7, 7);
        QVERIFY(!jobID.isEmpty());
        // After each of the first two failures the frame must be queued again, or the next round
        // would get no task ID. The third failure ends the job.
        for (int attempt = 0; attempt < 3; ++attempt) {
            const QString taskID = workers.sendNextTo(server, w1);
            QVERIFY(!taskID.isEmpty());
            deliver(dialog, taskID, w1, false);
        }
        QVERIFY(server.jobs().job(jobID)->ended());
        QCOMPARE(unfinishedJobs(dialog), 0);

        QTableWidget *jobs = table(dialog, "tbl_jobs");
        QPushButton *retry = button(dialog, "btn_retryFailed");
        QTRY_COMPARE_WITH_TIMEOUT(column(jobs, 4), QStringList{QStringLiteral("failed")}, viewWaitMs);
        // Column 5 lists the failed frames by number; a successful retry empties it again, as
        // checked below.
        QCOMPARE(column(jobs, 5), QStringList{QStringLiteral("7")});
        // Column 7 of the workers view names the job for the worker that failed it three times in
        // a row.
        QCOMPARE(column(table(dialog, "tbl_workers"), 7), QStringList{shownName(dialog, jobID)});
        select(dialog, jobID);
        QVERIFY(retry->isEnabled());
        retry->click();
        QVERIFY(console(dialog).contains(QStringLiteral("project %1: failed frames queued again: 7").arg(jobID)));
        QCOMPARE(unfinishedJobs(dialog), 1);
        QCOMPARE(server.queues().waitingCount(true), 1);
        QCOMPARE(server.queues().waitingAt(true, 0).startFrame, 7);
        // The state goes straight back to rendering, although the job's only frame is still
        // waiting and none is out.
        QCOMPARE(column(jobs, 4), QStringList{QStringLiteral("rendering")});
        QCOMPARE(column(jobs, 5), QStringList{QString()});

        // The worker was barred after three failures in a row; another takes it.
        deliver(dialog, workers.sendNextTo(server, w2), w2);
        QVERIFY(console(dialog).contains(QStringLiteral("project ") + jobID + QStringLiteral(" finished successfuly")));
    }

    // Two jobs and three workers, as the status page's scripts read them.
    void farmSnapshot()
    {
        Dialog dialog;
        ServerEngine &server = dialog.server();
        StandInWorkers workers(server.settings().workerTaskPort);
        QVERIFY(workers.isListening());
        // The spy is set up before any worker or job exists, so no snapshot is missed.
        QSignalSpy published(&dialog, &Dialog::setFarmStatus);
        QVERIFY(StandInWorkers::announceFree(server, w1));
        // The last argument makes this a GPU worker. The jobs here are of kind CPU, so w2 stays
        // free to the end while w1 and w3 take the frames.
        QVERIFY(StandInWorkers::announceFree(server, w2, true));
        QVERIFY(StandInWorkers::answer(server, w3, QByteArrayLiteral("BLENDER0")));
        // The markup in the name checks that the snapshot carries a scene's name exactly as it
        // stands.
        const QString runningScene = scene(QStringLiteral("<img src=x onerror=alert(1)>"), QStringLiteral("running"));
        const QString running = submit(dialog, runningScene, 1, 3);
        const QString queued = submit(dialog, scene(QStringLiteral("view"), QStringLiteral("queued")), 5, 6);
        QVERIFY(!running.isEmpty() && !queued.isEmpty());
        // w1 took the first frame when the job came, being listed free.
        const QString first = StandInWorkers::tasksSentTo(server, w1).values().value(0);
        QVERIFY(!first.isEmpty());
        // This task was sent by the server on its own and not through sendNextTo, so the test
        // waits for the send to end before it hands in the result.
        QTRY_COMPARE(server.workers().worker(w1)->sendsInFlight, 0);
        deliver(dialog, first, w1);
        // The second frame goes out to w3 and stays there, which leaves the three frames of the
        // running job in three different states: stored, out and waiting.
        QVERIFY(!workers.sendNextTo(server, w3).isEmpty());
        // Its result out, the worker says it is free again, as workers do.
        QVERIFY(StandInWorkers::announceFree(server, w1));

        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        const QJsonObject farm =
            QJsonDocument::fromJson(
                FarmStatus::json(server.jobs(), server.workers(), QStringLiteral("images/thumb.jpg"), now))
                .object();
        QCOMPARE(farm.value(QStringLiteral("thumbnail")).toString(), QStringLiteral("images/thumb.jpg"));
        const QJsonArray jobs = farm.value(QStringLiteral("jobs")).toArray();
        QCOMPARE(jobs.size(), 2);
        const QJsonObject firstJob = jobs.at(0).toObject();
        QCOMPARE(firstJob.value(QStringLiteral("id")).toString(), running);
        QCOMPARE(firstJob.value(QStringLiteral("scene")).toString(), QFileInfo(runningScene).fileName());
        QVERIFY(firstJob.value(QStringLiteral("scene")).toString().startsWith(QStringLiteral("<img src=x onerror=alert(1)>")));
        QCOMPARE(firstJob.value(QStringLiteral("state")).toString(), QStringLiteral("rendering"));
        QCOMPARE(firstJob.value(QStringLiteral("total")).toInt(), 3);
        QCOMPARE(firstJob.value(QStringLiteral("stored")).toInt(), 1);
        QCOMPARE(firstJob.value(QStringLiteral("out")).toInt(), 1);
        QCOMPARE(firstJob.value(QStringLiteral("waiting")).toInt(), 1);
        QCOMPARE(firstJob.value(QStringLiteral("kind")).toString(), QStringLiteral("CPU"));
        // A job with a stored frame has an estimate, sent as a number. The queued job, with
        // nothing stored, has null instead, so a reader of the snapshot must handle both.
        QVERIFY(firstJob.value(QStringLiteral("etaSeconds")).isDouble());
        const QJsonArray frames = firstJob.value(QStringLiteral("frames")).toArray();
        QStringList states;
        for (const QJsonValue &frame : frames)
            states << frame.toObject().value(QStringLiteral("state")).toString();
        QCOMPARE(states, (QStringList{QStringLiteral("stored"), QStringLiteral("out"), QStringLiteral("waiting")}));
        QCOMPARE(frames.at(1).toObject().value(QStringLiteral("worker")).toString(), w3);
        QCOMPARE(jobs.at(1).toObject().value(QStringLiteral("state")).toString(), QStringLiteral("waiting"));
        QVERIFY(jobs.at(1).toObject().value(QStringLiteral("etaSeconds")).isNull());

        const QJsonArray workerList = farm.value(QStringLiteral("workers")).toArray();
        QCOMPARE(workerList.size(), 3);
        QStringList summary;
        for (const QJsonValue &value : workerList) {
            const QJsonObject worker = value.toObject();
            summary << worker.value(QStringLiteral("address")).toString() + QLatin1Char(' ')
                           + worker.value(QStringLiteral("kind")).toString() + QLatin1Char(' ')
                           + worker.value(QStringLiteral("state")).toString() + QLatin1Char(' ')
                           + QString::number(worker.value(QStringLiteral("stored")).toInt());
        }
        QCOMPARE(summary, (QStringList{w1 + QStringLiteral(" CPU free 1"), w2 + QStringLiteral(" GPU free 0"),
                                       w3 + QStringLiteral(" CPU busy 0")}));

        // The window passes the same snapshot on to the page, and its views
        // follow.
        const auto lastPublished = [&published] {
            // The snapshot is the signal's first argument. Before the first signal this gives an
            // empty object, so the retried comparison below can start at once.
            return published.isEmpty() ? QJsonObject()
                                       : QJsonDocument::fromJson(published.last().first().toByteArray()).object();
        };
        QTRY_COMPARE_WITH_TIMEOUT(lastPublished().value(QStringLiteral("workers")).toArray(), workerList, viewWaitMs);
        QCOMPARE(lastPublished().value(QStringLiteral("jobs")).toArray().size(), 2);
        QTableWidget *workerTable = table(dialog, "tbl_workers");
        QTRY_COMPARE_WITH_TIMEOUT(column(workerTable, 0), (QStringList{w1, w2, w3}), viewWaitMs);
        // Column 4 shows the frame a worker has and its job: w3 holds frame 2 of the running job,
        // and the two free workers show nothing.
        QCOMPARE(column(workerTable, 4),
                 (QStringList{QString(), QString(), QStringLiteral("2 (%1)").arg(shownName(dialog, running))}));
    }

    void columnsFitTheirText_data()
    {
        QTest::addColumn<int>("frames");
        QTest::addColumn<int>("stored");
        QTest::addColumn<bool>("cancelled");
        QTest::addColumn<QString>("state");

        // The values follow the order of the columns above: two frames, none stored, then
        // cancelled.
        QTest::newRow("cancelled while waiting") << 2 << 0 << true << "cancelled";
        QTest::newRow("ten frames and more stored") << 12 << 12 << false << "finished";
        // Ten of twelve frames are stored, so two still wait and the job can be cancelled; with
        // all twelve stored it would have finished first.
        QTest::newRow("stored, then cancelled") << 12 << 10 << true << "cancelled";
    }

    // The tables are first drawn while the job waits; its texts grow after.
    void columnsFitTheirText()
    {
        QFETCH(int, frames);
        QFETCH(int, stored);
        QFETCH(bool, cancelled);
        QFETCH(QString, state);

        Dialog dialog;
        ServerEngine &server = dialog.server();
        StandInWorkers workers(server.settings().workerTaskPort);
        QVERIFY(workers.isListening());
        // The row's name serves as the scene's tag, so each row of data gets a scene of its own.
        const QString jobID = submit(dialog, scene(QStringLiteral("fit"), QString::fromLatin1(QTest::currentDataTag())),
                                     1, frames);
        QVERIFY(!jobID.isEmpty());
        QTableWidget *jobs = table(dialog, "tbl_jobs");
        // Waiting for this state makes sure the columns were sized for the short early texts
        // before longer ones arrive.
        QTRY_COMPARE_WITH_TIMEOUT(column(jobs, 4), QStringList{QStringLiteral("waiting")}, viewWaitMs);
        for (int frame = 0; frame < stored; ++frame)
            deliver(dialog, workers.sendNextTo(server, w1), w1);
        if (cancelled) {
            jobs->selectRow(0);
            button(dialog, "btn_cancelJob")->click();
        }

        QTRY_COMPARE_WITH_TIMEOUT(column(jobs, 4), QStringList{state}, viewWaitMs);
        // Comparing with an empty list, rather than checking for emptiness, makes a failure print
        // the texts that were cut.
        QCOMPARE(cutTexts(jobs), QStringList());
        QCOMPARE(cutTexts(table(dialog, "tbl_workers")), QStringList());
    }

    // The page in the Server tab names the job as the Jobs tab does.
    void pageNamesTheJob()
    {
        Dialog dialog;
        ServerEngine &server = dialog.server();
        // The page is fetched over its real port, so the window is first switched to server mode.
        // The other tests use the engine without this step.
        windowWidget<QRadioButton>(dialog, "rb_Server")->setChecked(true);
        QVERIFY(server.isRunning());
        StandInWorkers workers(server.settings().workerTaskPort);
        QVERIFY(workers.isListening());
        const QString jobID = submit(dialog, scene(QStringLiteral("page"), QStringLiteral("named")), 1, 2);
        QVERIFY(!jobID.isEmpty());
        deliver(dialog, workers.sendNextTo(server, w1), w1);

        const QString name = shownName(dialog, jobID);
        QString page;
        // The page is fetched anew on each try until it shows the name, and on a timeout the last
        // copy is printed.
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         page = statusPage();
                         return page.contains(name);
                     },
                     viewWaitMs),
                 qPrintable(page));
        // This looks at the copy that already shows the name, so the ID is missing from a page
        // that does list the job.
        QVERIFY(!page.contains(jobID));
    }
};

// The tests use widgets, so this main creates a QApplication. The moc file is included below
// because the class with Q_OBJECT is declared in this source file and not in a header.
QTEST_MAIN(TestJobsView)
#include "tst_jobsview.moc"
