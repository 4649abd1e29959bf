/*
 * Holds a task's identifiers, frames, render options and scene bytes as plain values, and declares
 * the stream operators that carry them.
 */
#ifndef TASK_CLIENT_H
#define TASK_CLIENT_H

#include <QByteArray>
#include <QString>

class QDataStream;

// One render task as a worker receives it.
class Task_Client
{
public:
    Task_Client();
    Task_Client(QString jobID, QString taskID, short startFrame, short totalFrames, QString &renderEngine, bool cpu,
                bool stereo3D, QByteArray &blendFile);

    QString jobID;
    QString taskID;
    short startFrame = 0;
    short totalFrames = 0;
    QByteArray blendFile;
    // Stays in place for a default task, which is also what reading an unrecognised record yields.
    QString renderEngine = QStringLiteral("NONE");
    bool cpu = true;
    bool stereo3D = false;
};

QDataStream &operator<<(QDataStream &out, const Task_Client &task);
QDataStream &operator>>(QDataStream &in, Task_Client &task);

#endif // TASK_CLIENT_H
