#ifndef ENGINEJOBS_H
#define ENGINEJOBS_H

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTest>

#include "scheduling/jobmodel.h"
#include "server/serverengine.h"
#include "server/serversettings.h"
#include "support/enginefixture.h"

// Jobs a test gives a server engine, as "Render" gives them: a scene file of
// the test's own and a range of its frames; and the settings of an engine
// that a test starts itself.
namespace EngineJobs {

// Far longer than reading a test scene off the engine's thread takes.
const int sceneReadMs = 20000;

inline bool writeScene(const QString &path, const QByteArray &bytes = QByteArrayLiteral("scene"))
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The job's identifier once the engine holds the job; empty when the scene
// could not be read.
inline QString submit(ServerEngine &engine, const QString &scenePath, int startFrame, int endFrame, bool cpu = true)
{
    const QString jobID = engine.submit(EngineFixture::job(scenePath, startFrame, endFrame, cpu));
    return QTest::qWaitFor([&] { return engine.jobs().job(jobID) != nullptr; }, sceneReadMs) ? jobID : QString();
}

// A quiet engine (see EngineFixture) whose calls stay on loopback and whose
// tasks go to the stand-in workers' port.
inline ServerSettings quietSettings(const QString &folder, quint16 workerTaskPort)
{
    ServerSettings base;
    base.callAddress = QHostAddress(QHostAddress::LocalHost);
    base.workerTaskPort = workerTaskPort;
    return EngineFixture::quietSettings(folder, base);
}

} // namespace EngineJobs

#endif // ENGINEJOBS_H
