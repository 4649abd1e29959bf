#ifndef FARMSTATUS_H
#define FARMSTATUS_H

#include <QByteArray>
#include <QHash>
#include <QString>

#include "scheduling/jobmodel.h"

class WorkerRoster;

// The farm as the status page's scripts read it (/status.json): every job
// with its frames and why it cannot run (waitReasons, by job), every worker
// of the roster, the latest thumbnail, and the frames held in memory until
// the disk has room (heldFrames, by job).
class FarmStatus
{
public:
    static QByteArray json(const JobModel &jobs, const WorkerRoster &workers, const QString &thumbnail, qint64 nowMs,
                           const QHash<QString, QString> &waitReasons = QHash<QString, QString>(),
                           const QHash<QString, int> &heldFrames = QHash<QString, int>());
    // waiting, rendering, finished, failed (finished with failed frames) or
    // cancelled: the page and the window name a job's state alike.
    static QString jobStateName(const JobModel::Job &job);
    // Seconds until the job's remaining frames are stored at its pace so far;
    // negative when it has no render time yet.
    static double etaSeconds(const JobModel &jobs, const QString &jobID);
};

#endif // FARMSTATUS_H
