/*
 * Runs SceneStore's slow file work on a pool of one thread and hands each outcome to a callback on
 * the loader's own thread.
 */
#include "scheduling/sceneloader.h"

#include <QFutureWatcher>
#include <QtConcurrent>

SceneLoader::SceneLoader(QObject *parent)
    : QObject(parent)
{
    pool.setMaxThreadCount(1);
}

SceneLoader::~SceneLoader()
{
    // Drops work not yet started, then waits for the piece that is running.
    pool.clear();
    pool.waitForDone();
}

void SceneLoader::load(const QString &path, Done done)
{
    run([path]() { return SceneStore::measure(path); }, std::move(done));
}

void SceneLoader::copy(const QString &source, const QString &target, Done done)
{
    run([source, target]() { return SceneStore::copy(source, target); }, std::move(done));
}

void SceneLoader::reuseOrCopy(const QString &kept, const QString &source, const QString &digest, Done done)
{
    run([kept, source, digest]() { return SceneStore::reuseOrCopy(kept, source, digest); }, std::move(done));
}

void SceneLoader::run(std::function<SceneStore::Outcome()> work, Done done)
{
    auto *watcher = new QFutureWatcher<SceneStore::Outcome>(this);
    // Connected before the future is set, so a quick finish is not missed; with this as context,
    // the callback cannot run after the loader is gone.
    connect(watcher, &QFutureWatcherBase::finished, this, [watcher, done]() {
        watcher->deleteLater();
        done(watcher->result());
    });
    watcher->setFuture(QtConcurrent::run(&pool, std::move(work)));
}
