#ifndef JOBFIXTURE_H
#define JOBFIXTURE_H

#include <QDateTime>
#include <QString>

#include "scheduling/jobmodel.h"

// A job in the server's model as "Render" leaves it, and frames of it out on
// workers as the dispatch hub leaves them after a send. The job identifier
// ends with the scene file's name, as the window makes it.
namespace JobFixture {

inline QString sceneOf(const QString &jobID)
{
    return jobID.mid(13);
}

inline void addJob(JobModel &model, const QString &jobID, int startFrame, int endFrame, bool cpu = true,
                   bool stereo3D = false, bool video = false, const QByteArray &scene = QByteArrayLiteral("scene"))
{
    JobModel::Settings settings;
    settings.scenePath = QStringLiteral("/tmp/") + sceneOf(jobID);
    settings.startFrame = startFrame;
    settings.endFrame = endFrame;
    settings.cpu = cpu;
    settings.stereo3D = stereo3D;
    settings.video = video;
    model.addJob(jobID, settings, scene, QDateTime::currentMSecsSinceEpoch());
}

// The record of a task the sender made as taskID (its frame is the second
// field) and sent to the worker; the job is made when the model lacks it.
inline void expectResult(JobModel &model, const QString &jobID, const QString &taskID, const QString &worker)
{
    if (!model.job(jobID))
        addJob(model, jobID, 0, 9);
    const int frame = taskID.section(QLatin1Char('#'), 1, 1).toInt();
    model.frameTaken(jobID, frame);
    model.attemptStarted(jobID, frame, taskID, worker, QDateTime::currentMSecsSinceEpoch());
}

// The task identifier the sender made for the frame sentAgoMs ago.
inline QString sendFrame(JobModel &model, const QString &jobID, int frame, const QString &worker,
                         qint64 sentAgoMs = 1000)
{
    const JobModel::Job *job = model.job(jobID);
    // Two sends within one millisecond would share an identifier.
    qint64 sentAt = QDateTime::currentMSecsSinceEpoch() - sentAgoMs;
    QString taskID;
    do {
        taskID = QStringLiteral("%1#%2#%3#%4").arg(sentAt++).arg(frame).arg(job->frameCount()).arg(job->sceneName);
    } while (model.attempt(taskID));
    expectResult(model, jobID, taskID, worker);
    return taskID;
}

} // namespace JobFixture

#endif // JOBFIXTURE_H
