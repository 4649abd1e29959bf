#ifndef DISPATCHER_H
#define DISPATCHER_H

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <functional>

#include "discovery/rendernode.h"
#include "discovery/workerroster.h"
#include "scheduling/jobmodel.h"
#include "scheduling/taskhandler.h"

class CallDigest;
class JobJournal;
class ServerConsole;
class Task_Server;
struct ServerSettings;

// Frames on their way to workers: which listed worker takes which waiting
// task, the send and what it reports, the extra worker for an overdue task,
// tasks lost with silent workers, and what becomes of a frame whose attempt
// ended without a picture (queued again, failed, its worker barred).
class Dispatcher : public QObject
{
    Q_OBJECT

public:
    static constexpr short highPriority = 0;

    Dispatcher(JobModel &jobs, WorkerRoster &roster, TaskHandler &queues, JobJournal &journal, ServerConsole &console,
               CallDigest &calls, const ServerSettings &settings, QObject *parent = nullptr);
    // Sends still running report here; they must not outlive it.
    ~Dispatcher() override;

    void queueFrames(const JobModel::Job &job, const QList<int> &frames);
    // A frame known lost goes ahead of the waiting tasks; an overdue one,
    // whose attempt goes on, queues behind them.
    void requeueFrame(const QString &jobID, int frame, bool knownLost);
    // Hands waiting tasks of one kind to the roster's listed workers of that
    // kind, at most maxTasks of them (all that fit when negative).
    void dispatch(bool cpuKind, int maxTasks);

    // countsAgainstFrame: the attempt failed on its worker; otherwise the
    // worker was lost or never reached.
    void endAttempt(const QString &taskID, const QString &reason, bool countsAgainstFrame);
    // The worker the task is out to answered that it will not render it;
    // workersFault: it cannot (counted as a failed attempt), otherwise it
    // declined (busy, or not its server).
    void taskRefused(const QString &taskID, bool workersFault, const QString &reason);
    void noteWorkerFailure(const QString &taskID);
    int liveWorkersFor(const QString &taskID) const;
    void applyVerdict(const QString &taskID, JobModel::Verdict verdict);

    void checkOverdueTasks();
    // Whether a result from the worker is arriving at the server: its task is
    // not let go meanwhile, however long the upload takes.
    void setResultArriving(std::function<bool(const QString &worker)> probe);
    void checkWorkerLiveness();
    void failJobsWithoutWorkers();

    int tasksOut() const;
    int activeJobCount() const;

signals:
    void sendProgress(int percent);
    // The task identifier and "…@worker", as the sender reports a task that
    // went out.
    void taskSent(const QStringList &report);
    void tasksOutChanged(int tasksOut);
    // A frame failed for good: the job may have ended with it.
    void frameFailed(const QString &jobID);
    // A frame known lost waits again: listed workers may take it now.
    void lostFrameQueued();

private:
    // What the dispatcher knows of one send while it runs.
    struct SendState
    {
        QString taskID;
        bool reported = false;
        bool transferStarted = false;
        // The worker answered before the send ended: its end says nothing.
        bool answered = false;
        QPointer<Task_Server> sender;
    };

    void handOut(bool cpuKind, int maxTasks);
    void followWaitingJob();
    int chooseWorker(const QQueue<RenderNode::Node> &workers, const TaskHandler::taskStc &task,
                     bool &everyWorkerBarred) const;
    void send(const TaskHandler::taskStc &task, const QString &worker);
    // Fails the job's waiting frames for the reason, with the journal's
    // lines; returns how many. The caller says so, then emits frameFailed.
    int failWaitingFrames(const QString &jobID, const QString &reason);
    bool sceneKept(const QString &jobID) const;
    bool letGo(const WorkerRoster::Worker &worker, qint64 sentAtMs, qint64 nowMs) const;
    void onSendReport(const QString &jobID, int frame, const QString &worker, bool wholeScene, const QString &report,
                      SendState &state);

    JobModel &jobs;
    WorkerRoster &roster;
    TaskHandler &queues;
    JobJournal &journal;
    ServerConsole &console;
    CallDigest &calls;
    const ServerSettings &settings;
    // Sends still running, by the identifier of their task.
    QHash<QString, QSharedPointer<SendState>> sends;
    std::function<bool(const QString &worker)> resultArriving;
};

#endif // DISPATCHER_H
