#ifndef WAITREASONS_H
#define WAITREASONS_H

#include <QHash>
#include <QList>
#include <QString>

#include "scheduling/jobmodel.h"

class WorkerRoster;

// Why a job that has frames waiting and none out cannot run: no worker
// answers, none of the job's kind does, or every listed worker of its kind
// is barred from it. A job that merely waits its turn has no reason. The
// reasons are kept so that a change is told once, not at every look.
class WaitReasons
{
public:
    struct Change
    {
        QString jobID;
        // Empty once the job can run again.
        QString reason;
    };

    static QString reasonFor(const JobModel::Job &job, const WorkerRoster &roster);

    // Ended jobs lose their reason without a change: their end is told.
    QList<Change> update(const JobModel &jobs, const WorkerRoster &roster);
    QString reason(const QString &jobID) const;
    const QHash<QString, QString> &all() const;

private:
    QHash<QString, QString> reasons;
};

#endif // WAITREASONS_H
