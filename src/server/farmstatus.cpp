/*
 * Builds the farm's status as one compact JSON document from the job model and the worker roster.
 * json() walks both, hands each job and worker to a helper that returns its object, then wraps the
 * two lists with the farm-wide values. The job helper calls back into etaSeconds() and
 * jobStateName(), which other code can also use alone. Nothing is kept between calls, so the
 * result reflects the arguments as they stand. Several values that may be absent go out as JSON
 * null.
 */
#include "server/farmstatus.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "discovery/workerroster.h"
#include "scheduling/jobmodel.h"

namespace {
QString frameStateName(JobModel::FrameState state)
{
    switch (state) {
    case JobModel::FrameState::Waiting:
        return QStringLiteral("waiting");
    case JobModel::FrameState::Out:
        return QStringLiteral("out");
    case JobModel::FrameState::Stored:
        return QStringLiteral("stored");
    case JobModel::FrameState::Failed:
        return QStringLiteral("failed");
    case JobModel::FrameState::Dropped:
        return QStringLiteral("dropped");
    }
    // A state without a case above would reach the page as an empty string.
    return QString();
}

QString workerStateName(WorkerRoster::State state)
{
    switch (state) {
    case WorkerRoster::State::Free:
        return QStringLiteral("free");
    case WorkerRoster::State::Busy:
        return QStringLiteral("busy");
    case WorkerRoster::State::Offline:
        return QStringLiteral("offline");
    }
    return QString();
}

// Zero and negative times mean "not yet" and become null. JSON numbers are doubles here, which
// hold whole milliseconds exactly up to 2^53.
QJsonValue timeOrNull(qint64 ms)
{
    return ms > 0 ? QJsonValue(double(ms)) : QJsonValue();
}

QJsonObject jobObject(const JobModel &jobs, const JobModel::Job &job, const QString &waitReason, int held)
{
    QJsonArray frames;
    QJsonArray failedFrames;
    for (const JobModel::Frame &frame : job.frames) {
        QString worker;
        // With several live attempts the last one in the list names the worker. A stored frame
        // overrides that below: live on A and B but stored by A, it shows A.
        for (const JobModel::Attempt &attempt : frame.attempts) {
            if (attempt.live)
                worker = attempt.worker;
        }
        if (frame.stored)
            worker = frame.storedBy;
        frames.append(QJsonObject{{QStringLiteral("frame"), frame.number},
                                  {QStringLiteral("state"), frameStateName(frame.state())},
                                  {QStringLiteral("attempts"), frame.attempts.size()},
                                  {QStringLiteral("worker"), worker.isEmpty() ? QJsonValue() : QJsonValue(worker)}});
        if (frame.failed)
            failedFrames.append(QJsonObject{{QStringLiteral("frame"), frame.number},
                                            {QStringLiteral("reasons"), QJsonArray::fromStringList(frame.failureReasons)}});
    }
    const double eta = FarmStatus::etaSeconds(jobs, job.id);
    // Dropped frames have no count of their own and show only in the frames list. A wait reason
    // passed for an ended job is discarded, and a negative estimate becomes null while 0 stays a
    // number.
    return QJsonObject{
        {QStringLiteral("id"), job.id},
        {QStringLiteral("scene"), job.sceneName},
        {QStringLiteral("start"), job.settings.startFrame},
        {QStringLiteral("end"), job.settings.endFrame},
        {QStringLiteral("priority"), job.settings.priority == 0 ? QStringLiteral("high") : QStringLiteral("low")},
        {QStringLiteral("kind"), job.settings.cpu ? QStringLiteral("CPU") : QStringLiteral("GPU")},
        {QStringLiteral("stereo"), job.settings.stereo3D},
        {QStringLiteral("video"), job.settings.video},
        {QStringLiteral("submitted"), double(job.submittedMs)},
        {QStringLiteral("finished"), timeOrNull(job.finishedMs)},
        {QStringLiteral("state"), FarmStatus::jobStateName(job)},
        {QStringLiteral("total"), job.frameCount()},
        {QStringLiteral("stored"), job.count(JobModel::FrameState::Stored)},
        {QStringLiteral("out"), job.count(JobModel::FrameState::Out)},
        {QStringLiteral("waiting"), job.count(JobModel::FrameState::Waiting)},
        {QStringLiteral("failed"), job.count(JobModel::FrameState::Failed)},
        {QStringLiteral("heldFrames"), held},
        {QStringLiteral("etaSeconds"), eta < 0 ? QJsonValue() : QJsonValue(eta)},
        {QStringLiteral("waitReason"), waitReason.isEmpty() || job.ended() ? QJsonValue() : QJsonValue(waitReason)},
        {QStringLiteral("frames"), frames},
        {QStringLiteral("failedFrames"), failedFrames},
    };
}

QJsonObject workerObject(const WorkerRoster::Worker &worker)
{
    // Sorted so that the output does not depend on the container's own order.
    QStringList barred = worker.barredJobs.values();
    barred.sort();
    // Frame 0 is a real frame number, so only a negative one becomes null. An empty scene stays an
    // empty string, unlike an empty job.
    return QJsonObject{
        {QStringLiteral("address"), worker.address},
        {QStringLiteral("kind"), worker.gpu ? QStringLiteral("GPU") : QStringLiteral("CPU")},
        {QStringLiteral("state"), workerStateName(worker.state)},
        {QStringLiteral("since"), double(worker.stateSinceMs)},
        {QStringLiteral("scene"), worker.heldSceneName},
        {QStringLiteral("job"), worker.jobID.isEmpty() ? QJsonValue() : QJsonValue(worker.jobID)},
        {QStringLiteral("frame"), worker.frame < 0 ? QJsonValue() : QJsonValue(worker.frame)},
        {QStringLiteral("stored"), worker.framesStored},
        {QStringLiteral("failures"), worker.failures},
        {QStringLiteral("barredJobs"), QJsonArray::fromStringList(barred)},
    };
}
} // namespace

// Failed frames change the name only once the job has finished; until then it still reads as
// waiting or rendering.
QString FarmStatus::jobStateName(const JobModel::Job &job)
{
    switch (job.state()) {
    case JobModel::JobState::Waiting:
        return QStringLiteral("waiting");
    case JobModel::JobState::Rendering:
        return QStringLiteral("rendering");
    case JobModel::JobState::Finished:
        return job.failedFrames().isEmpty() ? QStringLiteral("finished") : QStringLiteral("failed");
    case JobModel::JobState::Cancelled:
        return QStringLiteral("cancelled");
    }
    return QString();
}

// Mean render time times the frames waiting or out, shared among the frames out now. Times of 2000
// and 4000 ms with 6 waiting and 2 out give 8 * 3000 / 2 / 1000 = 12 seconds.
double FarmStatus::etaSeconds(const JobModel &jobs, const QString &jobID)
{
    const JobModel::Job *job = jobs.job(jobID);
    // An unknown or ended job also gives -1. The check for render times keeps the mean below from
    // dividing by zero.
    if (!job || job->ended() || job->renderTimes.isEmpty())
        return -1;
    qint64 total = 0;
    for (int time : job->renderTimes)
        total += time;
    const double meanMs = double(total) / job->renderTimes.size();
    const int remaining = job->count(JobModel::FrameState::Waiting) + job->count(JobModel::FrameState::Out);
    // With nothing out, the estimate assumes one frame at a time instead of dividing by zero.
    const int working = qMax(1, job->count(JobModel::FrameState::Out));
    return remaining * meanMs / working / 1000.0;
}

QByteArray FarmStatus::json(const JobModel &jobs, const WorkerRoster &workers, const QString &thumbnail, qint64 nowMs,
                            const QHash<QString, QString> &waitReasons, const QHash<QString, int> &heldFrames)
{
    QJsonArray jobList;
    // Sums only the jobs the model lists; a job missing from heldFrames adds 0.
    int held = 0;
    for (const QString &jobID : jobs.jobIDs()) {
        jobList.append(jobObject(jobs, *jobs.job(jobID), waitReasons.value(jobID), heldFrames.value(jobID)));
        held += heldFrames.value(jobID);
    }
    QJsonArray workerList;
    for (const QString &address : workers.addresses())
        workerList.append(workerObject(*workers.worker(address)));
    const QJsonObject farm{
        {QStringLiteral("generated"), double(nowMs)},
        {QStringLiteral("thumbnail"), thumbnail.isEmpty() ? QJsonValue() : QJsonValue(thumbnail)},
        {QStringLiteral("jobs"), jobList},
        {QStringLiteral("workers"), workerList},
        {QStringLiteral("heldFrames"), held},
    };
    return QJsonDocument(farm).toJson(QJsonDocument::Compact);
}
