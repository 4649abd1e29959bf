#ifndef RESULTINTAKE_H
#define RESULTINTAKE_H

#include <QMap>
#include <QObject>
#include <QSharedPointer>
#include <QString>

class Dispatcher;
class JobJournal;
class JobModel;
class Result;
class ServerConsole;
class WorkerRoster;

// Results the workers send back: taken only for a frame not stored yet and
// from a worker one of its attempts went to, written to the data folder off
// the server's thread (frames, stereo halves, the page's thumbnail), and
// counted once on disk, in the order the results arrived.
class ResultIntake : public QObject
{
    Q_OBJECT

public:
    ResultIntake(JobModel &jobs, WorkerRoster &roster, JobJournal &journal, ServerConsole &console,
                 Dispatcher &dispatcher, QObject *parent = nullptr);

    void take(Result &result, const QString &worker);
    // The count of stored frames that the console reports restarts with the
    // next job.
    void jobCompleted();
    QString latestThumbnail() const;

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

private:
    struct StoredFrame;

    void takeRefusal(const Result &result, const QString &worker);
    void store(Result &result, const QString &reason);
    void apply(const StoredFrame &outcome);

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
    QMap<quint64, QSharedPointer<StoredFrame>> finishedWrites;
};

#endif // RESULTINTAKE_H
