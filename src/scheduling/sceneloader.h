#ifndef SCENELOADER_H
#define SCENELOADER_H

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <functional>

// Reads the scene files the user drops and submits off the window's thread: a
// scene may be gigabytes on a slow disk. One file at a time, so the reads
// end, and their outcomes come back, in the order they were asked for.
class SceneLoader : public QObject
{
    Q_OBJECT

public:
    struct Scene
    {
        QString path;
        bool read = false;
        QByteArray bytes;
        QString digest;
    };

    explicit SceneLoader(QObject *parent = nullptr);
    // Waits for the read in progress; outcomes not delivered yet are dropped.
    ~SceneLoader() override;

    // `done` runs on this object's thread once the file has been read, or
    // could not be (Scene::read false).
    void load(const QString &path, std::function<void(const Scene &)> done);

private:
    QThreadPool pool;
};

#endif // SCENELOADER_H
