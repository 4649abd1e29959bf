#ifndef JOBMODEL_H
#define JOBMODEL_H

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

// The server's jobs: for each job its settings, the copy of its scene made
// when it was submitted, and for each frame whether it waits, is out on workers (one
// attempt per send), is stored or has failed. The window, the status page and
// the journal read it; the dispatch hub and result storage drive it.
class JobModel : public QObject
{
    Q_OBJECT

public:
    // Dropped: a frame of a cancelled job that was neither stored nor failed.
    enum class FrameState { Waiting, Out, Stored, Failed, Dropped };
    enum class JobState { Waiting, Rendering, Finished, Cancelled };

    struct Settings
    {
        QString scenePath;
        int startFrame = 0;
        int endFrame = 0;
        short priority = 0;
        bool cpu = true;
        bool stereo3D = false;
        bool video = false;
    };

    // One send of a frame to a worker.
    struct Attempt
    {
        QString taskID;
        QString worker;
        qint64 sentAtMs = 0;
        // When its result was taken: 0 until then.
        qint64 resultAtMs = 0;
        bool live = true;
        bool overdue = false;
    };

    struct Frame
    {
        int number = 0;
        bool queued = false;
        bool storing = false;
        bool stored = false;
        bool failed = false;
        bool dropped = false;
        QList<Attempt> attempts;
        QStringList failureReasons;
        QSet<QString> failedOn;
        QString storedBy;
        QString storedTask;

        FrameState state() const;
        int liveAttempts() const;
    };

    struct Job
    {
        QString id;
        QString sceneName;
        QString digest;
        // The server's copy of the scene as it was at "Render" (SceneStore).
        QString sceneFile;
        qint64 sceneSize = 0;
        Settings settings;
        qint64 submittedMs = 0;
        qint64 finishedMs = 0;
        bool cancelled = false;
        QMap<int, Frame> frames;
        QList<int> renderTimes;

        int frameCount() const;
        int count(FrameState state) const;
        JobState state() const;
        // Every frame is stored or failed, or the job was cancelled.
        bool ended() const;
        QList<int> failedFrames() const;
        int maxRenderTime() const;
        // The job as a person tells it: the scene's name and the local time
        // it was submitted. The identifier is for the wire, the log and the
        // console.
        QString displayName() const;
    };

    enum class Acceptance { Accept, UnknownTask, WrongWorker, JobCancelled, FrameDone };

    // What became of a frame whose attempt ended without a stored picture.
    enum class Verdict { None, Requeue, FrameFailed };

    static constexpr int failedAttemptsLimit = 3;
    static constexpr int maxLiveAttempts = 3;
    static constexpr int renderTimesWindow = 10;

    explicit JobModel(QObject *parent = nullptr);

    // The lowercase hex MD5 digest by which workers tell the scene they hold.
    static QString digestOf(const QByteArray &scene);

    // The scene's copy with its digest and size, as SceneStore made it.
    const Job &addJob(const QString &jobID, const Settings &settings, const QString &sceneFile, qint64 sceneSize,
                      const QString &digest, qint64 nowMs);
    // Frames a resumed job had stored before the restart; they are not queued.
    void restoreStoredFrames(const QString &jobID, const QSet<int> &frames);
    const Job *job(const QString &jobID) const;
    // In the order of submission.
    QStringList jobIDs() const;
    const Attempt *attempt(const QString &taskID) const;
    QString jobOfTask(const QString &taskID) const;
    int frameOfTask(const QString &taskID) const;
    int liveAttemptCount() const;
    // Live attempts of every job, oldest first.
    QStringList liveTasks() const;

    // A queued task of the frame may go out: otherwise the hub drops it.
    bool isDispatchable(const QString &jobID, int frame) const;
    void frameTaken(const QString &jobID, int frame);
    // false when the identifier is taken: two sends of one scene's frame in
    // the same millisecond.
    bool attemptStarted(const QString &jobID, int frame, const QString &taskID, const QString &worker, qint64 nowMs);

    // Queues a frame that went out untracked again; false when it needs
    // nothing (stored, failed, queued or out).
    bool requeue(const QString &jobID, int frame);

    Acceptance acceptResult(const QString &taskID, const QString &peer, qint64 nowMs);
    // The picture of an accepted result is on disk; true when that ended the
    // job. The frame's render time runs from its send to its result, however
    // long the picture then waited for the disk.
    bool frameStored(const QString &taskID, qint64 nowMs);
    // The picture of an accepted result waits in memory for the disk: the
    // frame goes to no worker again, and its other attempts are done.
    void frameHeld(const QString &taskID);
    // countsAgainstFrame: the attempt failed on a worker (no picture, broken
    // transfer); otherwise the worker was lost or never reached.
    Verdict attemptEnded(const QString &taskID, const QString &reason, bool countsAgainstFrame, int workersOfKind);
    // An accepted result's picture could not be stored. countsAgainstFrame:
    // the result came without it; otherwise the server could not write it,
    // which says nothing of the frame or its worker.
    Verdict storeFailed(const QString &taskID, const QString &reason, bool countsAgainstFrame, int workersOfKind);

    // The live attempt past its limit whose frame should get one extra
    // worker, oldest first; empty when none. A frame gets another worker only
    // when every attempt it has out is past the limit (an extra worker may
    // hang too), and has at most maxLiveAttempts out. fallbackMaxMs is the
    // server's longest recent render time, used for a job without times of
    // its own.
    QString nextOverdue(qint64 nowMs, int fallbackMaxMs, qint64 fixedLimitMs) const;
    // The server's longest recent render time: that of the job that stored
    // a frame last, 0 before any was stored.
    int recentMaxRenderTime() const;
    void markOverdue(const QString &taskID);

    // Frames still waiting are failed with the reason; returns them.
    QList<int> failWaitingFrames(const QString &jobID, const QString &reason);
    // Returns the frames that were waiting (their tasks must leave the queues).
    QList<int> cancelJob(const QString &jobID, qint64 nowMs);
    // Returns the frames queued again.
    QList<int> retryFailedFrames(const QString &jobID);
    void setFinished(const QString &jobID, qint64 nowMs);

signals:
    void jobChanged(const QString &jobID);
    // The frame was stored from another attempt while this one was still
    // out (or its picture waits in memory for the disk: `held`): whatever its
    // worker renders for it is of no use any more.
    void attemptSuperseded(const QString &taskID, const QString &worker, bool held);

private:
    Frame *frameOf(const QString &taskID, Job **owner = nullptr, Attempt **attempt = nullptr);
    static QList<Attempt> endOtherAttempts(Frame &frame, const QString &taskID);
    Verdict settle(Job &job, Frame &frame, int workersOfKind);

    QHash<QString, Job> jobs;
    QStringList order;
    // Task identifier to job and frame, for every attempt ever made.
    QHash<QString, QPair<QString, int>> tasks;
    QString latestStoringJob;
};

#endif // JOBMODEL_H
