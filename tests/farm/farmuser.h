#ifndef FARMUSER_H
#define FARMUSER_H

#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include "discovery/workerroster.h"
#include "scheduling/jobmodel.h"

class Dialog;

// A person at the server's window: chooses Server mode, drops scenes, sets up
// jobs and presses the buttons, and reads what the window shows and keeps.
class FarmUser : public QObject
{
    Q_OBJECT

public:
    struct Job
    {
        QString scene;
        int firstFrame = 1;
        int lastFrame = 1;
        bool cpu = true;
        bool highPriority = true;
        bool stereo = false;
        bool video = false;
    };

    // One report of a task that went out, as the server logs it.
    struct Sending
    {
        QString taskId;
        QString worker;
        qint64 sentMs = 0;
        int frame = 0;
    };

    // One result that the server stored, from the figures it publishes; its
    // task is the sending that has just left the sent tasks and whose send
    // time best matches the render time published with it.
    struct Stored
    {
        QString jobId;
        QString taskId;
        QString worker;
        int frame = 0;
        int framesRendered = 0;
        int framesTotal = 0;
        qint64 renderTimeMs = 0;
        qint64 storedMs = 0;
    };

    explicit FarmUser(Dialog &dialog);

    // Expert view (console, video option, kill button), then Server mode.
    void becomeServer();
    // Drops the scene, sets the job up and presses "Render". Returns the new
    // job's identifier, empty when the window took no job.
    QString submit(const Job &job);
    void pressKillBlender();
    // Waits for the job's row on the Jobs tab, which follows the jobs a
    // moment later, and selects it; false, with what the tab showed in
    // `shown`, when the row or its "Cancel job" did not come.
    bool selectJob(const QString &jobId, QString &shown);
    // Presses "Cancel job" for the selected job at once; false when it is
    // not the job's row or the button is not enabled.
    bool cancelJob(const QString &jobId);
    // "Resume unfinished jobs", shown when Server mode found some.
    bool resumeOffered() const;
    void pressResumeJobs();
    // Frames of a video as ffprobe counts them, -1 while it cannot be read.
    static int videoFrameCount(const QString &video);

    QStringList freeCpuWorkers() const;
    // Every one of these workers is listed free for CPU tasks.
    bool allListedFree(const QStringList &addresses) const;
    QString console() const;
    int consoleCount(const QString &text) const;
    bool isFinished(const QString &jobId) const;
    // Task identifier to worker address, for every task out now.
    QMap<QString, QString> tasksOut() const;
    bool hasEnded(const QString &jobId) const;
    bool queuesEmpty() const;
    // What the server knows now of a job (an empty one for an unknown job)
    // and of a worker (a default one for a worker never heard from).
    JobModel::Job job(const QString &jobId) const;
    WorkerRoster::Worker worker(const QString &address) const;
    // Tasks of the job waiting in the queues.
    int queuedTasks(const QString &jobId) const;

    // Task identifiers sent so far (each once, in order of sending) with the
    // worker each went to, and how many reports each had.
    QList<Sending> sendings() const { return sendingList; }
    int reportsOf(const QString &taskId) const { return reportCounts.value(taskId); }
    QList<Stored> stored() const { return storedList; }
    int storedCount(const QString &jobId) const;
    // The frames of the job's stored results, each as often as it was stored.
    QList<int> storedFrames(const QString &jobId) const;

signals:
    void resultStored(const FarmUser::Stored &stored);

private:
    void onTaskSent(const QStringList &report);
    void onFiguresComplete();

    Dialog &dialog;
    QList<Sending> sendingList;
    QMap<QString, int> reportCounts;
    QMap<QString, int> sendingIndex;
    // Job and frame of every stored frame seen so far.
    QSet<QString> recorded;
    QList<Stored> storedList;
    Stored pending;
};

#endif // FARMUSER_H
