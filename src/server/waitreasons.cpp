/*
 * Works out why a job's waiting frames go nowhere and tells only the reasons that differ from
 * those of the previous pass. Each update judges every job afresh against the roster, compares the
 * result with the stored map and then replaces that map. The lookups answer from the latest
 * update, not from the roster as it is now.
 */
#include "server/waitreasons.h"

#include "discovery/workerroster.h"

QString WaitReasons::reasonFor(const JobModel::Job &job, const WorkerRoster &roster)
{
    if (job.ended() || job.count(JobModel::FrameState::Waiting) == 0 || job.count(JobModel::FrameState::Out) > 0)
        return QString();
    const bool gpu = !job.settings.cpu;
    if (roster.liveWorkers(false) + roster.liveWorkers(true) == 0)
        return QStringLiteral("no worker answers the server's calls");
    if (roster.liveWorkers(gpu) == 0) {
        return gpu ? QStringLiteral("no GPU worker: every worker that answers renders with the CPU")
                   : QStringLiteral("no CPU worker: every worker that answers renders with the GPU");
    }
    bool anyListed = false;
    // Offline entries are passed over: one barred worker online beside an unbarred one offline
    // still gives the barred reason. With no entry online the reason stays empty.
    for (const RenderNode::Node &listed : roster.freeList(gpu)) {
        if (!listed.online)
            continue;
        if (!roster.isBarred(listed.ip, job.id))
            return QString();
        anyListed = true;
    }
    return anyListed ? QStringLiteral("every listed worker is barred from the job") : QString();
}

QList<WaitReasons::Change> WaitReasons::update(const JobModel &jobs, const WorkerRoster &roster)
{
    QList<Change> changes;
    QHash<QString, QString> now;
    for (const QString &jobID : jobs.jobIDs()) {
        const JobModel::Job *job = jobs.job(jobID);
        const QString reason = reasonFor(*job, roster);
        if (!reason.isEmpty())
            now.insert(jobID, reason);
        // A job without a stored reason reads as empty, so a reason that clears is told once, as
        // an empty one.
        if (reason != reasons.value(jobID) && !job->ended())
            changes << Change{jobID, reason};
    }
    reasons = now;
    return changes;
}

QString WaitReasons::reason(const QString &jobID) const
{
    return reasons.value(jobID);
}

const QHash<QString, QString> &WaitReasons::all() const
{
    return reasons;
}
