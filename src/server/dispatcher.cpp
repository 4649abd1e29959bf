#include "server/dispatcher.h"

#include <QDateTime>
#include <QFileInfo>
#include <QSharedPointer>

#include "discovery/workerroster.h"
#include "scheduling/jobjournal.h"
#include "server/calldigest.h"
#include "server/serverconsole.h"
#include "server/serversettings.h"
#include "transport/task_server.h"

namespace {
const QString blenderEngine = QStringLiteral("BLENDER");
} // namespace

Dispatcher::Dispatcher(JobModel &jobs, WorkerRoster &roster, TaskHandler &queues, JobJournal &journal,
                       ServerConsole &console, CallDigest &calls, const ServerSettings &settings, QObject *parent)
    : QObject(parent)
    , jobs(jobs)
    , roster(roster)
    , queues(queues)
    , journal(journal)
    , console(console)
    , calls(calls)
    , settings(settings)
{
}

Dispatcher::~Dispatcher()
{
    for (Task_Server *sender : findChildren<Task_Server *>()) {
        sender->disconnect();
        delete sender;
    }
}

int Dispatcher::activeJobCount() const
{
    int active = 0;
    for (const QString &jobID : jobs.jobIDs())
        active += jobs.job(jobID)->ended() ? 0 : 1;
    return active;
}

int Dispatcher::tasksOut() const
{
    return jobs.liveAttemptCount();
}

void Dispatcher::queueFrames(const JobModel::Job &job, const QList<int> &frames)
{
    for (int frame : frames)
        queues.addTask(activeJobCount(), job.settings.priority, frame, job.frameCount(), blenderEngine,
                       job.settings.cpu, job.settings.stereo3D, job.settings.scenePath, job.id);
}

void Dispatcher::requeueFrame(const QString &jobID, int frame, bool knownLost)
{
    const JobModel::Job *job = jobs.job(jobID);
    if (!job)
        return;
    if (knownLost)
        queues.addTaskAhead(activeJobCount(), frame, job->frameCount(), blenderEngine, job->settings.cpu,
                            job->settings.stereo3D, job->settings.scenePath, jobID);
    else
        queues.addTask(activeJobCount(), highPriority, frame, job->frameCount(), blenderEngine, job->settings.cpu,
                       job->settings.stereo3D, job->settings.scenePath, jobID);
    console.say(QStringLiteral("job successfully requeued! "));
    if (knownLost)
        emit lostFrameQueued();
}

// A task no listed worker may take now (its job has barred them, or its
// frame waits for a worker that has not failed it) keeps its place, and the
// tasks behind it still go out.
void Dispatcher::dispatch(bool cpuKind, int maxTasks)
{
    handOut(cpuKind, maxTasks);
    followWaitingJob();
}

// The calls carry the scene of the job whose frames go out next, so that
// its frames go without their scene to the workers that hold it, however
// many jobs wait behind it.
void Dispatcher::followWaitingJob()
{
    for (const bool cpuKind : {true, false}) {
        for (int i = 0; i < queues.waitingCount(cpuKind); ++i) {
            const JobModel::Job *job = jobs.job(queues.waitingAt(cpuKind, i).jobID);
            if (job && !job->ended()) {
                calls.follow(job->digest, QDateTime::currentMSecsSinceEpoch());
                return;
            }
        }
    }
}

void Dispatcher::handOut(bool cpuKind, int maxTasks)
{
    const bool gpu = !cpuKind;
    const QQueue<RenderNode::Node> &workers = roster.freeList(gpu);
    // Jobs that have barred every listed worker; taking workers off the list
    // never lifts that, so their other tasks are passed over unasked.
    QSet<QString> barredFromAll;
    int index = 0;
    while (maxTasks != 0 && index < queues.waitingCount(cpuKind)) {
        while (!workers.isEmpty() && !workers.head().online)
            roster.takeListed(gpu, 0);
        if (workers.isEmpty())
            return;
        const TaskHandler::taskStc &task = queues.waitingAt(cpuKind, index);
        // A frame stored by a late result, failed, or of a cancelled job
        // leaves the queue unsent.
        if (!jobs.isDispatchable(task.jobID, task.startFrame)) {
            queues.takeWaitingAt(cpuKind, index);
            continue;
        }
        if (barredFromAll.contains(task.jobID)) {
            ++index;
            continue;
        }
        if (!sceneKept(task.jobID)) {
            const JobModel::Job *job = jobs.job(task.jobID);
            const QString reason = QStringLiteral("its scene's copy %1 is gone or damaged").arg(job->sceneFile);
            const int failed = failWaitingFrames(task.jobID, reason);
            if (failed > 0) {
                console.sayAndLog(
                    QStringLiteral("Job %1: %2, %3 waiting frames failed").arg(task.jobID, reason).arg(failed));
                emit frameFailed(task.jobID);
            }
            // A frame still out waits for its attempt, which queues it again.
            const TaskHandler::taskStc lost = queues.takeWaitingAt(cpuKind, index);
            jobs.frameTaken(lost.jobID, lost.startFrame);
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
        const RenderNode::Node worker = roster.takeListed(gpu, chosen);
        send(queues.takeWaitingAt(cpuKind, index), worker.ip);
        if (maxTasks > 0)
            --maxTasks;
    }
}

// The listed worker that takes the task: one that has not failed this frame
// before wins, then one that has stored a frame, then one heard from more
// than once, then the earliest listed; -1 when every listed worker is barred
// from the task's job (everyWorkerBarred), or when only workers that failed
// the frame are listed while another may take it.
int Dispatcher::chooseWorker(const QQueue<RenderNode::Node> &workers, const TaskHandler::taskStc &task,
                             bool &everyWorkerBarred) const
{
    const JobModel::Job *job = jobs.job(task.jobID);
    const QSet<QString> failedOn = job ? job->frames.value(task.startFrame).failedOn : QSet<QString>();
    // An answer is easily forged, a stored frame is not.
    int best = -1;
    int bestRank = 0;
    for (int i = 0; i < workers.size(); ++i) {
        const RenderNode::Node &worker = workers.at(i);
        if (!worker.online || roster.isBarred(worker.ip, task.jobID))
            continue;
        const WorkerRoster::Worker *known = roster.worker(worker.ip);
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
        && roster.someoneElseMayTake(task.jobID, !job->settings.cpu, failedOn))
        return -1;
    return best;
}

void Dispatcher::send(const TaskHandler::taskStc &task, const QString &worker)
{
    const JobModel::Job *job = jobs.job(task.jobID);
    // An empty scene only to a worker that showed it holds this job's scene
    // since anything else went to it, and whose own mark agrees: it compares
    // with the scene of the hash calls.
    const bool workerHoldsScene = roster.holdsScene(worker, job->digest) && job->digest == calls.scene();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (workerHoldsScene)
        calls.sentWithoutScene(now);
    jobs.frameTaken(task.jobID, task.startFrame);
    roster.sendStarted(worker, task.jobID, task.startFrame, now);

    // Deletes itself when its transfer has ended; the dispatcher takes it
    // along when it goes first.
    auto *sender = new Task_Server;
    sender->setParent(this);
    sender->setFarmKey(settings.farmKey);
    sender->initTask(task.filePath, task.startFrame, task.totalFrames, task.renderEngine, task.cpu, task.stereo3D,
                     job->sceneFile, task.jobID, workerHoldsScene);
    connect(sender, &Task_Server::sendProgress, this, &Dispatcher::sendProgress);
    // What a send reports belongs to its own frame and worker.
    auto state = QSharedPointer<SendState>::create();
    state->sender = sender;
    connect(sender, &Task_Server::sendProgress, this, [state](int percent) {
        if (percent > 0)
            state->transferStarted = true;
    });
    const QString jobID = task.jobID;
    const int frame = task.startFrame;
    const bool wholeScene = !workerHoldsScene;
    connect(sender, &Task_Server::sendJobSent, this, [this, jobID, frame, worker, wholeScene, state](const QString &report) {
        onSendReport(jobID, frame, worker, wholeScene, report, *state);
        if (state->reported && !state->taskID.isEmpty())
            sends.insert(state->taskID, state);
    });
    connect(sender, &QObject::destroyed, this, [this, state]() { sends.remove(state->taskID); });
    sender->sendTo(worker, settings.workerTaskPort);
}

// The sender reports twice for a task that went out (before connecting and
// after the last byte) and once, without "%", for one that failed.
void Dispatcher::onSendReport(const QString &jobID, int frame, const QString &worker, bool wholeScene,
                              const QString &report, SendState &state)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const int separator = report.indexOf(QLatin1Char('%'));
    if (separator >= 0) {
        if (state.reported) {
            const JobModel::Job *job = jobs.job(jobID);
            const QString digest = job ? job->digest : QString();
            roster.sendEnded(worker, true, wholeScene, digest, job ? job->sceneName : QString(),
                             calls.markAgrees(digest, now), now);
            return;
        }
        state.reported = true;
        emit taskSent(report.split(QLatin1Char('%')));
        // Another job's task took the same identifier: this send's result
        // could not be told apart, so the frame goes out again.
        if (jobs.attemptStarted(jobID, frame, report.left(separator), worker, now)) {
            state.taskID = report.left(separator);
            roster.taskIdentified(worker, state.taskID);
        } else if (jobs.requeue(jobID, frame)) {
            requeueFrame(jobID, frame, true);
        }
        return;
    }

    roster.sendEnded(worker, false, wholeScene, QString(), QString(), false, now);
    if (state.answered)
        return;
    console.sayAndLog(report);
    if (state.taskID.isEmpty())
        return;
    // A worker that could not be reached got nothing: the frame is not to
    // blame, the address is.
    if (!state.transferStarted)
        roster.markUnreachable(worker, now);
    endAttempt(state.taskID, QStringLiteral("transfer failed: ") + report, state.transferStarted);
    emit tasksOutChanged(tasksOut());
}

void Dispatcher::taskRefused(const QString &taskID, bool workersFault, const QString &reason)
{
    const JobModel::Attempt *attempt = jobs.attempt(taskID);
    if (!attempt || !attempt->live)
        return;
    const QString worker = attempt->worker;
    // The worker read only the task's first bytes: the rest need not go.
    const QSharedPointer<SendState> send = sends.value(taskID);
    if (send && send->sender) {
        send->answered = true;
        send->sender->cancel(QStringLiteral("the worker answered"));
    }
    // Whatever went out, the worker did not take its scene.
    roster.forgetHeldScene(worker);
    console.sayAndLog(QStringLiteral("Task %1 %2 by worker %3: %4")
                          .arg(taskID, workersFault ? QStringLiteral("not rendered") : QStringLiteral("declined"),
                               worker, reason));
    endAttempt(taskID, QStringLiteral("not rendered: ") + reason, workersFault);
    emit tasksOutChanged(tasksOut());
}

void Dispatcher::endAttempt(const QString &taskID, const QString &reason, bool countsAgainstFrame)
{
    const JobModel::Attempt *attempt = jobs.attempt(taskID);
    if (!attempt || !attempt->live)
        return;
    bool gpu = false;
    roster.outcomeKnown(attempt->worker, taskID, QDateTime::currentMSecsSinceEpoch(), gpu);
    if (countsAgainstFrame)
        noteWorkerFailure(taskID);
    else
        roster.taskEnded(attempt->worker, jobs.jobOfTask(taskID), jobs.frameOfTask(taskID));
    applyVerdict(taskID, jobs.attemptEnded(taskID, reason, countsAgainstFrame, liveWorkersFor(taskID)));
}

// Failures in a row bar a worker from a job: a worker whose Blender is
// broken must not eat the job's attempts.
void Dispatcher::noteWorkerFailure(const QString &taskID)
{
    const QString jobID = jobs.jobOfTask(taskID);
    const QString worker = jobs.attempt(taskID)->worker;
    if (!roster.taskFailed(worker, jobID, jobs.frameOfTask(taskID)))
        return;
    console.sayAndLog(QStringLiteral("Worker %1 failed %2 tasks of job %3 in a row: it gets no more of them")
                          .arg(worker)
                          .arg(WorkerRoster::failuresInARowLimit)
                          .arg(jobID));
}

int Dispatcher::liveWorkersFor(const QString &taskID) const
{
    const JobModel::Job *job = jobs.job(jobs.jobOfTask(taskID));
    return job ? roster.liveWorkers(!job->settings.cpu) : 0;
}

void Dispatcher::applyVerdict(const QString &taskID, JobModel::Verdict verdict)
{
    const QString jobID = jobs.jobOfTask(taskID);
    const int frame = jobs.frameOfTask(taskID);
    if (verdict == JobModel::Verdict::Requeue) {
        requeueFrame(jobID, frame, true);
    } else if (verdict == JobModel::Verdict::FrameFailed) {
        const QStringList reasons = jobs.job(jobID)->frames.value(frame).failureReasons;
        console.sayAndLog(QStringLiteral("Frame %1 of job %2 failed after %3 attempts: %4")
                              .arg(frame)
                              .arg(jobID)
                              .arg(reasons.size())
                              .arg(reasons.join(QStringLiteral("; "))));
        journal.frameFailed(jobID, frame, reasons);
        emit frameFailed(jobID);
    }
}

// One overdue attempt per tick gets an extra worker; the attempt itself goes
// on, and whichever result comes first is stored.
void Dispatcher::checkOverdueTasks()
{
    const QString overdue = jobs.nextOverdue(QDateTime::currentMSecsSinceEpoch(), jobs.recentMaxRenderTime(),
                                             settings.unknownRenderTimeLimitMs);
    if (overdue.isEmpty())
        return;
    jobs.markOverdue(overdue);
    requeueFrame(jobs.jobOfTask(overdue), jobs.frameOfTask(overdue), false);
}

// Tasks of workers that went silent, or that answer free while a task is
// still out to them, go to other workers.
void Dispatcher::checkWorkerLiveness()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QStringList silent = roster.markSilentOffline(now, settings.workerSilenceLimitMs);
    for (const QString &worker : silent)
        console.log(QStringLiteral("Worker ") + worker + QStringLiteral(" is silent: offline"));
    for (const QString &taskID : jobs.liveTasks()) {
        const JobModel::Attempt *attempt = jobs.attempt(taskID);
        const WorkerRoster::Worker *worker = roster.worker(attempt->worker);
        if (!worker || worker->sendsInFlight > 0)
            continue;
        if (letGo(*worker, attempt->sentAtMs, now)) {
            console.say(QStringLiteral("Task %1 lost with worker %2").arg(taskID, attempt->worker));
            endAttempt(taskID, QStringLiteral("worker lost"), false);
        }
    }
    // A task whose frame was stored from another worker ends no attempt:
    // the same signs tell that its own worker has let it go.
    for (const QString &address : roster.addresses()) {
        const WorkerRoster::Worker *worker = roster.worker(address);
        const JobModel::Attempt *attempt = jobs.attempt(worker->taskOut);
        if (!attempt || attempt->live || worker->sendsInFlight > 0)
            continue;
        bool gpu = false;
        if (letGo(*worker, attempt->sentAtMs, now))
            roster.outcomeKnown(address, worker->taskOut, now, gpu);
    }
}

void Dispatcher::setResultArriving(std::function<bool(const QString &worker)> probe)
{
    resultArriving = std::move(probe);
}

// Gone, or free again well after the task went out, with no result of it
// arriving, and for longer than its connection takes to reach the server.
bool Dispatcher::letGo(const WorkerRoster::Worker &worker, qint64 sentAtMs, qint64 nowMs) const
{
    if (worker.state == WorkerRoster::State::Offline)
        return true;
    if (resultArriving && resultArriving(worker.address))
        return false;
    return worker.state == WorkerRoster::State::Free && worker.stateSinceMs > sentAtMs + roster.answerSettleMs()
           && nowMs - worker.stateSinceMs > settings.freeAnswerGraceMs;
}

// A job whose every worker of its kind is barred from it can render no more.
void Dispatcher::failJobsWithoutWorkers()
{
    for (const QString &jobID : jobs.jobIDs()) {
        const JobModel::Job *job = jobs.job(jobID);
        if (job->ended() || !roster.allBarred(jobID, !job->settings.cpu))
            continue;
        const int failed = failWaitingFrames(jobID, QStringLiteral("every worker is barred from the job"));
        if (failed == 0)
            continue;
        console.sayAndLog(QStringLiteral("Job %1: every worker is barred from it, %2 waiting frames failed")
                              .arg(jobID)
                              .arg(failed));
        emit frameFailed(jobID);
    }
}

int Dispatcher::failWaitingFrames(const QString &jobID, const QString &reason)
{
    const QList<int> failed = jobs.failWaitingFrames(jobID, reason);
    if (failed.isEmpty())
        return 0;
    for (int frame : failed)
        journal.frameFailed(jobID, frame, jobs.job(jobID)->frames.value(frame).failureReasons);
    return failed.size();
}

// A stat, not a read: the copy was checked when it was made, and a send that
// finds it short fails as a broken transfer.
bool Dispatcher::sceneKept(const QString &jobID) const
{
    const JobModel::Job *job = jobs.job(jobID);
    const QFileInfo copy(job->sceneFile);
    return copy.isFile() && copy.size() == job->sceneSize;
}
