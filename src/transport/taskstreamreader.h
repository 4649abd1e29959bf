#ifndef TASKSTREAMREADER_H
#define TASKSTREAMREADER_H

#include <QByteArray>
#include <QString>

#include <functional>

#include "records/task_client.h"

// Reads one task record as its bytes arrive, without ever holding the scene:
// the identifiers and settings are kept (bounded), the scene bytes are handed
// to a writer as they come. Knows nothing of sockets.
class TaskStreamReader
{
public:
    enum class Status { Incomplete, Complete, Bad };

    // The identifiers and settings take well under a kilobyte; this leaves
    // room for long scene names and bounds what a peer can make the worker
    // hold, ignored bytes after the record included.
    static const qint64 nonSceneLimitBytes = 1024 * 1024;

    // Receives each piece of the scene in order; false when it could not be
    // stored, which makes the stream bad.
    using SceneWriter = std::function<bool(const char *data, qint64 size)>;

    // A record announcing more than `sceneLimitBytes` of scene is bad.
    TaskStreamReader(SceneWriter sceneWriter, qint64 sceneLimitBytes);

    Status feed(const char *data, qint64 size);
    Status status() const;
    // Why the stream is bad; empty while it is not.
    QString failure() const;

    // The record as far as it arrived, read the way the record's stream
    // operator reads a cut stream; the scene is never in it (`blendFile`
    // stays empty).
    Task_Client task() const;
    // The identifiers and settings have arrived: task() names the task.
    bool headerRead() const;
    // Whether the record announced a scene (a byte count above zero).
    bool carriesScene() const;
    qint64 announcedSceneSize() const;
    qint64 sceneBytesReceived() const;
    qint64 bytesFed() const;

private:
    enum class Phase { Header, Scene, Ignored };
    enum class Scan { NeedMore, Done, Corrupt, TooLarge };

    qint64 feedHeader(const char *data, qint64 size);
    qint64 feedScene(const char *data, qint64 size);
    qint64 feedIgnored(qint64 size);
    Scan scanHeader(int &end);
    void fail(const QString &reason);

    SceneWriter writeScene;
    qint64 sceneLimit = 0;
    Status state = Status::Incomplete;
    Phase phase = Phase::Header;
    QString reason;
    // Items 1 to 8 and the scene's byte count, as received.
    QByteArray header;
    bool headerComplete = false;
    bool foreignTag = false;
    qint64 sceneSize = 0;
    qint64 sceneReceived = 0;
    qint64 ignoredBytes = 0;
    qint64 fed = 0;
};

#endif // TASKSTREAMREADER_H
