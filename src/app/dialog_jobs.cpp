// Job submission, the dispatch hub and the resend of overdue tasks.
#include "app/dialog.h"

#include <QDateTime>
#include <QDebug>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include "transport/task_server.h"
#include "ui_dialog.h"

namespace {
const int labelPathLength = 50;
const short highPriority = 0;
const short normalPriority = 1;
const short lowPriority = 2;
const QString blenderEngine = QStringLiteral("BLENDER");
// A task of a job without any render time yet is overdue after this long:
// long enough for a heavy first frame, short enough that a hung worker costs
// minutes, not the night.
const qint64 unknownRenderTimeLimitMs = 20 * 60 * 1000;
// A worker that neither answers calls nor receives a task for this long is
// gone; its tasks go to others. Twelve ticks cover a result upload that holds
// a worker's window.
const qint64 workerSilenceLimitMs = 30000;
// A worker that answers free while it still has a task out has dropped that
// task, unless its result is still on its way: this long covers the upload's
// last bytes and decoding.
const qint64 freeAnswerGraceMs = 10000;

QString sceneFileName(const QString &path)
{
    return path.split(QLatin1Char('/')).last();
}
} // namespace

void Dialog::dragEnterEvent(QDragEnterEvent *event)
{
    if (ui->rb_Server->isChecked())
        event->acceptProposedAction();
    else
        event->ignore();
}

void Dialog::dragMoveEvent(QDragMoveEvent *event)
{
    if (ui->rb_Server->isChecked())
        event->acceptProposedAction();
    else
        event->ignore();
}

void Dialog::dragLeaveEvent(QDragLeaveEvent *event)
{
    if (ui->rb_Server->isChecked())
        event->accept();
    else
        event->ignore();
}

void Dialog::dropEvent(QDropEvent *event)
{
    if (!ui->rb_Server->isChecked())
        return;
    const QMimeData *mime = event->mimeData();
    if (!mime->hasUrls() || mime->urls().isEmpty())
        return;
    event->acceptProposedAction();

    // File managers send local paths percent-encoded; the user knows them decoded.
    const QUrl url = mime->urls().first();
    const QString path = url.isLocalFile() ? url.toLocalFile() : url.toString();
    if (!path.endsWith(QLatin1String(".blend"))) {
        ui->txtConsole->appendPlainText(QStringLiteral("Dude, what do you want from me? I don't know you!"));
        return;
    }

    ui->txtConsole->appendPlainText(path);
    ui->lbl_filename->setText(path.size() <= labelPathLength ? path
                                                             : QStringLiteral("...") + path.right(labelPathLength));
    projectFilePath = path;

    sceneLoader->load(path, [this](const SceneLoader::Scene &scene) {
        if (!scene.read) {
            qDebug() << "Error reading file " << scene.path << "!";
            return;
        }
        projectFileHash = scene.digest;
        qDebug() << "Hex-Hash: " << projectFileHash;
    });
}

void Dialog::spinboxStart(int startFrameChange)
{
    if (ui->sb_end->value() < startFrameChange)
        ui->sb_start->setValue(ui->sb_end->value());
}

void Dialog::spinboxEnd(int endFrameChange)
{
    if (ui->sb_start->value() > endFrameChange)
        ui->sb_end->setValue(ui->sb_start->value());
}

short Dialog::getJobPrio()
{
    if (ui->rb_high->isChecked())
        return highPriority;
    if (ui->rb_norml->isChecked())
        return normalPriority;
    return lowPriority;
}

int Dialog::activeJobCount() const
{
    int active = 0;
    for (const QString &jobID : jobModel.jobIDs())
        active += jobModel.job(jobID)->ended() ? 0 : 1;
    return active;
}

int Dialog::tasksOut() const
{
    return jobModel.liveAttemptCount();
}

void Dialog::render_btn_clicked()
{
    JobModel::Settings settings;
    settings.scenePath = projectFilePath;
    settings.startFrame = ui->sb_start->value();
    settings.endFrame = ui->sb_end->value();
    settings.priority = getJobPrio();
    settings.cpu = ui->rb_CPU->isChecked();
    settings.stereo3D = ui->cb_stereo3D->isChecked();
    settings.video = ui->cb_ffmpeg->isChecked();
    const QString jobID = QString::number(QDateTime::currentMSecsSinceEpoch()) + sceneFileName(projectFilePath);
    // Every task of the job sends the bytes read now, whatever happens to the
    // file while the job runs; the digest the workers compare is theirs.
    sceneLoader->load(projectFilePath, [this, settings, jobID](const SceneLoader::Scene &scene) {
        if (!scene.read) {
            ui->txtConsole->appendPlainText(QStringLiteral("no file selected"));
            return;
        }
        queueJob(jobID, settings, scene);
    });

    ui->sb_start->setValue(0);
    ui->sb_end->setValue(0);
    projectFilePath.clear();
    ui->lbl_filename->setText(QStringLiteral("<insert file>"));
}

void Dialog::queueJob(const QString &jobID, const JobModel::Settings &settings, const SceneLoader::Scene &scene)
{
    const JobModel::Job &job =
        jobModel.addJob(jobID, settings, scene.bytes, QDateTime::currentMSecsSinceEpoch(), scene.digest);
    projectFileHash = job.digest;
    jobJournal.submitted(job);
    QList<int> frames;
    for (int frame = settings.startFrame; frame <= settings.endFrame; ++frame)
        frames << frame;
    queueFrames(job, frames);
    ui->txtConsole->appendPlainText(QStringLiteral("file in queue"));
    // Workers listed free already start now, not at the hub's next tick.
    dispatchTasks(settings.cpu ? cpuList : gpuList, settings.cpu, -1);
}

void Dialog::theJobHub()
{
    if (cpuList.isEmpty() && gpuList.isEmpty())
        updateIdleTime();
    else
        initIdleTimer();

    dispatchTasks(cpuList, true, -1);
    dispatchTasks(gpuList, false, -1);

    emit setRenderNodes(tasksOut());
    refreshRenderNodeDisplay();
    resetRenderNodeListsIfDue();
    checkWorkerLiveness();
    checkOverdueTasks();
    failJobsWithoutWorkers();
    callAvailableWorkersPediodicly();
}

// Hands waiting tasks of one kind to the listed workers of that kind, at most
// maxTasks of them (all that fit when negative). A task no listed worker may
// take now (its job has barred them, or its frame waits for a worker that has
// not failed it) keeps its place, and the tasks behind it still go out.
void Dialog::dispatchTasks(QQueue<RenderNode::Node> &workers, bool cpuKind, int maxTasks)
{
    // Jobs that have barred every listed worker; taking workers off the list
    // never lifts that, so their other tasks are passed over unasked.
    QSet<QString> barredFromAll;
    int index = 0;
    while (maxTasks != 0 && index < taskHandler.waitingCount(cpuKind)) {
        while (!workers.isEmpty() && !workers.head().online)
            workers.dequeue();
        if (workers.isEmpty())
            return;
        const TaskHandler::taskStc &task = taskHandler.waitingAt(cpuKind, index);
        // A frame stored by a late result, failed, or of a cancelled job
        // leaves the queue unsent.
        if (!jobModel.isDispatchable(task.jobID, task.startFrame)) {
            taskHandler.takeWaitingAt(cpuKind, index);
            continue;
        }
        if (barredFromAll.contains(task.jobID)) {
            ++index;
            continue;
        }
        bool everyWorkerBarred = false;
        const int chosen = chooseWorker(workers, task, everyWorkerBarred);
        if (chosen < 0) {
            if (everyWorkerBarred)
                barredFromAll.insert(task.jobID);
            ++index;
            continue;
        }
        const RenderNode::Node worker = workers.takeAt(chosen);
        sendTask(taskHandler.takeWaitingAt(cpuKind, index), worker.ip);
        if (maxTasks > 0)
            --maxTasks;
    }
}

// The listed worker that takes the task: one that has not failed this frame
// before wins, then one that has stored a frame, then one heard from more
// than once, then the earliest listed; -1 when every listed worker is barred
// from the task's job (everyWorkerBarred), or when only workers that failed
// the frame are listed while another may take it.
int Dialog::chooseWorker(const QQueue<RenderNode::Node> &workers, const TaskHandler::taskStc &task,
                         bool &everyWorkerBarred) const
{
    const JobModel::Job *job = jobModel.job(task.jobID);
    const QSet<QString> failedOn = job ? job->frames.value(task.startFrame).failedOn : QSet<QString>();
    // An answer is easily forged, a stored frame is not.
    int best = -1;
    int bestRank = 0;
    for (int i = 0; i < workers.size(); ++i) {
        const RenderNode::Node &worker = workers.at(i);
        if (!worker.online || workerRoster.isBarred(worker.ip, task.jobID))
            continue;
        const WorkerRoster::Worker *known = workerRoster.worker(worker.ip);
        const int rank = (failedOn.contains(worker.ip) ? 0 : 4) + (known && known->framesStored > 0 ? 2 : 0)
                         + (known && known->answers > 1 ? 1 : 0);
        if (rank > bestRank || best < 0) {
            best = i;
            bestRank = rank;
        }
    }
    everyWorkerBarred = best < 0;
    // The frame waits for that other worker rather than failing where it
    // failed.
    if (best >= 0 && failedOn.contains(workers.at(best).ip) && job
        && workerRoster.someoneElseMayTake(task.jobID, !job->settings.cpu, failedOn))
        return -1;
    return best;
}

void Dialog::sendTask(const TaskHandler::taskStc &task, const QString &worker)
{
    const JobModel::Job *job = jobModel.job(task.jobID);
    // An empty scene only to a worker that showed it holds this job's scene
    // since anything else went to it, and whose own mark agrees: it compares
    // with the scene of the hash calls, which is the latest job's.
    const bool workerHoldsScene = workerRoster.holdsScene(worker, job->digest) && job->digest == projectFileHash;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    jobModel.frameTaken(task.jobID, task.startFrame);
    workerRoster.sendStarted(worker, task.jobID, task.startFrame, now);

    // Deletes itself when its transfer has ended; the window takes it along
    // when it closes first.
    auto *sender = new Task_Server;
    sender->setParent(this);
    sender->initTask(task.filePath, task.startFrame, task.totalFrames, task.renderEngine, task.cpu, task.stereo3D,
                     job->scene, task.jobID, workerHoldsScene);
    connect(sender, &Task_Server::sendProgress, ui->pb_sendFile, &QProgressBar::setValue);
    // What a send reports belongs to its own frame and worker.
    auto state = QSharedPointer<SendState>::create();
    connect(sender, &Task_Server::sendProgress, this, [state](int percent) {
        if (percent > 0)
            state->transferStarted = true;
    });
    const QString jobID = task.jobID;
    const int frame = task.startFrame;
    const bool wholeScene = !workerHoldsScene;
    connect(sender, &Task_Server::sendJobSent, this, [this, jobID, frame, worker, wholeScene, state](const QString &report) {
        onTaskSendReport(jobID, frame, worker, wholeScene, report, *state);
    });
    sender->sendTo(worker, workerTcpPort);
}

// The sender reports twice for a task that went out (before connecting and
// after the last byte) and once, without "%", for one that failed.
void Dialog::onTaskSendReport(const QString &jobID, int frame, const QString &worker, bool wholeScene,
                              const QString &report, SendState &state)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const int separator = report.indexOf(QLatin1Char('%'));
    if (separator >= 0) {
        if (state.reported) {
            const JobModel::Job *job = jobModel.job(jobID);
            const QString digest = job ? job->digest : QString();
            workerRoster.sendEnded(worker, true, wholeScene, digest, job ? job->sceneName : QString(),
                                   workerMarkAgrees(digest, now), now);
            return;
        }
        state.reported = true;
        emit taskSentSIGNAL(report.split(QLatin1Char('%')));
        // Another job's task took the same identifier: this send's result
        // could not be told apart, so the frame goes out again.
        if (jobModel.attemptStarted(jobID, frame, report.left(separator), worker, now)) {
            state.taskID = report.left(separator);
        } else if (jobModel.requeue(jobID, frame)) {
            requeueFrame(jobID, frame);
        }
        return;
    }

    ui->txtConsole->appendPlainText(report);
    serverMsgLogger(report);
    workerRoster.sendEnded(worker, false, wholeScene, QString(), QString(), false, now);
    if (state.taskID.isEmpty())
        return;
    // A worker that could not be reached got nothing: the frame is not to
    // blame, the address is.
    if (!state.transferStarted)
        workerRoster.markUnreachable(worker, now);
    endAttempt(state.taskID, QStringLiteral("transfer failed: ") + report, state.transferStarted);
    emit setRenderNodes(tasksOut());
}

void Dialog::endAttempt(const QString &taskID, const QString &reason, bool countsAgainstFrame)
{
    const JobModel::Attempt *attempt = jobModel.attempt(taskID);
    if (!attempt || !attempt->live)
        return;
    if (countsAgainstFrame)
        noteWorkerFailure(taskID);
    else
        workerRoster.taskEnded(attempt->worker, jobModel.jobOfTask(taskID), jobModel.frameOfTask(taskID));
    applyVerdict(taskID, jobModel.attemptEnded(taskID, reason, countsAgainstFrame, liveWorkersFor(taskID)));
}

// Failures in a row bar a worker from a job: a worker whose Blender is
// broken must not eat the job's attempts.
void Dialog::noteWorkerFailure(const QString &taskID)
{
    const QString jobID = jobModel.jobOfTask(taskID);
    const QString worker = jobModel.attempt(taskID)->worker;
    if (!workerRoster.taskFailed(worker, jobID, jobModel.frameOfTask(taskID)))
        return;
    const QString line = QStringLiteral("Worker %1 failed %2 tasks of job %3 in a row: it gets no more of them")
                             .arg(worker)
                             .arg(WorkerRoster::failuresInARowLimit)
                             .arg(jobID);
    ui->txtConsole->appendPlainText(line);
    serverMsgLogger(line);
}

int Dialog::liveWorkersFor(const QString &taskID) const
{
    const JobModel::Job *job = jobModel.job(jobModel.jobOfTask(taskID));
    return job ? workerRoster.liveWorkers(!job->settings.cpu) : 0;
}

void Dialog::applyVerdict(const QString &taskID, JobModel::Verdict verdict)
{
    const QString jobID = jobModel.jobOfTask(taskID);
    const int frame = jobModel.frameOfTask(taskID);
    if (verdict == JobModel::Verdict::Requeue) {
        requeueFrame(jobID, frame);
    } else if (verdict == JobModel::Verdict::FrameFailed) {
        const JobModel::Job *job = jobModel.job(jobID);
        const QStringList reasons = job->frames.value(frame).failureReasons;
        const QString line = QStringLiteral("Frame %1 of job %2 failed after %3 attempts: %4")
                                 .arg(frame)
                                 .arg(jobID)
                                 .arg(reasons.size())
                                 .arg(reasons.join(QStringLiteral("; ")));
        ui->txtConsole->appendPlainText(line);
        serverMsgLogger(line);
        jobJournal.frameFailed(jobID, frame, job->frames.value(frame).failureReasons);
        completeJobIfEnded(jobID);
    }
}

void Dialog::requeueFrame(const QString &jobID, int frame)
{
    const JobModel::Job *job = jobModel.job(jobID);
    if (!job)
        return;
    taskHandler.addTask(activeJobCount(), highPriority, frame, job->frameCount(), blenderEngine, job->settings.cpu,
                        job->settings.stereo3D, job->settings.scenePath, jobID);
    ui->txtConsole->appendPlainText(QStringLiteral("job successfully requeued! "));
}

void Dialog::taskRenderTimeManager(int renderTime)
{
    ++resendCounter;
    ui->txtConsole->appendPlainText(QStringLiteral("resendCounter++ ") + QString::number(resendCounter)
                                    + QStringLiteral("!!"));
    ui->txtConsole->appendPlainText(QStringLiteral("job render time:") + QString::number(renderTime)
                                    + QStringLiteral(" ms!"));
    if (renderTimes.size() >= renderTimesWindow && !renderTimes.isEmpty())
        renderTimes.removeFirst();
    renderTimes.append(renderTime);

    maxRenderTime = 0;
    for (int time : qAsConst(renderTimes))
        maxRenderTime = qMax(maxRenderTime, time);
}

// One overdue attempt per tick gets an extra worker; the attempt itself goes
// on, and whichever result comes first is stored.
void Dialog::checkOverdueTasks()
{
    const QString overdue = jobModel.nextOverdue(QDateTime::currentMSecsSinceEpoch(), maxRenderTime,
                                                 unknownRenderTimeLimitMs);
    if (!overdue.isEmpty())
        resendTask(overdue);
}

void Dialog::resendTask(QString taskID)
{
    jobModel.markOverdue(taskID);
    requeueFrame(jobModel.jobOfTask(taskID), jobModel.frameOfTask(taskID));
}

// Tasks of workers that went silent, or that answer free while a task is
// still out to them, go to other workers.
void Dialog::checkWorkerLiveness()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QStringList silent = workerRoster.markSilentOffline(now, workerSilenceLimitMs);
    for (const QString &worker : silent)
        serverMsgLogger(QStringLiteral("Worker ") + worker + QStringLiteral(" is silent: offline"));
    for (const QString &taskID : jobModel.liveTasks()) {
        const JobModel::Attempt *attempt = jobModel.attempt(taskID);
        const WorkerRoster::Worker *worker = workerRoster.worker(attempt->worker);
        if (!worker || worker->sendsInFlight > 0)
            continue;
        const bool gone = worker->state == WorkerRoster::State::Offline;
        const bool droppedIt = worker->state == WorkerRoster::State::Free
                               && worker->stateSinceMs > attempt->sentAtMs + WorkerRoster::answerSettleMs
                               && now - worker->stateSinceMs > freeAnswerGraceMs;
        if (gone || droppedIt) {
            ui->txtConsole->appendPlainText(QStringLiteral("Task %1 lost with worker %2").arg(taskID, attempt->worker));
            endAttempt(taskID, QStringLiteral("worker lost"), false);
        }
    }
}

// A job whose every worker of its kind is barred from it can render no more.
void Dialog::failJobsWithoutWorkers()
{
    for (const QString &jobID : jobModel.jobIDs()) {
        const JobModel::Job *job = jobModel.job(jobID);
        if (job->ended() || !workerRoster.allBarred(jobID, !job->settings.cpu))
            continue;
        const QList<int> failed = jobModel.failWaitingFrames(jobID, QStringLiteral("every worker is barred from the job"));
        if (failed.isEmpty())
            continue;
        for (int frame : failed)
            jobJournal.frameFailed(jobID, frame, job->frames.value(frame).failureReasons);
        const QString line = QStringLiteral("Job %1: every worker is barred from it, %2 waiting frames failed")
                                 .arg(jobID)
                                 .arg(failed.size());
        ui->txtConsole->appendPlainText(line);
        serverMsgLogger(line);
        completeJobIfEnded(jobID);
    }
}
