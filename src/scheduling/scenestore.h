#ifndef SCENESTORE_H
#define SCENESTORE_H

#include <QSet>
#include <QString>

// The server's own copies of its jobs' scenes, one file per job named after
// it in one folder: a job renders the bytes its scene had at "Render", sent
// from disk, so the server holds no scene in memory. The copy is made and
// checked off the server's thread (see SceneLoader); this class names,
// writes and removes the files.
class SceneStore
{
public:
    // A file read or copied: its digest and size, or why it could not be.
    struct Outcome
    {
        // The file, or a copy's source, was read whole.
        bool read = false;
        bool ok = false;
        QString digest;
        qint64 size = 0;
        QString error;
    };

    explicit SceneStore(const QString &folder);
    QString folder() const;
    // Empty for an identifier that cannot name a file of the folder.
    QString fileOf(const QString &jobID) const;
    void remove(const QString &jobID) const;
    // Every file of the folder but the copies of these jobs: those of jobs
    // that ended while the server was down, and copies cut short.
    void removeAllBut(const QSet<QString> &jobIDs) const;

    // The digest of the whole file, read in pieces. Blocking.
    static Outcome measure(const QString &path);
    // Copies `source` to `target` through a file beside it, synced, and
    // reads the copy back: only a copy with the digest of the bytes read
    // takes the target's name. Blocking.
    static Outcome copy(const QString &source, const QString &target);
    // `kept` when it still has the digest, otherwise a fresh copy of
    // `source` to it (whose digest the caller compares). Blocking.
    static Outcome reuseOrCopy(const QString &kept, const QString &source, const QString &digest);

private:
    QString directory;
};

#endif // SCENESTORE_H
