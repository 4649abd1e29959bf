#ifndef SCENEUPLOAD_H
#define SCENEUPLOAD_H

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QString>

// A scene arriving in a request's body, written to a folder of its own in the
// data folder as it comes: a scene may be gigabytes. Destroyed before it was
// kept, it takes its file and folder away again.
class SceneUpload
{
public:
    // `folder` holds the uploads, each in a subfolder named `key` (unique among them).
    SceneUpload(const QString &folder, const QString &key, const QString &sceneName, qint64 length);
    ~SceneUpload();
    SceneUpload(const SceneUpload &) = delete;
    SceneUpload &operator=(const SceneUpload &) = delete;

    // False, with errorString(), when the file cannot be made.
    bool open();
    // False once the file cannot take the bytes or more came than announced.
    bool write(const char *data, qint64 size);
    bool isWhole() const;
    qint64 missingBytes() const;
    enum class Keeping { Kept, NotAScene, Failed };
    // Moves the whole scene to its own name and keeps it; otherwise `refusal`
    // says why.
    Keeping keep(QString &refusal);
    QString path() const;
    // The SHA-256 of the bytes written.
    QByteArray digest() const;
    QString errorString() const;

    // Blender writes "BLENDER" first, also inside the gzip or zstd stream of
    // a compressed scene; `start` is the file's first bytes.
    static bool isBlenderScene(const QByteArray &start);
    // A kept scene at `scenePath` goes with the folder made for it.
    static void removeKept(const QString &scenePath);

private:
    void discard();

    QString directory;
    QString finalPath;
    QFile file;
    QCryptographicHash hash{QCryptographicHash::Sha256};
    qint64 expected = 0;
    qint64 written = 0;
    bool kept = false;
};

#endif // SCENEUPLOAD_H
