#ifndef TASKHANDLER_H
#define TASKHANDLER_H

#include <QList>
#include <QString>

// The server's waiting tasks: a CPU and a GPU queue, each with a high and a
// low priority list. Callers look at a kind with get*First() before they take
// that same task with pop*Queue().
class TaskHandler
{
public:
    struct taskStc
    {
        int startFrame = 0;
        int totalFrames = 0;
        QString renderEngine;
        bool cpu = true;
        bool stereo3D = false;
        QString filePath;
        QString jobID;
        // Put before the other waiting tasks of its list.
        bool ahead = false;
    };

    TaskHandler();

    void addTask(int jobCount, short priority, int startFrame, int totalFrames, QString renderEngine,
                 bool cpu, bool stereo3D, QString filePath, QString jobID);
    // A task of a frame known lost goes out before every waiting task of the
    // high list, after those lost before it.
    void addTaskAhead(int jobCount, int startFrame, int totalFrames, QString renderEngine, bool cpu, bool stereo3D,
                      QString filePath, QString jobID);
    bool cpuQueueIsEmpty();
    bool gpuQueueIsEmpty();
    taskStc getCpuFirst();
    taskStc getGpuFirst();
    taskStc popCpuQueue();
    taskStc popGpuQueue();
    // The waiting tasks of a kind in the order they go out (high priority
    // first), for a caller that passes over one no worker may take now.
    int waitingCount(bool cpu) const;
    const taskStc &waitingAt(bool cpu, int index) const;
    taskStc takeWaitingAt(bool cpu, int index);
    // Removes every waiting task of the job; returns how many there were.
    int removeJobTasks(const QString &jobID);
    void setJobCount(int delta);
    int getJobCount();

private:
    friend class TaskHandlerTestAccess;

    static taskStc first(const QList<taskStc> &high, const QList<taskStc> &low, qint16 &popSource);
    static taskStc pop(QList<taskStc> &high, QList<taskStc> &low, qint16 &popSource);

    QList<taskStc> cpuLowQueue;
    QList<taskStc> gpuLowQueue;
    QList<taskStc> cpuHighQueue;
    QList<taskStc> gpuHighQueue;
    qint16 cpuPopSource = 4;
    qint16 gpuPopSource = 4;
    int jobCount = 0;
};

#endif // TASKHANDLER_H
