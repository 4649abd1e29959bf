/*
 * Writes and reads a task as one flat stream record: a tag, then eight items in an order that both
 * operators must keep alike.
 */
#include "records/task_client.h"

#include <QDataStream>

namespace {
const QString taskTag = QStringLiteral("TALVE_TASK");
} // namespace

Task_Client::Task_Client() = default;

Task_Client::Task_Client(QString jobID, QString taskID, short startFrame, short totalFrames, QString &renderEngine,
                         bool cpu, bool stereo3D, QByteArray &blendFile)
    : jobID(jobID)
    , taskID(taskID)
    , startFrame(startFrame)
    , totalFrames(totalFrames)
    , blendFile(blendFile)
    , renderEngine(renderEngine)
    , cpu(cpu)
    , stereo3D(stereo3D)
{
}

QDataStream &operator<<(QDataStream &out, const Task_Client &task)
{
    // The casts fix the width of both frame numbers at 16 bits, matching the qint16 variables that
    // the reader fills.
    out << taskTag << task.jobID << task.taskID << qint16(task.startFrame) << qint16(task.totalFrames)
        << task.renderEngine << task.cpu << task.stereo3D << task.blendFile;
    return out;
}

// Items missing at the end of a cut stream read as zero, false or empty
// (QDataStream's behaviour), so a cut record keeps what arrived whole.
QDataStream &operator>>(QDataStream &in, Task_Client &task)
{
    QString tag;
    in >> tag;
    // Any other tag gives a default task, with empty identifiers and no scene, and leaves the rest
    // of the stream unread.
    if (tag != taskTag) {
        task = Task_Client();
        return in;
    }
    QString jobID;
    QString taskID;
    qint16 startFrame = 0;
    qint16 totalFrames = 0;
    QString renderEngine;
    bool cpu = false;
    bool stereo3D = false;
    QByteArray blendFile;
    in >> jobID >> taskID >> startFrame >> totalFrames >> renderEngine >> cpu >> stereo3D >> blendFile;
    // The task is replaced as a whole, so nothing of its earlier contents survives a cut record.
    task = Task_Client(jobID, taskID, startFrame, totalFrames, renderEngine, cpu, stereo3D, blendFile);
    return in;
}
