// The jobs and workers a person sees in Server mode, the job actions, and
// the snapshot of the farm that the status page serves.
#include "app/dialog.h"

#include <QDateTime>
#include <QTableWidget>
#include <QTimer>

#include "app/farmstatus.h"
#include "ui_dialog.h"

namespace {
// Views and the page's snapshot follow the model at most this often: a farm
// storing many frames a second must not spend its window redrawing tables.
const int viewRefreshDelayMs = 1000;
const int jobIdRole = Qt::UserRole;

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
} // namespace

void Dialog::initFarmViews()
{
    viewRefreshTimer = new QTimer(this);
    viewRefreshTimer->setSingleShot(true);
    viewRefreshTimer->setInterval(viewRefreshDelayMs);
    connect(viewRefreshTimer, &QTimer::timeout, this, &Dialog::refreshFarmViews);
    connect(&jobModel, &JobModel::jobChanged, this, &Dialog::scheduleFarmViewRefresh);
    connect(&workerRoster, &WorkerRoster::rosterChanged, this, &Dialog::scheduleFarmViewRefresh);
    connect(ui->tbl_jobs, &QTableWidget::itemSelectionChanged, this, &Dialog::onJobSelectionChanged);
    connect(ui->btn_cancelJob, &QPushButton::clicked, this, &Dialog::onBtnCancelJobClicked);
    connect(ui->btn_retryFailed, &QPushButton::clicked, this, &Dialog::onBtnRetryFailedClicked);
    connect(ui->btn_resumeJobs, &QPushButton::clicked, this, &Dialog::onBtnResumeJobsClicked);
}

void Dialog::scheduleFarmViewRefresh()
{
    if (!viewRefreshTimer->isActive())
        viewRefreshTimer->start();
}

void Dialog::refreshFarmViews()
{
    const QString selected = selectedJobID();
    QTableWidget *jobs = ui->tbl_jobs;
    const QSignalBlocker blockSelection(jobs);
    const int jobRowsBefore = jobs->rowCount();
    jobs->setRowCount(0);
    for (const QString &jobID : jobModel.jobIDs()) {
        const JobModel::Job *job = jobModel.job(jobID);
        const int row = jobs->rowCount();
        jobs->insertRow(row);
        QTableWidgetItem *name = cell(jobID);
        name->setData(jobIdRole, jobID);
        jobs->setItem(row, 0, name);
        jobs->setItem(row, 1, cell(QStringLiteral("%1–%2").arg(job->settings.startFrame).arg(job->settings.endFrame)));
        jobs->setItem(row, 2, cell(job->settings.cpu ? QStringLiteral("CPU") : QStringLiteral("GPU")));
        jobs->setItem(row, 3, cell(QStringLiteral("%1 of %2 stored, %3 out")
                                       .arg(job->count(JobModel::FrameState::Stored))
                                       .arg(job->frameCount())
                                       .arg(job->count(JobModel::FrameState::Out))));
        jobs->setItem(row, 4, cell(FarmStatus::jobStateName(*job)));
        jobs->setItem(row, 5, cell(numbers(job->failedFrames())));
        if (jobID == selected)
            jobs->selectRow(row);
    }
    // Fitting the columns measures every cell: only when rows come.
    if (jobs->rowCount() != jobRowsBefore)
        jobs->resizeColumnsToContents();

    QTableWidget *workers = ui->tbl_workers;
    const int workerRowsBefore = workers->rowCount();
    workers->setRowCount(0);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (const QString &address : workerRoster.addresses()) {
        const WorkerRoster::Worker *worker = workerRoster.worker(address);
        const int row = workers->rowCount();
        workers->insertRow(row);
        static const QStringList stateNames{QStringLiteral("free"), QStringLiteral("busy"), QStringLiteral("offline")};
        QStringList barred = worker->barredJobs.values();
        barred.sort();
        workers->setItem(row, 0, cell(address));
        workers->setItem(row, 1, cell(worker->gpu ? QStringLiteral("GPU") : QStringLiteral("CPU")));
        workers->setItem(row, 2, cell(QStringLiteral("%1 for %2 s")
                                          .arg(stateNames.value(int(worker->state)))
                                          .arg((now - worker->stateSinceMs) / 1000)));
        workers->setItem(row, 3, cell(worker->heldSceneName));
        workers->setItem(row, 4, cell(worker->frame < 0 ? QString()
                                                        : worker->jobID + QLatin1Char('#') + QString::number(worker->frame)));
        workers->setItem(row, 5, cell(QString::number(worker->framesStored)));
        workers->setItem(row, 6, cell(QString::number(worker->failures)));
        workers->setItem(row, 7, cell(barred.join(QStringLiteral(", "))));
    }
    if (workers->rowCount() != workerRowsBefore)
        workers->resizeColumnsToContents();
    onJobSelectionChanged();

    emit setFarmStatus(FarmStatus::json(jobModel, workerRoster, latestThumbnail, now));
}

QString Dialog::selectedJobID() const
{
    const QList<QTableWidgetItem *> chosen = ui->tbl_jobs->selectedItems();
    for (const QTableWidgetItem *item : chosen) {
        if (item->column() == 0)
            return item->data(jobIdRole).toString();
    }
    return QString();
}

void Dialog::onJobSelectionChanged()
{
    const JobModel::Job *job = jobModel.job(selectedJobID());
    ui->btn_cancelJob->setEnabled(job && !job->ended());
    ui->btn_retryFailed->setEnabled(job && !job->cancelled && !job->failedFrames().isEmpty());
}

// Waiting tasks leave the queues, results still out are dropped when they
// come, stored frames stay.
void Dialog::onBtnCancelJobClicked()
{
    const QString jobID = selectedJobID();
    const JobModel::Job *job = jobModel.job(jobID);
    if (!job || job->ended())
        return;
    // A picture already being written is stored all the same.
    int outstanding = 0;
    for (const JobModel::Frame &frame : job->frames)
        outstanding += frame.liveAttempts();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    jobModel.cancelJob(jobID, now);
    jobJournal.cancelled(jobID, now);
    const int removed = taskHandler.removeJobTasks(jobID);
    taskHandler.setJobCount(-1);
    const QString line = QStringLiteral("project %1 cancelled: %2 waiting tasks removed, %3 results still out will be dropped")
                             .arg(jobID)
                             .arg(removed)
                             .arg(outstanding);
    ui->txtConsole->appendPlainText(line);
    serverMsgLogger(line);
    emit setRenderNodes(tasksOut());
    refreshFarmViews();
}

void Dialog::onBtnRetryFailedClicked()
{
    const QString jobID = selectedJobID();
    const JobModel::Job *job = jobModel.job(jobID);
    if (!job)
        return;
    const QList<int> frames = jobModel.retryFailedFrames(jobID);
    if (frames.isEmpty())
        return;
    // The journal takes the job up again as a job submitted anew.
    jobJournal.submitted(*job);
    queueFrames(*job, frames);
    const QString line = QStringLiteral("project %1: failed frames queued again: %2").arg(jobID, numbers(frames));
    ui->txtConsole->appendPlainText(line);
    serverMsgLogger(line);
    refreshFarmViews();
}
