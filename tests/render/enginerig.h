#ifndef ENGINERIG_H
#define ENGINERIG_H

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QImage>
#include <QString>
#include <QStringList>
#include <QThread>

#include "render/blenderrenderengine.h"
#include "records/result.h"
#include "records/task_client.h"

// A render engine on a thread of its own, driven the way the worker endpoint
// drives it (queued invocations), with everything it reports recorded on the
// test's thread.
class EngineRig
{
public:
    // Warm: frames of a held scene go to one Blender kept loaded.
    explicit EngineRig(bool warm = false);
    ~EngineRig();

    void setBlenderPath(const QString &path);
    void setFileCached(bool cached);
    void open(const Task_Client &task);
    void openReceived(const Task_Client &task, BlenderRenderEngine::ReceivedScene scene);

    // Waits until the engine has reported idle (status 200) `count` times.
    bool waitForIdle(int count = 1, int timeoutMs = 30000);
    // Lets late notifications arrive, to show that nothing more comes.
    void settle(int ms = 300);

    template<typename Function>
    void onEngineThread(Function function)
    {
        QMetaObject::invokeMethod(engine, function, Qt::BlockingQueuedConnection);
    }

    // Plain and markup lines, in the order the engine sent them.
    QString consoleText() const { return console.join(QLatin1Char('\n')); }
    QList<int> progressBetweenStartAndIdle() const;

    static Task_Client makeTask(short frame, const QByteArray &scene, bool stereo = false);
    // Blender makes the scenes at once from the project's scene script, one
    // list of its options a scene; what went wrong, or nothing.
    static QString makeScenes(const QList<QStringList> &sceneOptions, int timeoutMs);
    // `output`: `scene` with a script that writes the file `marker` whenever
    // the scene is loaded with scripts allowed; what went wrong, or nothing.
    static QString addStartupScript(const QString &scene, const QString &marker, const QString &output,
                                    int timeoutMs);

    BlenderRenderEngine *engine = nullptr;
    QList<int> statuses;
    QStringList console;
    // The lines sent as markup.
    QStringList htmlLines;
    int tasksEnded = 0;
    QList<Result> results;
    QList<QImage> thumbnails;

private:
    QThread thread;
    QObject receiver;
};

#endif // ENGINERIG_H
