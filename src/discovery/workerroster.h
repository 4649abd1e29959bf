#ifndef WORKERROSTER_H
#define WORKERROSTER_H

#include <QHash>
#include <QObject>
#include <QQueue>
#include <QSet>
#include <QString>
#include <QStringList>

#include "discovery/rendernode.h"

// Every worker that answered since the server started, with what the server
// knows of it: its kind, whether it is free, busy or gone, the scene it holds,
// the task it works on and how its tasks went; and the free CPU and GPU
// workers listed from their answers, in the order they answered, that the
// dispatcher hands tasks to.
class WorkerRoster : public QObject
{
    Q_OBJECT

public:
    enum class State { Free, Busy, Offline };

    struct Worker
    {
        QString address;
        bool gpu = false;
        // Only a free answer tells the kind; busy and hash answers do not.
        bool kindKnown = false;
        State state = State::Free;
        qint64 firstSeenMs = 0;
        qint64 lastAnswerMs = 0;
        qint64 stateSinceMs = 0;
        // Digest of the scene the worker holds; empty when unknown.
        QString heldDigest;
        QString heldSceneName;
        // The worker's own mark agrees that it holds heldDigest: it renders
        // its file for a task without a scene only then.
        bool markAgrees = false;
        int sendsInFlight = 0;
        qint64 lastSendEndMs = 0;
        QString jobID;
        int frame = -1;
        int framesStored = 0;
        int failures = 0;
        QHash<QString, int> failuresInARow;
        QSet<QString> barredJobs;
        qint64 unreachableUntilMs = 0;
        // Datagrams it sent: a forged answer is a single one.
        int answers = 0;
        int answersWhenUnreachable = 0;
        // The latest task sent to the worker while the server has not learnt
        // what became of it: no free answer lists the worker meanwhile.
        QString taskOut;
        qint64 outcomeKnownMs = 0;
        // A free answer that came before the result of the worker's task:
        // it counts once that result is in.
        qint64 pendingFreeMs = 0;
        bool pendingFreeGpu = false;
    };

    static constexpr int failuresInARowLimit = 3;
    // A hash answer sent before a task reached the worker can arrive after the
    // send has ended; answers this close to a send say nothing of its outcome.
    static constexpr qint64 defaultAnswerSettleMs = 2000;
    // A worker whose task could not even be connected is not listed again for
    // this long: forged or departed addresses must not keep catching tasks.
    // A worker that answers again, call after call, is back at once.
    static constexpr qint64 unreachablePauseMs = 60 * 1000;
    static constexpr int answersToComeBack = 2;
    // Far more machines than one LAN farm has.
    static constexpr int maxWorkers = 4096;
    // Far more workers than a LAN farm has: a flood of forged answers can fill
    // a list only this far.
    static constexpr int listedWorkersLimit = 1024;
    static constexpr qint16 listRefreshAnswers = 5;

    explicit WorkerRoster(qint64 answerSettleMs = defaultAnswerSettleMs, QObject *parent = nullptr);

    qint64 answerSettleMs() const;

    const Worker *worker(const QString &address) const;
    QStringList addresses() const;

    // false while the outcome of the latest task sent to the worker is
    // unknown, and for an answer that may predate that task: one within the
    // settle time after a send, unless the outcome of that send is known.
    bool noteFreeAnswer(const QString &address, bool gpu, qint64 nowMs);
    // The server has learnt what became of the task (its result, a refusal,
    // its loss); true when a free answer held back until then now counts
    // (its kind in `gpu`). An earlier task's late result changes nothing.
    bool outcomeKnown(const QString &address, const QString &taskID, qint64 nowMs, bool &gpu);
    void noteBusyAnswer(const QString &address, qint64 nowMs);
    // markAgrees: the worker's cache mark, set by the hash call it last
    // answered, says it holds `digest`.
    void noteHashAnswer(const QString &address, const QString &digest, bool markAgrees, qint64 nowMs);
    bool isUnreachable(const QString &address, qint64 nowMs) const;
    // The server has not yet learnt what became of this task of the worker.
    bool isOnTask(const QString &address, const QString &taskID) const;

    // The worker renders this job's scene without receiving it only when
    // its last trustworthy answer, and nothing sent since, shows it holds it.
    bool holdsScene(const QString &address, const QString &digest) const;
    void sendStarted(const QString &address, const QString &jobID, int frame, qint64 nowMs);
    void taskIdentified(const QString &address, const QString &taskID);
    // The worker said it holds no scene the server may rely on.
    void forgetHeldScene(const QString &address);
    void sendEnded(const QString &address, bool delivered, bool wholeScene, const QString &digest,
                   const QString &sceneName, bool markAgrees, qint64 nowMs);
    void markUnreachable(const QString &address, qint64 nowMs);

    void taskStored(const QString &address, const QString &jobID, int frame);
    // true when this failure bars the worker from the job.
    bool taskFailed(const QString &address, const QString &jobID, int frame);
    // Clears the worker's current task if it is still this one.
    void taskEnded(const QString &address, const QString &jobID, int frame);
    bool isBarred(const QString &address, const QString &jobID) const;
    // Workers known to be of the kind that are not gone.
    int liveWorkers(bool gpu) const;
    // A live worker of the kind, not barred from the job and not among
    // `except`, exists.
    bool someoneElseMayTake(const QString &jobID, bool gpu, const QSet<QString> &except) const;
    // At least one live worker of the kind exists and every one is barred.
    bool allBarred(const QString &jobID, bool gpu) const;

    // Workers not heard from within the limit become offline; returns them.
    QStringList markSilentOffline(qint64 nowMs, qint64 silenceLimitMs);

    const QQueue<RenderNode::Node> &freeList(bool gpu) const;
    // Lists the worker as free after its free answer; false when the answer
    // may predate its latest task, the address is paused, or the list is
    // full of workers the roster knows better.
    bool listFree(const QString &address, bool gpu, qint64 nowMs);
    // Off the list, to take a task or for being offline.
    RenderNode::Node takeListed(bool gpu, int position);
    // Every worker answer while a list differs from what it was at the last
    // reset brings the next reset nearer.
    void countListChange();
    // After enough changed answers the lists start afresh, so workers gone
    // since leave them.
    void resetListsIfDue();
    // The liveness pass after a hash answer: the answering worker's listings
    // take its cache mark, and every listing is online while its latest free
    // answer is at most the limit old.
    void updateLists(const QString &address, bool cached, qint64 nowMs, qint64 onlineAgeLimitMs);
    static quint64 calculateSumOfIPAdresses(const QQueue<RenderNode::Node> &list);

signals:
    void rosterChanged();

private:
    Worker &entry(const QString &address, qint64 nowMs);
    void forgetOneStranger();
    void setState(Worker &worker, State state, qint64 nowMs);
    QQueue<RenderNode::Node> &listOf(bool gpu);
    bool makeRoomFor(QQueue<RenderNode::Node> &list, const QString &address);

    qint64 settleMs;
    QHash<QString, Worker> workers;
    QStringList order;
    QQueue<RenderNode::Node> cpuList;
    QQueue<RenderNode::Node> gpuList;
    quint64 cpuIpSum = 0;
    quint64 gpuIpSum = 0;
    qint16 listRefreshCountdown = listRefreshAnswers;
};

#endif // WORKERROSTER_H
