/*
 * Runs a render engine on a thread of its own and lets a test drive it and read what it reported.
 * Calls travel to the engine's event loop and run there in the order they were made, so a setting
 * made before a task is in force for it. Signals come back through a receiver object on the test's
 * thread and fill plain lists, which therefore need no lock. The lists grow only while the test's
 * thread runs its event loop, as it does in the two waiting methods. The static helpers build
 * tasks and have Blender prepare scene files.
 */
#include "enginerig.h"

#include <QProcess>
#include <QtTest>

EngineRig::EngineRig(bool warm)
{
    engine = new BlenderRenderEngine();
    // Called directly, which is possible because the engine still belongs to this thread and no
    // other thread uses it yet.
    engine->setWarmAllowed(warm);
    engine->moveToThread(&thread);
    thread.start();
    QObject::connect(engine, &BlenderRenderEngine::updateClientRenderStatus, &receiver,
                     [this](quint8 status) { statuses << status; });
    QObject::connect(engine, &BlenderRenderEngine::updateClientGUIConsole, &receiver,
                     [this](const QString &line) { console << line; });
    // Markup lines go into both lists, so console keeps the full order while htmlLines can be
    // checked for markup alone.
    QObject::connect(engine, &BlenderRenderEngine::updateClientGUIConsoleHtml, &receiver, [this](const QString &line) {
        console << line;
        htmlLines << line;
    });
    QObject::connect(engine, &BlenderRenderEngine::taskEnded, &receiver, [this]() { ++tasksEnded; });
    QObject::connect(engine, &BlenderRenderEngine::sendResultBack, &receiver,
                     [this](Result result) { results << result; });
    QObject::connect(engine, &BlenderRenderEngine::updateClientGUIThumbnail, &receiver,
                     [this](QImage image) { thumbnails << image; });
}

// Blender is stopped on the engine's thread, as the worker stops it, so that
// its timers are not stopped from this one.
EngineRig::~EngineRig()
{
    BlenderRenderEngine *target = engine;
    // Blocks until the engine has let go of its task; the thread is ended next, and the engine is
    // deleted once nothing can run on it any more.
    QMetaObject::invokeMethod(engine, [target]() { target->abandonTask(); }, Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
    delete engine;
}

void EngineRig::setBlenderPath(const QString &path)
{
    BlenderRenderEngine *target = engine;
    QMetaObject::invokeMethod(engine, [target, path]() { target->setBlenderPath(path); }, Qt::QueuedConnection);
}

void EngineRig::setFileCached(bool cached)
{
    BlenderRenderEngine *target = engine;
    QMetaObject::invokeMethod(engine, [target, cached]() { target->onSetFileCached(cached); },
                              Qt::QueuedConnection);
}

void EngineRig::openReceived(const Task_Client &task, BlenderRenderEngine::ReceivedScene scene)
{
    BlenderRenderEngine *target = engine;
    QMetaObject::invokeMethod(
        engine,
        [target, task, scene]() {
            // The captured task is const inside the lambda, so the engine is handed a copy it may
            // change.
            Task_Client copy = task;
            target->openReceived(copy, scene);
        },
        Qt::QueuedConnection);
}

void EngineRig::open(const Task_Client &task)
{
    BlenderRenderEngine *target = engine;
    QMetaObject::invokeMethod(
        engine,
        [target, task]() {
            Task_Client copy = task;
            target->open(copy);
        },
        Qt::QueuedConnection);
}

bool EngineRig::waitForIdle(int count, int timeoutMs)
{
    // The count runs from the rig's construction, so a test waits for 2 after its second task, not
    // for 1 again.
    return QTest::qWaitFor([this, count]() { return statuses.count(200) >= count; }, timeoutMs);
}

void EngineRig::settle(int ms)
{
    QTest::qWait(ms);
}

// Covers the first task only. Statuses 0, 2, 3, 4, 5, 25, 100, 200 give 25 and 100; a progress
// value of 5 is kept, because the first 5 is taken as the start.
QList<int> EngineRig::progressBetweenStartAndIdle() const
{
    const int started = statuses.indexOf(5);
    const int idle = statuses.indexOf(200);
    if (started < 0 || idle < started)
        return {};
    return statuses.mid(started + 1, idle - started - 1);
}

Task_Client EngineRig::makeTask(short frame, const QByteArray &scene, bool stereo)
{
    Task_Client task;
    task.jobID = QStringLiteral("1700000000000scene.blend");
    task.taskID = QStringLiteral("1700000000123#") + QString::number(frame) + QStringLiteral("#24#scene.blend");
    task.startFrame = frame;
    task.totalFrames = 24;
    task.renderEngine = QStringLiteral("BLENDER");
    task.stereo3D = stereo;
    task.blendFile = scene;
    return task;
}

QString EngineRig::makeScenes(const QList<QStringList> &sceneOptions, int timeoutMs)
{
    const QString script = qEnvironmentVariable("PROJECT_SOURCE_DIR") + QStringLiteral("/tests/scenes/make_scene.py");
    QList<QProcess *> makers;
    // The processes are all started before the first wait, so they run side by side.
    for (const QStringList &options : sceneOptions) {
        auto *maker = new QProcess();
        maker->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        maker->setStandardOutputFile(QProcess::nullDevice());
        maker->start(QStringLiteral("blender"),
                     QStringList{QStringLiteral("-b"), QStringLiteral("--factory-startup"), QStringLiteral("--python"),
                                 script, QStringLiteral("--")}
                         + options);
        makers << maker;
    }
    QString failed;
    for (int i = 0; i < makers.size(); ++i) {
        // The wait comes first in the condition, so each process is waited for even after a
        // failure; the first failure is the one reported. The timeout applies to each wait
        // separately.
        if ((!makers.at(i)->waitForFinished(timeoutMs) || makers.at(i)->exitCode() != 0) && failed.isEmpty())
            failed = QStringLiteral("Blender made no scene of ") + sceneOptions.at(i).join(QLatin1Char(' '));
    }
    qDeleteAll(makers);
    return failed;
}

QString EngineRig::addStartupScript(const QString &scene, const QString &marker, const QString &output, int timeoutMs)
{
    QProcess scripter;
    scripter.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    scripter.setStandardOutputFile(QProcess::nullDevice());
    scripter.start(QStringLiteral("blender"),
                   {QStringLiteral("-b"), QStringLiteral("--factory-startup"), scene, QStringLiteral("--python"),
                    qEnvironmentVariable("PROJECT_SOURCE_DIR") + QStringLiteral("/tests/render/add_startup_script.py"),
                    QStringLiteral("--"), QStringLiteral("--marker"), marker, QStringLiteral("--output"), output});
    // The exit status is checked before the exit code, because the code means something only after
    // a normal exit.
    if (!scripter.waitForFinished(timeoutMs) || scripter.exitStatus() != QProcess::NormalExit
        || scripter.exitCode() != 0)
        return QStringLiteral("Blender added no script to ") + scene;
    return QString();
}
