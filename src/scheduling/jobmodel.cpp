/*
 * Holds the state of every job, frame and send in memory and decides, event by event, whether a
 * frame is done, goes back to the queue or has failed. A send enters through attemptStarted, which
 * ties its task identifier to a job and frame; later calls give just that identifier, and frameOf
 * leads back to the records. A result passes acceptResult first, then frameStored or storeFailed,
 * while a send that ends without one goes through attemptEnded. Both failure routes meet in
 * settle, whose verdict tells the caller what to do. Clock readings are passed in by the caller.
 */
#include "scheduling/jobmodel.h"

#include <QCryptographicHash>
#include <QDateTime>

#include <algorithm>

// The flags can overlap, so the order of the tests decides. A frame being written when its job is
// cancelled has both storing and dropped set: it reads as Out until the write ends, then as Stored
// if that worked, else as Dropped.
JobModel::FrameState JobModel::Frame::state() const
{
    if (stored)
        return FrameState::Stored;
    if (failed)
        return FrameState::Failed;
    // A picture being written when its job was cancelled is still stored.
    if (storing)
        return FrameState::Out;
    if (dropped)
        return FrameState::Dropped;
    // Waiting covers a queued frame and also one that was taken from the queue but has nothing
    // out; requeue tells the two apart by the queued flag.
    return liveAttempts() > 0 ? FrameState::Out : FrameState::Waiting;
}

int JobModel::Frame::liveAttempts() const
{
    return int(std::count_if(attempts.cbegin(), attempts.cend(), [](const Attempt &a) { return a.live; }));
}

int JobModel::Job::frameCount() const
{
    return frames.size();
}

int JobModel::Job::count(FrameState state) const
{
    return int(std::count_if(frames.cbegin(), frames.cend(), [state](const Frame &f) { return f.state() == state; }));
}

JobModel::JobState JobModel::Job::state() const
{
    if (cancelled)
        return JobState::Cancelled;
    if (ended())
        return JobState::Finished;
    for (const Frame &frame : frames) {
        // Ended attempts stay in the list, so a single send is enough for Rendering, even when
        // nothing is out at the moment.
        if (frame.stored || frame.failed || !frame.attempts.isEmpty())
            return JobState::Rendering;
    }
    return JobState::Waiting;
}

bool JobModel::Job::ended() const
{
    if (cancelled)
        return true;
    // This is also true for a job without frames, which therefore reads as Finished at once.
    return std::all_of(frames.cbegin(), frames.cend(), [](const Frame &f) { return f.stored || f.failed; });
}

QList<int> JobModel::Job::failedFrames() const
{
    QList<int> failed;
    for (const Frame &frame : frames) {
        if (frame.failed)
            failed << frame.number;
    }
    return failed;
}

int JobModel::Job::maxRenderTime() const
{
    // 0 stands for "no times yet"; nextOverdue relies on it to fall back to another limit.
    return renderTimes.isEmpty() ? 0 : *std::max_element(renderTimes.cbegin(), renderTimes.cend());
}

QString JobModel::Job::displayName() const
{
    return sceneName + QStringLiteral(" \u00b7 ")
           + QDateTime::fromMSecsSinceEpoch(submittedMs).toString(QStringLiteral("hh:mm:ss"));
}

QString JobModel::digestOf(const QByteArray &scene)
{
    return QString::fromLatin1(QCryptographicHash::hash(scene, QCryptographicHash::Md5).toHex());
}

JobModel::JobModel(QObject *parent)
    : QObject(parent)
{
}

// An identifier that is already known keeps its place in the order, but its job is replaced whole,
// frames and render times included. The reference returned points into the hash, so it should not
// be kept across later changes to the jobs.
const JobModel::Job &JobModel::addJob(const QString &jobID, const Settings &settings, const QString &sceneFile,
                                      qint64 sceneSize, const QString &digest, qint64 nowMs)
{
    if (!jobs.contains(jobID))
        order << jobID;
    Job &job = jobs[jobID];
    job = Job();
    job.id = jobID;
    job.settings = settings;
    // A split yields at least one part, so last() has something to return even for an empty path;
    // "a/b/c" gives "c".
    job.sceneName = settings.scenePath.split(QLatin1Char('/')).last();
    job.sceneFile = sceneFile;
    job.sceneSize = sceneSize;
    job.digest = digest;
    job.submittedMs = nowMs;
    // Both ends are included: 1 to 3 makes three frames, and an end below the start makes none.
    // The map keeps frames in ascending number, which is the order the lists returned by other
    // methods follow.
    for (int number = settings.startFrame; number <= settings.endFrame; ++number) {
        Frame &frame = job.frames[number];
        frame.number = number;
        frame.queued = true;
    }
    emit jobChanged(jobID);
    return job;
}

// Numbers the job does not have are skipped. No render times are added, so restored frames have no
// influence on the limit used by nextOverdue.
void JobModel::restoreStoredFrames(const QString &jobID, const QSet<int> &frames)
{
    auto job = jobs.find(jobID);
    if (job == jobs.end())
        return;
    for (int number : frames) {
        auto frame = job->frames.find(number);
        if (frame == job->frames.end())
            continue;
        frame->stored = true;
        frame->queued = false;
    }
    emit jobChanged(jobID);
}

const JobModel::Job *JobModel::job(const QString &jobID) const
{
    const auto found = jobs.constFind(jobID);
    return found == jobs.constEnd() ? nullptr : &found.value();
}

QStringList JobModel::jobIDs() const
{
    return order;
}

const JobModel::Attempt *JobModel::attempt(const QString &taskID) const
{
    Attempt *found = nullptr;
    // frameOf is not const because it hands out pointers for changing records; here it is used for
    // the lookup alone, so casting const away changes no state.
    const_cast<JobModel *>(this)->frameOf(taskID, nullptr, &found);
    return found;
}

QString JobModel::jobOfTask(const QString &taskID) const
{
    return tasks.value(taskID).first;
}

// An unknown task gives 0, which can also be a real frame number; jobOfTask tells the two apart by
// returning an empty string.
int JobModel::frameOfTask(const QString &taskID) const
{
    return tasks.value(taskID).second;
}

int JobModel::liveAttemptCount() const
{
    int live = 0;
    for (const Job &job : jobs) {
        for (const Frame &frame : job.frames)
            live += frame.liveAttempts();
    }
    return live;
}

QStringList JobModel::liveTasks() const
{
    // Pointers into the jobs are enough here, since nothing changes the model before their
    // identifiers are copied out.
    QList<const Attempt *> live;
    for (const QString &id : order) {
        for (const Frame &frame : jobs.constFind(id)->frames) {
            for (const Attempt &attempt : frame.attempts) {
                if (attempt.live)
                    live << &attempt;
            }
        }
    }
    // Stable, so sends with the same time stay in order of job submission, then of frame number.
    std::stable_sort(live.begin(), live.end(),
                     [](const Attempt *a, const Attempt *b) { return a->sentAtMs < b->sentAtMs; });
    QStringList ids;
    for (const Attempt *attempt : live)
        ids << attempt->taskID;
    return ids;
}

// Writes the outputs only on success, and the attempt only when the frame lists it. Callers
// therefore start with null pointers and test the attempt separately from the frame.
JobModel::Frame *JobModel::frameOf(const QString &taskID, Job **owner, Attempt **attempt)
{
    const auto task = tasks.constFind(taskID);
    if (task == tasks.constEnd())
        return nullptr;
    auto job = jobs.find(task->first);
    if (job == jobs.end())
        return nullptr;
    auto frame = job->frames.find(task->second);
    if (frame == job->frames.end())
        return nullptr;
    if (owner)
        *owner = &job.value();
    if (attempt) {
        for (Attempt &candidate : frame->attempts) {
            if (candidate.taskID == taskID)
                *attempt = &candidate;
        }
    }
    return &frame.value();
}

// Attempts still out are no obstacle: markOverdue queues a frame that is already on a worker
// precisely so that it can be sent once more.
bool JobModel::isDispatchable(const QString &jobID, int frame) const
{
    const Job *owner = job(jobID);
    if (!owner || owner->cancelled)
        return false;
    const auto found = owner->frames.constFind(frame);
    return found != owner->frames.constEnd() && found->queued && !found->stored && !found->failed;
}

// Between this call and attemptStarted the frame is neither queued nor out. If the send never
// comes about, requeue is the way back, as it accepts exactly that state.
void JobModel::frameTaken(const QString &jobID, int frame)
{
    auto job = jobs.find(jobID);
    if (job == jobs.end() || !job->frames.contains(frame))
        return;
    job->frames[frame].queued = false;
}

bool JobModel::attemptStarted(const QString &jobID, int frame, const QString &taskID, const QString &worker,
                              qint64 nowMs)
{
    auto job = jobs.find(jobID);
    // Task identifiers must be unique across all jobs, since frameOf finds a frame by identifier
    // alone. On false nothing has changed, and the queued flag is left as it was.
    if (job == jobs.end() || !job->frames.contains(frame) || tasks.contains(taskID))
        return false;
    Attempt attempt;
    attempt.taskID = taskID;
    attempt.worker = worker;
    bool timeOk = false;
    // The text before the first '#' is taken as the send time if it is a number: "5000#2" gives
    // 5000. Otherwise the caller's clock is used.
    const qint64 sentAt = taskID.section(QLatin1Char('#'), 0, 0).toLongLong(&timeOk);
    attempt.sentAtMs = timeOk ? sentAt : nowMs;
    Frame &target = job->frames[frame];
    target.queued = false;
    target.attempts << attempt;
    tasks.insert(taskID, qMakePair(jobID, frame));
    emit jobChanged(jobID);
    return true;
}

bool JobModel::requeue(const QString &jobID, int frame)
{
    auto job = jobs.find(jobID);
    if (job == jobs.end() || job->cancelled || !job->frames.contains(frame))
        return false;
    Frame &target = job->frames[frame];
    // Refusing a frame that is already queued keeps the caller from putting a second task for it
    // in the queue.
    if (target.state() != FrameState::Waiting || target.queued)
        return false;
    target.queued = true;
    emit jobChanged(jobID);
    return true;
}

// Checks run from the identifier to the sender, the job and then the frame, and the first that
// fails names the refusal. Whether the attempt is still live is not asked, so a result that comes
// after attemptEnded is still accepted while the frame has no picture.
JobModel::Acceptance JobModel::acceptResult(const QString &taskID, const QString &peer, qint64 nowMs)
{
    Job *owner = nullptr;
    Attempt *sent = nullptr;
    Frame *frame = frameOf(taskID, &owner, &sent);
    if (!frame || !sent)
        return Acceptance::UnknownTask;
    if (sent->worker != peer)
        return Acceptance::WrongWorker;
    if (owner->cancelled)
        return Acceptance::JobCancelled;
    if (frame->stored || frame->storing || frame->failed) {
        // Its worker is done with it: should the picture being written fail,
        // nothing is left waiting on this attempt.
        sent->live = false;
        return Acceptance::FrameDone;
    }
    // Reserves the frame: until frameStored or storeFailed clears the flag, a result from another
    // attempt gets FrameDone. The attempt stops being live here, so a later attemptEnded for it,
    // say when its worker disconnects, has no effect.
    frame->storing = true;
    sent->live = false;
    sent->resultAtMs = nowMs;
    emit jobChanged(owner->id);
    return Acceptance::Accept;
}

bool JobModel::frameStored(const QString &taskID, qint64 nowMs)
{
    Job *owner = nullptr;
    Attempt *sent = nullptr;
    Frame *frame = frameOf(taskID, &owner, &sent);
    if (!frame || !sent)
        return false;
    frame->storing = false;
    frame->stored = true;
    frame->queued = false;
    frame->storedBy = sent->worker;
    frame->storedTask = taskID;
    // Copies are returned, so the signals below can still name these attempts even if a slot
    // changes the model.
    const QList<Attempt> superseded = endOtherAttempts(*frame, taskID);
    // A sliding window: with ten times held, the oldest goes before the new one is added, so the
    // job's limit follows its recent frames.
    if (owner->renderTimes.size() >= renderTimesWindow)
        owner->renderTimes.removeFirst();
    // Sent at 1000, result at 61000 and stored at 90000 gives 60000 ms, without the wait for the
    // disk. The caller's clock steps in when no result time was noted, and the floor of 0 covers a
    // send time later than the result.
    const qint64 resultAtMs = sent->resultAtMs > 0 ? sent->resultAtMs : nowMs;
    owner->renderTimes << int(qMax<qint64>(0, resultAtMs - sent->sentAtMs));
    latestStoringJob = owner->id;
    // Taken before any signal goes out, so the answer describes this store and not what a slot did
    // afterwards.
    const bool ended = owner->ended();
    emit jobChanged(owner->id);
    for (const Attempt &attempt : superseded)
        emit attemptSuperseded(attempt.taskID, attempt.worker, false);
    return ended;
}

// Comes between acceptResult and frameStored, and leaves storing set. The attempts ended here are
// no longer live, so frameStored does not report them a second time.
void JobModel::frameHeld(const QString &taskID)
{
    Job *owner = nullptr;
    Frame *frame = frameOf(taskID, &owner, nullptr);
    if (!frame)
        return;
    const QList<Attempt> superseded = endOtherAttempts(*frame, taskID);
    if (superseded.isEmpty())
        return;
    emit jobChanged(owner->id);
    for (const Attempt &attempt : superseded)
        emit attemptSuperseded(attempt.taskID, attempt.worker, true);
}

// Every attempt of the frame is over once one of them has its picture; the
// others that were still out are returned.
QList<JobModel::Attempt> JobModel::endOtherAttempts(Frame &frame, const QString &taskID)
{
    QList<Attempt> superseded;
    for (Attempt &other : frame.attempts) {
        // Copied before its flag is cleared. The attempt named by taskID is ended as well but not
        // returned, as it was not superseded.
        if (other.live && other.taskID != taskID)
            superseded << other;
        other.live = false;
    }
    return superseded;
}

// Shared end of attemptEnded and storeFailed. A frame with a picture, a failure or a write under
// way is left alone, as is one in a cancelled job.
JobModel::Verdict JobModel::settle(Job &job, Frame &frame, int workersOfKind)
{
    // An attempt left alone may get an extra worker again.
    if (frame.liveAttempts() == 1) {
        for (Attempt &attempt : frame.attempts)
            attempt.overdue = false;
    }
    Verdict verdict = Verdict::None;
    if (frame.stored || frame.failed || frame.storing || job.cancelled) {
        verdict = Verdict::None;
    } else if (frame.failureReasons.size() >= failedAttemptsLimit
               && frame.failedOn.size() >= qBound(1, workersOfKind, failedAttemptsLimit)) {
        frame.failed = true;
        frame.queued = false;
        for (Attempt &attempt : frame.attempts)
            attempt.live = false;
        verdict = Verdict::FrameFailed;
    } else if (frame.liveAttempts() == 0 && !frame.queued) {
        frame.queued = true;
        verdict = Verdict::Requeue;
    }
    emit jobChanged(job.id);
    return verdict;
}

JobModel::Verdict JobModel::attemptEnded(const QString &taskID, const QString &reason, bool countsAgainstFrame,
                                         int workersOfKind)
{
    Job *owner = nullptr;
    Attempt *sent = nullptr;
    Frame *frame = frameOf(taskID, &owner, &sent);
    // An attempt ends once. A second report, or one that follows an accepted or superseded result,
    // is ignored and so cannot count a failure twice.
    if (!frame || !sent || !sent->live)
        return Verdict::None;
    sent->live = false;
    if (countsAgainstFrame) {
        frame->failureReasons << sent->worker + QStringLiteral(": ") + reason;
        frame->failedOn.insert(sent->worker);
    }
    return settle(*owner, *frame, workersOfKind);
}

JobModel::Verdict JobModel::storeFailed(const QString &taskID, const QString &reason, bool countsAgainstFrame,
                                        int workersOfKind)
{
    Job *owner = nullptr;
    Attempt *sent = nullptr;
    Frame *frame = frameOf(taskID, &owner, &sent);
    // Tests storing and not live, because acceptResult has already ended the attempt. A second
    // report of the same failed write stops here.
    if (!frame || !sent || !frame->storing)
        return Verdict::None;
    frame->storing = false;
    if (countsAgainstFrame) {
        frame->failureReasons << sent->worker + QStringLiteral(": ") + reason;
        frame->failedOn.insert(sent->worker);
    }
    return settle(*owner, *frame, workersOfKind);
}

namespace {
// The latest send time among live attempts, or 0 when none is out.
qint64 youngestLiveAttemptMs(const JobModel::Frame &frame)
{
    qint64 youngest = 0;
    for (const JobModel::Attempt &attempt : frame.attempts) {
        if (attempt.live)
            youngest = qMax(youngest, attempt.sentAtMs);
    }
    return youngest;
}
} // namespace

QString JobModel::nextOverdue(qint64 nowMs, int fallbackMaxMs, qint64 fixedLimitMs) const
{
    const Attempt *oldest = nullptr;
    for (const QString &id : order) {
        const Job &job = *jobs.constFind(id);
        if (job.cancelled)
            continue;
        const int ownMax = job.maxRenderTime();
        // Twice the job's own longest time, else twice the fallback, else the fixed limit: a
        // longest frame of 20000 ms allows 40000 ms. The cast comes before the doubling so that
        // large values do not overflow an int.
        const qint64 limit = ownMax > 0 ? 2 * qint64(ownMax) : (fallbackMaxMs > 0 ? 2 * qint64(fallbackMaxMs) : fixedLimitMs);
        for (const Frame &frame : job.frames) {
            // The youngest live attempt must be past the limit too. At 100000 with a limit of
            // 40000, a send at 70000 holds the frame back even if another went out at 10000.
            if (frame.queued || frame.storing || frame.stored || frame.failed
                || frame.liveAttempts() >= maxLiveAttempts || youngestLiveAttemptMs(frame) >= nowMs - limit)
                continue;
            for (const Attempt &attempt : frame.attempts) {
                // Attempts already marked overdue are passed over, so each mark leads to one extra
                // send. On equal send times the first one found stays.
                if (attempt.live && !attempt.overdue && nowMs - attempt.sentAtMs > limit
                    && (!oldest || attempt.sentAtMs < oldest->sentAtMs))
                    oldest = &attempt;
            }
        }
    }
    return oldest ? oldest->taskID : QString();
}

int JobModel::recentMaxRenderTime() const
{
    const auto latest = jobs.constFind(latestStoringJob);
    return latest == jobs.constEnd() ? 0 : latest->maxRenderTime();
}

// Queues the frame although it is still out. The queued flag keeps nextOverdue away from it until
// the extra send has started, and the overdue flag keeps this attempt from being chosen again
// unless settle clears it.
void JobModel::markOverdue(const QString &taskID)
{
    Job *owner = nullptr;
    Attempt *sent = nullptr;
    Frame *frame = frameOf(taskID, &owner, &sent);
    if (!frame || !sent)
        return;
    sent->overdue = true;
    frame->queued = true;
    emit jobChanged(owner->id);
}

QList<int> JobModel::failWaitingFrames(const QString &jobID, const QString &reason)
{
    QList<int> failed;
    auto job = jobs.find(jobID);
    if (job == jobs.end() || job->cancelled)
        return failed;
    for (Frame &frame : job->frames) {
        // Takes frames that are not queued as well, as long as nothing is out for them. Frames on
        // a worker or being written go on and may still be stored.
        if (frame.state() != FrameState::Waiting)
            continue;
        frame.queued = false;
        frame.failed = true;
        frame.failureReasons << reason;
        failed << frame.number;
    }
    if (!failed.isEmpty())
        emit jobChanged(jobID);
    return failed;
}

QList<int> JobModel::cancelJob(const QString &jobID, qint64 nowMs)
{
    QList<int> waiting;
    auto job = jobs.find(jobID);
    // A cancelled job counts as ended, so cancelling twice changes nothing and keeps the first
    // finish time.
    if (job == jobs.end() || job->ended())
        return waiting;
    job->cancelled = true;
    job->finishedMs = nowMs;
    for (Frame &frame : job->frames) {
        // Read before the flag is cleared. The list includes frames queued for an extra worker
        // while still out, since they have a queue entry too.
        if (frame.queued)
            waiting << frame.number;
        frame.queued = false;
        // Also set for a frame being written; state() puts storing and stored first, so its
        // picture still counts if the write succeeds.
        frame.dropped = !frame.stored && !frame.failed;
        for (Attempt &attempt : frame.attempts)
            attempt.live = false;
    }
    emit jobChanged(jobID);
    return waiting;
}

QList<int> JobModel::retryFailedFrames(const QString &jobID)
{
    QList<int> retried;
    auto job = jobs.find(jobID);
    if (job == jobs.end() || job->cancelled)
        return retried;
    for (Frame &frame : job->frames) {
        if (!frame.failed)
            continue;
        frame.failed = false;
        frame.queued = true;
        // Both records must go: with the old reasons and workers kept, settle could fail the frame
        // again at its first new failure. Past attempts stay, so their task identifiers are still
        // recognised.
        frame.failureReasons.clear();
        frame.failedOn.clear();
        retried << frame.number;
    }
    if (!retried.isEmpty()) {
        // The job has work again, so its earlier finish time no longer holds.
        job->finishedMs = 0;
        emit jobChanged(jobID);
    }
    return retried;
}

// frameStored and failWaitingFrames do not record a finish time themselves; the caller does it
// here once the job has ended.
void JobModel::setFinished(const QString &jobID, qint64 nowMs)
{
    auto job = jobs.find(jobID);
    if (job == jobs.end())
        return;
    job->finishedMs = nowMs;
    emit jobChanged(jobID);
}
