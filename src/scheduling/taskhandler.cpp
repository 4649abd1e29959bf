/*
 * Keeps waiting tasks in four lists, a high and a low one for each of CPU and GPU. Tasks leave
 * either by a look followed by a pop, where the look leaves a mark per kind telling the pop which
 * list to take from, or by an index that runs through the high list and on into the low one. Tasks
 * put ahead stay together at the front of a high list, in the order they came.
 */
#include "scheduling/taskhandler.h"

#include <QDebug>

#include <algorithm>

#include "common/diagnostics.h"

namespace {
// Any value but 0 makes the next pop take from the low list.
const qint16 popFromLow = 4;
const qint16 popFromHigh = 0;

TaskHandler::taskStc makeTask(int startFrame, int totalFrames, const QString &renderEngine, bool cpu, bool stereo3D,
                              const QString &filePath, const QString &jobID, bool ahead)
{
    TaskHandler::taskStc task;
    task.startFrame = startFrame;
    task.totalFrames = totalFrames;
    task.renderEngine = renderEngine;
    task.cpu = cpu;
    task.stereo3D = stereo3D;
    task.filePath = filePath;
    task.jobID = jobID;
    task.ahead = ahead;
    return task;
}
} // namespace

TaskHandler::TaskHandler() = default;

void TaskHandler::addTask(int jobCount, short priority, int startFrame, int totalFrames, QString renderEngine,
                          bool cpu, bool stereo3D, QString filePath, QString jobID)
{
    // The caller's count replaces the stored one, even when the priority below queues nothing.
    this->jobCount = jobCount;

    const taskStc task = makeTask(startFrame, totalFrames, renderEngine, cpu, stereo3D, filePath, jobID, false);

    switch (priority) {
    case 0:
        (cpu ? cpuHighQueue : gpuHighQueue).append(task);
        break;
    case 1:
        // "normal" has no queue of its own; its button is never enabled.
        break;
    case 2:
        (cpu ? cpuLowQueue : gpuLowQueue).append(task);
        break;
    default:
        qCDebug(farmDiagnostics) << "TaskHandler Switch: we should never get here";
        break;
    }
}

void TaskHandler::addTaskAhead(int jobCount, int startFrame, int totalFrames, QString renderEngine, bool cpu,
                               bool stereo3D, QString filePath, QString jobID)
{
    this->jobCount = jobCount;

    const taskStc task = makeTask(startFrame, totalFrames, renderEngine, cpu, stereo3D, filePath, jobID, true);

    QList<taskStc> &high = cpu ? cpuHighQueue : gpuHighQueue;
    int position = 0;
    // Ordinary tasks are only appended, so those put ahead form an unbroken run at the front: with
    // two of them before an ordinary task, the loop stops at 2 and the new task lands between.
    while (position < high.size() && high.at(position).ahead)
        ++position;
    high.insert(position, task);
}

bool TaskHandler::cpuQueueIsEmpty()
{
    return cpuLowQueue.isEmpty() && cpuHighQueue.isEmpty();
}

bool TaskHandler::gpuQueueIsEmpty()
{
    return gpuLowQueue.isEmpty() && gpuHighQueue.isEmpty();
}

// Only finding a high task changes the mark; a look that falls through to the low list relies on
// the mark not being high, as at the start and after each pop.
TaskHandler::taskStc TaskHandler::first(const QList<taskStc> &high, const QList<taskStc> &low, qint16 &popSource)
{
    if (!high.isEmpty()) {
        popSource = popFromHigh;
        return high.first();
    }
    // An empty kind yields a default task; callers check emptiness first.
    return low.isEmpty() ? taskStc() : low.first();
}

TaskHandler::taskStc TaskHandler::pop(QList<taskStc> &high, QList<taskStc> &low, qint16 &popSource)
{
    // Without a look before it, a pop takes from the low list even while high tasks wait.
    if (popSource != popFromHigh)
        return low.isEmpty() ? taskStc() : low.takeFirst();
    popSource = popFromLow;
    return high.isEmpty() ? taskStc() : high.takeFirst();
}

TaskHandler::taskStc TaskHandler::getCpuFirst()
{
    return first(cpuHighQueue, cpuLowQueue, cpuPopSource);
}

TaskHandler::taskStc TaskHandler::getGpuFirst()
{
    return first(gpuHighQueue, gpuLowQueue, gpuPopSource);
}

TaskHandler::taskStc TaskHandler::popCpuQueue()
{
    return pop(cpuHighQueue, cpuLowQueue, cpuPopSource);
}

TaskHandler::taskStc TaskHandler::popGpuQueue()
{
    return pop(gpuHighQueue, gpuLowQueue, gpuPopSource);
}

int TaskHandler::waitingCount(bool cpu) const
{
    return cpu ? cpuHighQueue.size() + cpuLowQueue.size() : gpuHighQueue.size() + gpuLowQueue.size();
}

const TaskHandler::taskStc &TaskHandler::waitingAt(bool cpu, int index) const
{
    const QList<taskStc> &high = cpu ? cpuHighQueue : gpuHighQueue;
    const QList<taskStc> &low = cpu ? cpuLowQueue : gpuLowQueue;
    // With 2 high and 3 low tasks, index 3 is entry 1 of the low list. The index must be below
    // waitingCount(), and the reference holds only until the list changes.
    return index < high.size() ? high.at(index) : low.at(index - high.size());
}

TaskHandler::taskStc TaskHandler::takeWaitingAt(bool cpu, int index)
{
    QList<taskStc> &high = cpu ? cpuHighQueue : gpuHighQueue;
    QList<taskStc> &low = cpu ? cpuLowQueue : gpuLowQueue;
    return index < high.size() ? high.takeAt(index) : low.takeAt(index - high.size());
}

int TaskHandler::removeJobTasks(const QString &jobID)
{
    int removed = 0;
    for (QList<taskStc> *queue : {&cpuLowQueue, &gpuLowQueue, &cpuHighQueue, &gpuHighQueue}) {
        const auto kept = std::remove_if(queue->begin(), queue->end(),
                                         [&jobID](const taskStc &task) { return task.jobID == jobID; });
        // The kept tasks now stand in front in their old order; the leftover tail is counted
        // before erase() drops it and invalidates the iterators.
        removed += int(queue->end() - kept);
        queue->erase(kept, queue->end());
    }
    return removed;
}

// Adds to the count rather than setting it; a negative delta lowers it.
void TaskHandler::setJobCount(int delta)
{
    jobCount += delta;
}

int TaskHandler::getJobCount()
{
    return jobCount;
}
