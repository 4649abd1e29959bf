#include "scheduling/sceneloader.h"

#include <QFile>
#include <QFutureWatcher>
#include <QtConcurrent>

#include "scheduling/jobmodel.h"

SceneLoader::SceneLoader(QObject *parent)
    : QObject(parent)
{
    pool.setMaxThreadCount(1);
}

SceneLoader::~SceneLoader()
{
    pool.clear();
    pool.waitForDone();
}

void SceneLoader::load(const QString &path, std::function<void(const Scene &)> done)
{
    auto *watcher = new QFutureWatcher<Scene>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [watcher, done]() {
        watcher->deleteLater();
        done(watcher->result());
    });
    watcher->setFuture(QtConcurrent::run(&pool, [path]() {
        Scene scene;
        scene.path = path;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return scene;
        scene.bytes = file.readAll();
        scene.read = file.error() == QFileDevice::NoError;
        if (scene.read)
            scene.digest = JobModel::digestOf(scene.bytes);
        else
            scene.bytes.clear();
        return scene;
    }));
}
