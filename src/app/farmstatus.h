#ifndef FARMSTATUS_H
#define FARMSTATUS_H

#include <QByteArray>
#include <QString>

class JobModel;
class WorkerRoster;

// The farm as the status page's scripts read it (/status.json): every job
// with its frames, every worker of the roster, the latest thumbnail.
class FarmStatus
{
public:
    static QByteArray json(const JobModel &jobs, const WorkerRoster &workers, const QString &thumbnail, qint64 nowMs);
    // Seconds until the job's remaining frames are stored at its pace so far;
    // negative when it has no render time yet.
    static double etaSeconds(const JobModel &jobs, const QString &jobID);
};

#endif // FARMSTATUS_H
