#ifndef ENGINEFIXTURE_H
#define ENGINEFIXTURE_H

#include <QDateTime>
#include <QHostAddress>
#include <QImage>
#include <QString>
#include <QStringList>
#include <QTest>

#include "records/result.h"
#include "scheduling/jobmodel.h"
#include "server/serverengine.h"
#include "server/serversettings.h"

// A server engine as a test drives it: no hub timer runs between the test's
// steps, and the workers' answers, the hub's ticks and the results come when
// the test makes them.
namespace EngineFixture {

// Generous for anything that happens on this machine's loopback: a scene
// read, a send, a frame written.
constexpr int settleMs = 10000;

// The journal and the log go to the folder. The hub's timer would first
// fire after an hour; the status page stays off. The rest is `base`'s.
inline ServerSettings quietSettings(const QString &folder, const ServerSettings &base = ServerSettings())
{
    ServerSettings settings = base;
    settings.hubIntervalMs = 60 * 60 * 1000;
    settings.statusPage = false;
    settings.journalPath = folder + QStringLiteral("/jobs.journal");
    settings.logPath = folder + QStringLiteral("/out.txt");
    return settings;
}

inline JobModel::Settings job(const QString &scenePath, int startFrame, int endFrame, bool cpu = true,
                              bool high = true, bool stereo3D = false, bool video = false)
{
    JobModel::Settings settings;
    settings.scenePath = scenePath;
    settings.startFrame = startFrame;
    settings.endFrame = endFrame;
    settings.priority = high ? 0 : 2;
    settings.cpu = cpu;
    settings.stereo3D = stereo3D;
    settings.video = video;
    return settings;
}

// The job once its scene has been read and its frames queued; empty when it
// did not come.
inline QString submit(ServerEngine &engine, const JobModel::Settings &settings)
{
    const QString jobID = engine.submit(settings);
    return QTest::qWaitFor([&] { return engine.jobs().job(jobID) != nullptr; }, settleMs) ? jobID : QString();
}

// The live task out to the worker (the latest one sent), once its record
// has reached it; empty when none is out to it.
inline QString taskTo(const ServerEngine &engine, const QString &worker)
{
    QString taskID;
    for (const QString &id : engine.jobs().liveTasks()) {
        if (engine.jobs().attempt(id)->worker == worker)
            taskID = id;
    }
    const bool delivered = !taskID.isEmpty() && QTest::qWaitFor([&] {
        return engine.workers().worker(worker)->sendsInFlight == 0;
    }, settleMs);
    return delivered ? taskID : QString();
}

// The worker answers free and the hub's next tick hands out tasks. Returns
// the identifier of the task that went to this worker once its record has
// reached it; empty when none went to it.
inline QString sendNext(ServerEngine &engine, const QString &worker, bool gpu = false)
{
    const QStringList before = engine.jobs().liveTasks();
    engine.takeFreeAnswer(worker, gpu);
    engine.tick();
    const QString taskID = taskTo(engine, worker);
    return before.contains(taskID) ? QString() : taskID;
}

// Waits until the task has been out longer than the limit; false when it
// is not out.
inline bool outLongerThan(const ServerEngine &engine, const QString &taskID, qint64 limitMs)
{
    const JobModel::Attempt *attempt = engine.jobs().attempt(taskID);
    if (!attempt)
        return false;
    const qint64 sentAt = attempt->sentAtMs;
    return QTest::qWaitFor([&] { return QDateTime::currentMSecsSinceEpoch() - sentAt > limitMs; },
                           int(limitMs) + settleMs);
}

inline QImage picture()
{
    QImage image(32, 18, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    return image;
}

// The result of a task as its worker sends it back, without a picture when
// Blender failed there; true once the server is done with its frame.
inline bool deliver(ServerEngine &engine, const QString &taskID, const QString &worker, bool withPicture = true)
{
    Result result;
    result.jobID = engine.jobs().jobOfTask(taskID);
    result.taskID = taskID;
    if (withPicture)
        result.image = picture();
    engine.takeResult(result, QHostAddress(worker));
    const JobModel::Job *job = engine.jobs().job(result.jobID);
    const int frame = engine.jobs().frameOfTask(taskID);
    return job && QTest::qWaitFor([&] { return !job->frames.value(frame).storing; }, settleMs);
}

} // namespace EngineFixture

#endif // ENGINEFIXTURE_H
