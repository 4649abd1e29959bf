// The jobs and workers a person sees in Server mode, and the job actions.
#include "app/dialog.h"

#include <QDateTime>
#include <QTableWidget>
#include <QTimer>

#include "server/farmstatus.h"
#include "ui_dialog.h"

namespace {
// Views follow the model at most this often: a farm storing many frames a
// second must not spend its window redrawing tables.
const int viewRefreshDelayMs = 1000;
// The first column shows the job's display name and carries its ID under this role, where
// selectedJobID reads it back.
const int jobIdRole = Qt::UserRole;

// The new item has no owner until the caller passes it to setItem, after which the table deletes
// it.
QTableWidgetItem *cell(const QString &text)
{
    auto *item = new QTableWidgetItem(text);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    return item;
}

QString numbers(const QList<int> &values)
{
    QStringList texts;
    for (int value : values)
        texts << QString::number(value);
    return texts.join(QStringLiteral(", "));
}

// A job the model doesn't know is shown by its raw ID, so the text is never blank for want of a
// record.
QString jobName(const JobModel &jobs, const QString &jobID)
{
    const JobModel::Job *job = jobs.job(jobID);
    return job ? job->displayName() : jobID;
}

// Columns fit their texts when the first rows come; then a column widens when
// its text does ("waiting" becomes "cancelled", 9 frames stored become 10) and
// keeps its width when the text narrows, or when the user dragged it wider.
void fitColumns(QTableWidget *table, bool firstRows)
{
    if (firstRows) {
        table->resizeColumnsToContents();
        return;
    }
    // resizeColumnToContents can also narrow a column, so the old width is put back when it was
    // larger: 120 stays 120 for a text needing 90, while a text needing 140 widens it.
    for (int column = 0; column < table->columnCount(); ++column) {
        const int width = table->columnWidth(column);
        table->resizeColumnToContents(column);
        if (table->columnWidth(column) < width)
            table->setColumnWidth(column, width);
    }
}

// The workers' reasons are outside text: escaped, so that the tooltip shows
// them as written, and wrapped, so that a long one is read whole.
QTableWidgetItem *failedFramesCell(const JobModel::Job &job)
{
    const QList<int> failed = job.failedFrames();
    QTableWidgetItem *item = cell(numbers(failed));
    QStringList lines;
    for (int number : failed) {
        QStringList reasons = job.frames.value(number).failureReasons;
        // Attempts that failed for the same reason would repeat it, so three equal reasons are
        // listed once.
        reasons.removeDuplicates();
        lines << QStringLiteral("Frame %1: %2").arg(number).arg(reasons.join(QStringLiteral("; "))).toHtmlEscaped();
    }
    // The paragraph and line break tags are added after the escaping, so they alone act as markup.
    // Without failed frames the cell gets no tooltip.
    if (!lines.isEmpty())
        item->setToolTip(QStringLiteral("<p>") + lines.join(QStringLiteral("<br>")) + QStringLiteral("</p>"));
    return item;
}
} // namespace

// Needs serverEngine and the ui widgets to exist already, since it connects their signals. A
// second call would connect everything twice.
void Dialog::initFarmViews()
{
    viewRefreshTimer = new QTimer(this);
    viewRefreshTimer->setSingleShot(true);
    viewRefreshTimer->setInterval(viewRefreshDelayMs);
    connect(viewRefreshTimer, &QTimer::timeout, this, &Dialog::refreshFarmViews);
    connect(serverEngine, &ServerEngine::farmChanged, this, &Dialog::scheduleFarmViewRefresh);
    connect(ui->tbl_jobs, &QTableWidget::itemSelectionChanged, this, &Dialog::onJobSelectionChanged);
    connect(ui->btn_cancelJob, &QPushButton::clicked, this, &Dialog::onBtnCancelJobClicked);
    connect(ui->btn_retryFailed, &QPushButton::clicked, this, &Dialog::onBtnRetryFailedClicked);
    connect(ui->btn_resumeJobs, &QPushButton::clicked, this, &Dialog::onBtnResumeJobsClicked);
}

void Dialog::scheduleFarmViewRefresh()
{
    // A running timer is not restarted: each change would push the refresh back, and a farm
    // changing more than once a second would never be redrawn. Changes that come during the wait
    // are covered by the refresh already due.
    if (!viewRefreshTimer->isActive())
        viewRefreshTimer->start();
}

// Rebuilds both tables from the engine's current state, so no row has to be matched with an
// earlier one. It can be called directly as well as by the timer.
void Dialog::refreshFarmViews()
{
    const JobModel &jobModel = serverEngine->jobs();
    const WorkerRoster &workerRoster = serverEngine->workers();
    // Must be read before the rows go, because clearing them deletes the items that hold the
    // selection.
    const QString selected = selectedJobID();
    QTableWidget *jobs = ui->tbl_jobs;
    // Clearing the rows and selecting one again would emit itemSelectionChanged in the middle of
    // the rebuild. The signals stay blocked until the method returns, which is why
    // onJobSelectionChanged is called by hand at the end.
    const QSignalBlocker blockSelection(jobs);
    // Taken before the table is emptied: it tells fitColumns whether these are the first rows, to
    // be fitted freely, or a redraw that must not narrow a column.
    const bool hadJobs = jobs->rowCount() > 0;
    jobs->setRowCount(0);
    for (const QString &jobID : jobModel.jobIDs()) {
        const JobModel::Job *job = jobModel.job(jobID);
        const int row = jobs->rowCount();
        jobs->insertRow(row);
        QTableWidgetItem *name = cell(job->displayName());
        name->setData(jobIdRole, jobID);
        jobs->setItem(row, 0, name);
        jobs->setItem(row, 1, cell(QStringLiteral("%1–%2").arg(job->settings.startFrame).arg(job->settings.endFrame)));
        jobs->setItem(row, 2, cell(job->settings.cpu ? QStringLiteral("CPU") : QStringLiteral("GPU")));
        // Held frames are counted by the engine, apart from the model's frame states, and are
        // mentioned only when there are some.
        const int held = serverEngine->heldFrames().count(jobID);
        jobs->setItem(row, 3, cell(QStringLiteral("%1 of %2 stored, %3 out, %4 waiting")
                                       .arg(job->count(JobModel::FrameState::Stored))
                                       .arg(job->frameCount())
                                       .arg(job->count(JobModel::FrameState::Out))
                                       .arg(job->count(JobModel::FrameState::Waiting))
                                   + (held > 0 ? QStringLiteral(", %1 held for the disk").arg(held) : QString())));
        jobs->setItem(row, 4, cell(FarmStatus::jobStateName(*job)));
        jobs->setItem(row, 5, failedFramesCell(*job));
        // The selection is restored by job ID, not row number, so it follows the job when rows
        // shift. If the job is gone, nothing is selected.
        if (jobID == selected)
            jobs->selectRow(row);
    }
    fitColumns(jobs, !hadJobs);

    QTableWidget *workers = ui->tbl_workers;
    const bool hadWorkers = workers->rowCount() > 0;
    workers->setRowCount(0);
    // One time is used for the whole table, so the durations in its rows can be compared.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (const QString &address : workerRoster.addresses()) {
        const WorkerRoster::Worker *worker = workerRoster.worker(address);
        const int row = workers->rowCount();
        workers->insertRow(row);
        // Indexed by the integer value of WorkerRoster::State, so the order must match that enum.
        // value() gives an empty text for a number outside the list.
        static const QStringList stateNames{QStringLiteral("free"), QStringLiteral("busy"), QStringLiteral("offline")};
        QStringList barredIDs = worker->barredJobs.values();
        // Sorting the IDs keeps the names in the same order from one refresh to the next.
        barredIDs.sort();
        QStringList barred;
        for (const QString &jobID : qAsConst(barredIDs))
            barred << jobName(jobModel, jobID);
        workers->setItem(row, 0, cell(address));
        workers->setItem(row, 1, cell(worker->gpu ? QStringLiteral("GPU") : QStringLiteral("CPU")));
        // Whole seconds, rounded down: 1999 ms in a state shows as 1 s.
        workers->setItem(row, 2, cell(QStringLiteral("%1 for %2 s")
                                          .arg(stateNames.value(int(worker->state)))
                                          .arg((now - worker->stateSinceMs) / 1000)));
        workers->setItem(row, 3, cell(worker->heldSceneName));
        // A negative frame number means the worker has no task, and the cell stays empty. Zero is
        // a real frame and is shown.
        workers->setItem(row, 4, cell(worker->frame < 0 ? QString()
                                                        : QString::number(worker->frame) + QStringLiteral(" (")
                                                              + jobName(jobModel, worker->jobID) + QLatin1Char(')')));
        workers->setItem(row, 5, cell(QString::number(worker->framesStored)));
        workers->setItem(row, 6, cell(QString::number(worker->failures)));
        workers->setItem(row, 7, cell(barred.join(QStringLiteral(", "))));
    }
    fitColumns(workers, !hadWorkers);
    onJobSelectionChanged();
}

QString Dialog::selectedJobID() const
{
    const QList<QTableWidgetItem *> chosen = ui->tbl_jobs->selectedItems();
    // The selection can hold several cells of a row, and only the one in column 0 carries the ID.
    // With no such cell the result is an empty string.
    for (const QTableWidgetItem *item : chosen) {
        if (item->column() == 0)
            return item->data(jobIdRole).toString();
    }
    return QString();
}

void Dialog::onJobSelectionChanged()
{
    // The pointer is null when the ID matches no job, so both buttons test it first and end up
    // disabled.
    const JobModel::Job *job = serverEngine->jobs().job(selectedJobID());
    ui->btn_cancelJob->setEnabled(job && !job->ended());
    // Unlike cancelling, a retry is also offered for a job that has ended, as long as it was not
    // cancelled and has failed frames.
    ui->btn_retryFailed->setEnabled(job && !job->cancelled && !job->failedFrames().isEmpty());
}

void Dialog::onBtnCancelJobClicked()
{
    // A successful cancel redraws at once, without the timer's delay, and that redraw also updates
    // the buttons. When the engine refuses, the tables stay as they are.
    if (serverEngine->cancel(selectedJobID()))
        refreshFarmViews();
}

void Dialog::onBtnRetryFailedClicked()
{
    // The redraw empties the failed frames cell of what was queued again and sets the retry button
    // by the frames still failed.
    if (serverEngine->retryFailed(selectedJobID()))
        refreshFarmViews();
}
