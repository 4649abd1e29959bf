#ifndef ENGINERIG_H
#define ENGINERIG_H

#include <QObject>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

#include "server/serverengine.h"
#include "support/enginejobs.h"
#include "support/standinworkers.h"
#include "support/testfiles.h"
#include "transport/resultreceiver.h"

// A started server engine of the test's own, with what a test of its result
// port needs around it: a folder for its scene, journal and log, stand-in
// workers for its tasks and every line of its console. It listens for results
// on the farm's port; its hub never ticks.
class EngineRig
{
public:
    EngineRig()
        : engine(std::make_unique<ServerEngine>(EngineJobs::quietSettings(folder.path(), workers.taskPort())))
        , logPath(engine->logPath())
    {
        QObject::connect(engine.get(), &ServerEngine::consoleLine, [this](const QString &line) { console << line; });
        engine->start();
    }

    bool isReady() const { return folder.isValid() && workers.isListening() && engine->isRunning(); }

    // A job of city.blend's frames, submitted once; empty when it was not taken.
    QString submit(int startFrame, int endFrame)
    {
        const QString scene = folder.filePath(QStringLiteral("city.blend"));
        if (!EngineJobs::writeScene(scene))
            return QString();
        jobID = EngineJobs::submit(*engine, scene, startFrame, endFrame);
        return jobID;
    }

    // The next waiting task sent to the worker, whose result the engine now
    // expects from that address; empty when none went out.
    QString taskOutTo(const QString &worker) { return workers.sendNextTo(*engine, worker); }

    ResultReceiver *receiver() const { return engine->findChild<ResultReceiver *>(); }
    QString log() const { return TestFiles::text(logPath); }
    // As when the program ends: the engine goes, its log stays.
    void closeEngine() { engine.reset(); }

    QTemporaryDir folder;
    StandInWorkers workers;
    std::unique_ptr<ServerEngine> engine;
    const QString logPath;
    QStringList console;
    QString jobID;
};

#endif // ENGINERIG_H
