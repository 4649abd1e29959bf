/*
 * Keeps a record for each worker address and two queues of free workers, CPU and GPU, from which
 * tasks are handed out. Answers update the record, and listFree() queues a worker only when its
 * free answer is trusted and it is not held unreachable. Sends and task outcomes stamp the same
 * record, and those stamps tell whether a later answer describes the worker before or after its
 * latest task. The map and the order list hold the same addresses and must change together.
 * Callers pass in the time, so all calls have to use one clock in milliseconds.
 */
#include "discovery/workerroster.h"

#include <QHostAddress>

#include "common/diagnostics.h"
#include "common/peeraddress.h"

WorkerRoster::WorkerRoster(qint64 answerSettleMs, QObject *parent)
    : QObject(parent)
    , settleMs(answerSettleMs)
{
}

qint64 WorkerRoster::answerSettleMs() const
{
    return settleMs;
}

const WorkerRoster::Worker *WorkerRoster::worker(const QString &address) const
{
    // The result points into the map: do not keep it across a call that may add or drop a worker.
    const auto found = workers.constFind(address);
    return found == workers.constEnd() ? nullptr : &found.value();
}

QStringList WorkerRoster::addresses() const
{
    return order;
}

WorkerRoster::Worker &WorkerRoster::entry(const QString &address, qint64 nowMs)
{
    auto found = workers.find(address);
    if (found != workers.end())
        return found.value();
    // Room is made before the new address is appended, so the roster does not grow past
    // maxWorkers.
    if (order.size() >= maxWorkers)
        forgetOneStranger();
    order << address;
    Worker &worker = workers[address];
    worker.address = address;
    worker.firstSeenMs = nowMs;
    worker.stateSinceMs = nowMs;
    return worker;
}

// Makes room among the addresses that never did any work: the one heard
// from longest ago goes, so that a flood of forged answers cannot grow the
// roster without bound, nor push out the workers of the farm.
void WorkerRoster::forgetOneStranger()
{
    int oldest = -1;
    for (int i = 0; i < order.size(); ++i) {
        const Worker &worker = workers[order.at(i)];
        if (worker.framesStored > 0 || worker.sendsInFlight > 0 || !worker.jobID.isEmpty())
            continue;
        if (oldest < 0 || worker.lastAnswerMs < workers[order.at(oldest)].lastAnswerMs)
            oldest = i;
    }
    // When every address has stored a frame or has a task, the one added first goes, so entry()
    // still gets its place.
    if (oldest < 0)
        oldest = 0;
    workers.remove(order.takeAt(oldest));
}

void WorkerRoster::setState(Worker &worker, State state, qint64 nowMs)
{
    // Only a real change moves the stamp: a worker that answers busy repeatedly keeps the time its
    // busy spell began.
    if (worker.state != state)
        worker.stateSinceMs = nowMs;
    worker.state = state;
}

bool WorkerRoster::noteFreeAnswer(const QString &address, bool gpu, qint64 nowMs)
{
    Worker &worker = entry(address, nowMs);
    ++worker.answers;
    worker.lastAnswerMs = nowMs;
    // An answer may have left the worker before the last task arrived. It counts as settled once
    // the settle time has passed since the send ended, or once that task's outcome is known. With
    // a settle time of 1000 ms and a send that ended at 5000, an answer at 5400 is unsettled
    // unless the outcome was noted at 5000 or later; one at 6000 is settled.
    const bool settled = worker.sendsInFlight == 0
                         && (nowMs - worker.lastSendEndMs >= settleMs || worker.outcomeKnownMs >= worker.lastSendEndMs);
    const bool trusted = settled && worker.taskOut.isEmpty();
    // Kept for outcomeKnown(), which can use this answer once the task's result arrives. During a
    // send nothing is kept, because the answer is older than the delivery.
    if (!trusted && worker.sendsInFlight == 0) {
        worker.pendingFreeMs = nowMs;
        worker.pendingFreeGpu = gpu;
    }
    // A settled free answer while a task is out still tells that the worker
    // is free: the liveness check takes it for a dropped task.
    if (settled) {
        worker.gpu = gpu;
        worker.kindKnown = true;
        setState(worker, State::Free, nowMs);
    }
    emit rosterChanged();
    return trusted;
}

void WorkerRoster::noteBusyAnswer(const QString &address, qint64 nowMs)
{
    Worker &worker = entry(address, nowMs);
    ++worker.answers;
    worker.lastAnswerMs = nowMs;
    setState(worker, State::Busy, nowMs);
    emit rosterChanged();
}

void WorkerRoster::noteHashAnswer(const QString &address, const QString &digest, bool markAgrees, qint64 nowMs)
{
    Worker &worker = entry(address, nowMs);
    ++worker.answers;
    worker.lastAnswerMs = nowMs;
    // Any answer proves the worker is alive, but a hash says nothing about being busy, so only
    // Offline is changed.
    if (worker.state == State::Offline)
        setState(worker, State::Free, nowMs);
    // The same settling rule as for free answers: an early hash could describe the scene held
    // before the last send and would overwrite what sendEnded() noted.
    if (worker.sendsInFlight == 0
        && (nowMs - worker.lastSendEndMs >= settleMs || worker.outcomeKnownMs >= worker.lastSendEndMs)) {
        // The answer carries no scene name, so the old name stays only while the digest is the
        // same.
        if (worker.heldDigest != digest)
            worker.heldSceneName.clear();
        worker.heldDigest = digest;
        worker.markAgrees = markAgrees;
    }
    emit rosterChanged();
}

bool WorkerRoster::outcomeKnown(const QString &address, const QString &taskID, qint64 nowMs, bool &gpu)
{
    auto found = workers.find(address);
    // A late or repeated outcome for another task leaves the record and gpu untouched.
    if (found == workers.end() || taskID.isEmpty() || found->taskOut != taskID)
        return false;
    found->taskOut.clear();
    found->outcomeKnownMs = nowMs;
    // True means a free answer was held back since the last send and may now be used. If a send
    // ended at 5000, a free answer came at 5400 and the result at 5600, the worker need not answer
    // again to count as free.
    const bool pending = found->pendingFreeMs != 0 && found->pendingFreeMs >= found->lastSendEndMs
                         && found->sendsInFlight == 0;
    gpu = found->pendingFreeGpu;
    // Cleared so that one answer cannot earn two tasks.
    found->pendingFreeMs = 0;
    return pending;
}

bool WorkerRoster::isUnreachable(const QString &address, qint64 nowMs) const
{
    const Worker *known = worker(address);
    // The pause ends early when the worker has answered answersToComeBack times since
    // markUnreachable(). If 7 answers were counted then, the count must reach 7 plus that number.
    // A stored task lifts the pause as well.
    return known && known->unreachableUntilMs > nowMs
           && known->answers - known->answersWhenUnreachable < answersToComeBack;
}

bool WorkerRoster::isOnTask(const QString &address, const QString &taskID) const
{
    const Worker *known = worker(address);
    return known && !taskID.isEmpty() && known->taskOut == taskID;
}

bool WorkerRoster::holdsScene(const QString &address, const QString &digest) const
{
    const Worker *known = worker(address);
    // While a send is running the held scene may be changing, so the answer is no. An empty digest
    // never matches, or it would equal a forgotten one.
    return known && known->sendsInFlight == 0 && !digest.isEmpty() && known->heldDigest == digest && known->markAgrees;
}

void WorkerRoster::sendStarted(const QString &address, const QString &jobID, int frame, qint64 nowMs)
{
    Worker &worker = entry(address, nowMs);
    // Sends are counted, since they may overlap; the job and frame describe the latest one
    // started.
    ++worker.sendsInFlight;
    worker.jobID = jobID;
    worker.frame = frame;
    setState(worker, State::Busy, nowMs);
    emit rosterChanged();
}

void WorkerRoster::taskIdentified(const QString &address, const QString &taskID)
{
    auto found = workers.find(address);
    if (found != workers.end())
        found->taskOut = taskID;
}

void WorkerRoster::forgetHeldScene(const QString &address)
{
    auto found = workers.find(address);
    if (found == workers.end())
        return;
    found->heldDigest.clear();
    found->heldSceneName.clear();
    found->markAgrees = false;
    emit rosterChanged();
}

void WorkerRoster::sendEnded(const QString &address, bool delivered, bool wholeScene, const QString &digest,
                             const QString &sceneName, bool markAgrees, qint64 nowMs)
{
    Worker &worker = entry(address, nowMs);
    // An end without a counted start must not go below zero: the record may have been dropped and
    // created anew during the send.
    worker.sendsInFlight = qMax(0, worker.sendsInFlight - 1);
    // The settle time for later answers runs from here, whether or not the delivery worked.
    worker.lastSendEndMs = nowMs;
    if (!delivered) {
        // The task never reached the worker whole: nothing of it is left to learn.
        worker.taskOut.clear();
        // What the worker holds after a broken transfer is unknown, so holdsScene() must say no
        // until a hash answer or a full delivery tells.
        worker.heldDigest.clear();
        worker.heldSceneName.clear();
        worker.markAgrees = false;
    } else if (wholeScene) {
        // A delivery without the whole scene skips this and leaves the held scene as noted.
        worker.heldDigest = digest;
        worker.heldSceneName = sceneName;
        worker.markAgrees = markAgrees;
    }
    emit rosterChanged();
}

void WorkerRoster::markUnreachable(const QString &address, qint64 nowMs)
{
    Worker &worker = entry(address, nowMs);
    worker.unreachableUntilMs = nowMs + unreachablePauseMs;
    // The count at this moment is the base from which isUnreachable() measures the answers that
    // bring the worker back.
    worker.answersWhenUnreachable = worker.answers;
    setState(worker, State::Offline, nowMs);
    worker.jobID.clear();
    worker.frame = -1;
    emit rosterChanged();
}

void WorkerRoster::taskStored(const QString &address, const QString &jobID, int frame)
{
    auto found = workers.find(address);
    if (found == workers.end())
        return;
    // Stored frames protect the worker in forgetOneStranger() and raise its rank in makeRoomFor().
    ++found->framesStored;
    // Only this job's run of failures ends; failures in other jobs still count, and a job already
    // barred stays barred.
    found->failuresInARow.remove(jobID);
    found->unreachableUntilMs = 0;
    taskEnded(address, jobID, frame);
}

bool WorkerRoster::taskFailed(const QString &address, const QString &jobID, int frame)
{
    auto found = workers.find(address);
    if (found == workers.end())
        return false;
    ++found->failures;
    // A job without earlier failures starts from zero.
    const int inARow = ++found->failuresInARow[jobID];
    taskEnded(address, jobID, frame);
    // True is returned once per worker and job, at the moment of barring. With a limit of 3, the
    // third failure in a row returns true and a fourth returns false, because the job is already
    // barred.
    if (inARow < failuresInARowLimit || found->barredJobs.contains(jobID))
        return false;
    found->barredJobs.insert(jobID);
    return true;
}

void WorkerRoster::taskEnded(const QString &address, const QString &jobID, int frame)
{
    auto found = workers.find(address);
    // Both must match: a late outcome of an earlier frame must not clear the task the worker has
    // now.
    if (found == workers.end() || found->jobID != jobID || found->frame != frame)
        return;
    found->jobID.clear();
    found->frame = -1;
    emit rosterChanged();
}

bool WorkerRoster::isBarred(const QString &address, const QString &jobID) const
{
    const Worker *known = worker(address);
    return known && known->barredJobs.contains(jobID);
}

int WorkerRoster::liveWorkers(bool gpu) const
{
    int live = 0;
    for (const Worker &worker : workers) {
        // The kind is learned from a settled free answer; until then a worker counts neither as
        // CPU nor as GPU.
        if (worker.kindKnown && worker.gpu == gpu && worker.state != State::Offline)
            ++live;
    }
    return live;
}

bool WorkerRoster::someoneElseMayTake(const QString &jobID, bool gpu, const QSet<QString> &except) const
{
    for (const Worker &worker : workers) {
        // Busy workers count too, since they can take the frame later.
        if (worker.kindKnown && worker.gpu == gpu && worker.state != State::Offline
            && !worker.barredJobs.contains(jobID) && !except.contains(worker.address))
            return true;
    }
    return false;
}

bool WorkerRoster::allBarred(const QString &jobID, bool gpu) const
{
    // Stays false when no live worker of this kind exists, so having no workers is not reported as
    // all of them being barred.
    bool any = false;
    for (const Worker &worker : workers) {
        if (!worker.kindKnown || worker.gpu != gpu || worker.state == State::Offline)
            continue;
        if (!worker.barredJobs.contains(jobID))
            return false;
        any = true;
    }
    return any;
}

QStringList WorkerRoster::markSilentOffline(qint64 nowMs, qint64 silenceLimitMs)
{
    QStringList silent;
    for (const QString &address : qAsConst(order)) {
        Worker &worker = workers[address];
        // A worker that took a task was heard from as well.
        const qint64 lastHeardMs = qMax(worker.lastAnswerMs, worker.lastSendEndMs);
        // A worker receiving a task may be silent for long and is spared. The limit itself is
        // still allowed: last heard at 5000 with a limit of 10000, a worker stays at 15000 and
        // goes offline at 15001. Those already offline are not returned again.
        if (worker.state == State::Offline || worker.sendsInFlight > 0 || nowMs - lastHeardMs <= silenceLimitMs)
            continue;
        setState(worker, State::Offline, nowMs);
        silent << address;
    }
    if (!silent.isEmpty())
        emit rosterChanged();
    return silent;
}

const QQueue<RenderNode::Node> &WorkerRoster::freeList(bool gpu) const
{
    return gpu ? gpuList : cpuList;
}

QQueue<RenderNode::Node> &WorkerRoster::listOf(bool gpu)
{
    return gpu ? gpuList : cpuList;
}

// A full list takes a new worker only in place of one the roster knows less
// of: forged answers must not keep the farm's own workers out.
bool WorkerRoster::makeRoomFor(QQueue<RenderNode::Node> &list, const QString &address)
{
    if (list.size() < listedWorkersLimit)
        return true;
    const QHostAddress peer(address);
    for (const RenderNode::Node &node : qAsConst(list)) {
        // A worker already listed needs no new place. The queues compare parsed addresses, while
        // the roster's map is keyed by the text.
        if (PeerAddress::same(QHostAddress(node.ip), peer))
            return true;
    }
    const auto answers = [this](const QString &listed) {
        const Worker *known = worker(listed);
        // One stored frame weighs as much as 1000 answers: 2 frames and 5 answers give 2005, ahead
        // of 1500 answers without a frame.
        return known ? known->answers + 1000 * known->framesStored : 0;
    };
    const int newcomer = answers(address);
    for (int i = 0; i < list.size(); ++i) {
        // The first entry with a lower rank gives way, not the lowest of all. On a tie the listed
        // worker stays, so equally unknown newcomers cannot displace each other.
        if (answers(list.at(i).ip) < newcomer) {
            list.removeAt(i);
            return true;
        }
    }
    return false;
}

// An answer the worker sent before its latest task reached it is stale: it
// must not earn a second task.
bool WorkerRoster::listFree(const QString &address, bool gpu, qint64 nowMs)
{
    // The order matters: noteFreeAnswer() counts this answer even when the worker is unreachable,
    // and isUnreachable() needs that count to let it come back.
    if (!noteFreeAnswer(address, gpu, nowMs) || isUnreachable(address, nowMs))
        return false;
    QQueue<RenderNode::Node> &list = listOf(gpu);
    if (!makeRoomFor(list, address))
        return false;
    const char *kind = gpu ? "GPU" : "CPU";
    qCDebug(farmDiagnostics).nospace() << "new " << kind << " Detail " << address;
    qCDebug(farmDiagnostics).nospace() << "IP's (" << kind << "): " << list;
    const QHostAddress peer(address);
    for (RenderNode::Node &node : list) {
        // A repeated answer only refreshes the time, so a worker keeps its place in the queue and
        // is not listed twice.
        if (PeerAddress::same(QHostAddress(node.ip), peer)) {
            node.timeLast = nowMs;
            return true;
        }
    }
    qCDebug(farmDiagnostics).nospace() << "queuing " << kind << " " << address;
    RenderNode::Node node;
    node.ip = address;
    node.cached = false;
    // The record is as fresh as a liveness pass could find it, so the hub may
    // hand it a task at its next tick.
    node.online = true;
    node.icon = gpu ? 2 : 1;
    node.timeStart = nowMs;
    node.timeLast = nowMs;
    list.enqueue(node);
    return true;
}

RenderNode::Node WorkerRoster::takeListed(bool gpu, int position)
{
    // The position must lie within the list as it is now; any change to the queue in between can
    // shift it.
    return listOf(gpu).takeAt(position);
}

void WorkerRoster::countListChange()
{
    // The sums are those of the last reset, so the countdown drops by one at each call while the
    // queues differ from what they were then.
    if (calculateSumOfIPAdresses(cpuList) != cpuIpSum || calculateSumOfIPAdresses(gpuList) != gpuIpSum)
        --listRefreshCountdown;
}

void WorkerRoster::resetListsIfDue()
{
    if (listRefreshCountdown > 0)
        return;
    // Taken before the queues are emptied: they then differ from these sums until the same workers
    // are listed again.
    cpuIpSum = calculateSumOfIPAdresses(cpuList);
    gpuIpSum = calculateSumOfIPAdresses(gpuList);
    listRefreshCountdown = listRefreshAnswers;
    // Only the queues are emptied. The roster's records stay, and a free worker returns with its
    // next trusted answer.
    cpuList.clear();
    gpuList.clear();
}

void WorkerRoster::updateLists(const QString &address, bool cached, qint64 nowMs, qint64 onlineAgeLimitMs)
{
    const QHostAddress peer(address);
    for (QQueue<RenderNode::Node> *list : {&cpuList, &gpuList}) {
        for (int i = 0; i < list->size(); ++i) {
            RenderNode::Node &node = (*list)[i];
            // The mark follows the worker's latest answer: a worker that
            // moved on to another scene no longer holds this one.
            if (PeerAddress::same(QHostAddress(node.ip), peer))
                node.cached = cached;
            const qint64 age = nowMs - node.timeLast;
            // Every entry's age is judged here, not just the answering worker's, so one worker's
            // answer also shows which others have fallen silent.
            node.online = age <= onlineAgeLimitMs;
            qCDebug(farmDiagnostics).nospace() << i << ". (" << node.ip << " " << (node.online ? "true" : "false")
                               << ") timeLast: " << node.timeLast << " - timeStart: " << node.timeStart
                               << " - lastUpdate: " << age;
        }
    }
}

quint64 WorkerRoster::calculateSumOfIPAdresses(const QQueue<RenderNode::Node> &list)
{
    quint64 sum = 0;
    for (const RenderNode::Node &node : list) {
        QString digits = node.ip;
        digits.remove(QLatin1Char('.'));
        bool isNumber = false;
        // The address without its dots is read as one number. The order of the list does not
        // affect the sum, and text that is no number, such as an address with colons, adds
        // nothing.
        const quint64 value = digits.toULongLong(&isNumber);
        if (isNumber)
            sum += value;
    }
    return sum;
}
