#ifndef SCENELOADER_H
#define SCENELOADER_H

#include <QObject>
#include <QString>
#include <QThreadPool>

#include <functional>

#include "scheduling/scenestore.h"

// Reads the scene files the user drops and submits, and copies them to the
// server's own store, off the window's thread: a scene may be gigabytes on a
// slow disk. One file at a time, so the reads end, and their outcomes come
// back, in the order they were asked for.
class SceneLoader : public QObject
{
    Q_OBJECT

public:
    using Done = std::function<void(const SceneStore::Outcome &)>;

    explicit SceneLoader(QObject *parent = nullptr);
    // Waits for the read in progress; outcomes not delivered yet are dropped.
    ~SceneLoader() override;

    // `done` runs on this object's thread once the file's digest is known,
    // or the file could not be read (Outcome::read false).
    void load(const QString &path, Done done);
    // The same for SceneStore::copy and SceneStore::reuseOrCopy.
    void copy(const QString &source, const QString &target, Done done);
    void reuseOrCopy(const QString &kept, const QString &source, const QString &digest, Done done);

private:
    void run(std::function<SceneStore::Outcome()> work, Done done);

    QThreadPool pool;
};

#endif // SCENELOADER_H
