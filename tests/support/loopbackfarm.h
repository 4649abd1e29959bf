#ifndef LOOPBACKFARM_H
#define LOOPBACKFARM_H

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include "records/result.h"
#include "server/serverengine.h"
#include "support/enginefixture.h"
#include "support/testfiles.h"

// A server engine started for one test, without a window, and workers that
// stand in on loopback addresses (127.0.0.x): they answer free, take every
// task sent to them to its last byte, and hand their results over as the
// result receiver does. The journal, the log and the scenes lie in a folder of
// the farm's own; the hub ticks only when the test calls tick().
class LoopbackFarm
{
    // Made before the engine, which keeps its files there, and removed after it.
    QTemporaryDir folder;

public:
    // Loopback moves a task in milliseconds; this bound is for a loaded machine.
    static constexpr int waitMs = 10000;

    // The farm's own folder, ports and hub override those of `base`.
    explicit LoopbackFarm(const ServerSettings &base = ServerSettings())
        : engine(EngineFixture::quietSettings(folder.path(), base))
    {
        QObject::connect(&engine, &ServerEngine::consoleLine, &engine,
                         [this](const QString &line) { console << line; });
        QObject::connect(&taskPort, &QTcpServer::newConnection, &taskPort, [this] { takeTasks(); });
        listening = taskPort.listen(QHostAddress::Any, engine.settings().workerTaskPort);
        engine.start();
    }

    // The task port is the workers' and the engine is started: the farm can run.
    bool isReady() const { return listening && engine.isRunning(); }

    // A scene file of this name in the farm's folder.
    QString sceneFile(const QString &name, const QByteArray &bytes = QByteArrayLiteral("scene"))
    {
        const QString path = folder.filePath(name);
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(bytes);
        return path;
    }

    // Submits a job of a scene file of that name, as Render does; the job's
    // identifier once it is in the model, empty when it never came.
    QString submit(const QString &sceneName, int startFrame, int endFrame, bool video = false, bool stereo3D = false)
    {
        JobModel::Settings settings;
        settings.scenePath = sceneFile(sceneName);
        settings.startFrame = startFrame;
        settings.endFrame = endFrame;
        settings.video = video;
        settings.stereo3D = stereo3D;
        const QString jobID = engine.submit(settings);
        return QTest::qWaitFor([this, &jobID] { return engine.jobs().job(jobID) != nullptr; }, waitMs) ? jobID
                                                                                                       : QString();
    }

    // The worker answers free and the first waiting task goes out to it; the
    // task's identifier once the worker has taken the whole of it, empty when
    // no task went out.
    QString sendTo(const QString &worker, bool gpu = false)
    {
        const QStringList before = engine.jobs().liveTasks();
        engine.handleDatagram(gpu ? QByteArrayLiteral("BLENDER2") : QByteArrayLiteral("BLENDER1"), QHostAddress(worker));
        QString taskID;
        const bool taken = QTest::qWaitFor(
            [&] {
                for (const QString &task : engine.jobs().liveTasks()) {
                    if (!before.contains(task) && engine.jobs().attempt(task)->worker == worker)
                        taskID = task;
                }
                const WorkerRoster::Worker *known = engine.workers().worker(worker);
                return !taskID.isEmpty() && known && known->sendsInFlight == 0;
            },
            waitMs);
        return taken ? taskID : QString();
    }

    // Hands the result over from the worker its task went to, as the
    // receiver does, and waits until its files are written, held for the
    // disk or refused.
    bool store(Result &result)
    {
        const JobModel::Attempt *attempt = engine.jobs().attempt(result.taskID);
        if (!attempt)
            return false;
        engine.takeResult(result, QHostAddress(attempt->worker));
        const QString jobID = engine.jobs().jobOfTask(result.taskID);
        const int frame = engine.jobs().frameOfTask(result.taskID);
        return QTest::qWaitFor(
            [&] {
                return !engine.jobs().job(jobID)->frames.value(frame).storing
                       || engine.heldFrames().isHeld(result.taskID);
            },
            waitMs);
    }

    QString log() const { return TestFiles::text(engine.logPath()); }

    // The unfinished jobs as the Debug button makes the engine report them.
    int reportedJobCount()
    {
        const QString prefix = QStringLiteral("JobQueue: number of unfinished jobs ");
        engine.reportJobQueue();
        return console.last().startsWith(prefix) ? console.last().mid(prefix.size()).toInt() : -1;
    }

private:
    void takeTasks()
    {
        while (QTcpSocket *socket = taskPort.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    }

public:
    ServerEngine engine;
    // Every console line of the engine, in order.
    QStringList console;

private:
    QTcpServer taskPort;
    bool listening = false;
};

#endif // LOOPBACKFARM_H
