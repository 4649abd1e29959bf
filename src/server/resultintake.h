#ifndef RESULTINTAKE_H
#define RESULTINTAKE_H

#include <QMap>
#include <QObject>
#include <QSharedPointer>
#include <QString>

#include <functional>

#include "server/heldframes.h"

class Dispatcher;
class JobJournal;
class JobModel;
class Result;
class ServerConsole;
class WorkerRoster;
struct ServerSettings;

// Results the workers send back: taken only for a frame not stored yet and
// from a worker one of its attempts went to, written to the data folder off
// the server's thread (frames, stereo halves, the page's thumbnail), and
// counted once on disk, in the order the results arrived. A frame the disk
// cannot take is held in memory and written once there is room.
class ResultIntake : public QObject
{
    Q_OBJECT

public:
    ResultIntake(JobModel &jobs, WorkerRoster &roster, JobJournal &journal, ServerConsole &console,
                 Dispatcher &dispatcher, const ServerSettings &settings, QObject *parent = nullptr);

    void take(Result &result, const QString &worker);
    // The count of stored frames that the console reports restarts with the
    // next job.
    void jobCompleted();
    QString latestThumbnail() const;
    // A cancelled job's frames are not written; one being written now is
    // stored all the same.
    void dropHeldFrames(const QString &jobID);
    const HeldFrames &heldFrames() const;

signals:
    void setJobName(QString name);
    void setCurrentRenderThumbnail(QString path);
    void setCurrentRenderTime(qint64 time);
    void setRemainingRenderTime(qint64 time);
    void setFramesRendered(QString renderedFrames);
    void setFramesTotal(QString totalFrames);
    void tasksOutChanged(int tasksOut);
    // The frame stored was the job's last one to end.
    void jobMayHaveEnded(const QString &jobID);
    void heldFramesChanged();

private:
    struct StoredFrame;

    void takeRefusal(const Result &result, const QString &worker);
    void store(Result &result, const QString &reason);
    void writeHeldFrames();
    // The pool's writes, each a list of frames, are applied in the order
    // they were started.
    void startWrite(const std::function<QList<StoredFrame>()> &write);
    void apply(const QList<StoredFrame> &outcomes);
    bool holdFrame(const StoredFrame &outcome);
    void frameWritten(const QString &taskID, const QString &worker);

    JobModel &jobs;
    WorkerRoster &roster;
    JobJournal &journal;
    ServerConsole &console;
    Dispatcher &dispatcher;
    QString thumbnail;
    int storedSinceJobEnd = 0;
    // Frame writes finish on the pool in any order.
    quint64 nextWriteSequence = 0;
    quint64 nextAppliedSequence = 0;
    QMap<quint64, QSharedPointer<QList<StoredFrame>>> finishedWrites;
    HeldFrames held;
};

#endif // RESULTINTAKE_H
