/*
 * Streams a scene to a ".part" file while counting and hashing it, and gives it its final name
 * once its first bytes look like a Blender scene. The calls go open(), write() until isWhole(),
 * then keep(), which does not test for wholeness itself. Until keep() succeeds the destructor
 * deletes what was written.
 */
#include "web/sceneupload.h"

#include <QDir>
#include <QFileInfo>

#include <zlib.h>
#include <zstd.h>

namespace {
const char blenderMagic[] = "BLENDER";
const int magicLength = 7;
// Enough of a compressed file for its first output bytes.
const qint64 inspectedBytes = 64 * 1024;
const char gzipMagic[] = "\x1f\x8b";
const char zstdMagic[] = "\x28\xb5\x2f\xfd";

// Unpacks just enough to compare with the magic, seven bytes, however large the scene is.
QByteArray gunzipStart(const QByteArray &start)
{
    char out[magicLength];
    z_stream stream{};
    // 16 + window bits: a gzip header, not a zlib one.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return QByteArray();
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(start.constData()));
    stream.avail_in = uInt(start.size());
    stream.next_out = reinterpret_cast<Bytef *>(out);
    stream.avail_out = sizeof out;
    int status = Z_OK;
    // Stops when the seven bytes are there, or when inflate reports the stream's end, an error or
    // no further progress. Fewer bytes than seven then fail the caller's comparison.
    while (stream.avail_out > 0 && status == Z_OK)
        status = inflate(&stream, Z_SYNC_FLUSH);
    const int produced = int(sizeof out - stream.avail_out);
    inflateEnd(&stream);
    return QByteArray(out, produced);
}

QByteArray unzstdStart(const QByteArray &start)
{
    char out[magicLength];
    ZSTD_DStream *stream = ZSTD_createDStream();
    if (!stream)
        return QByteArray();
    ZSTD_inBuffer input{start.constData(), size_t(start.size()), 0};
    ZSTD_outBuffer output{out, sizeof out, 0};
    // Bounded: each call consumes input or fills output, and the input is finite.
    for (int call = 0; call < 64 && output.pos < output.size && input.pos < input.size; ++call) {
        if (ZSTD_isError(ZSTD_decompressStream(stream, &output, &input)))
            break;
    }
    ZSTD_freeDStream(stream);
    return QByteArray(out, int(output.pos));
}
} // namespace

// Each of directory, finalPath and file is built from the one before, so their declaration order
// in the class matters.
SceneUpload::SceneUpload(const QString &folder, const QString &key, const QString &sceneName, qint64 length)
    : directory(folder + QLatin1Char('/') + key)
    , finalPath(directory + QLatin1Char('/') + sceneName)
    , file(finalPath + QStringLiteral(".part"))
    , expected(length)
{
}

SceneUpload::~SceneUpload()
{
    if (!kept)
        discard();
}

bool SceneUpload::open()
{
    if (!QDir().mkpath(directory))
        return false;
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate);
}

bool SceneUpload::write(const char *data, qint64 size)
{
    // With 100 bytes expected and 90 written, a piece of 11 is refused before it touches the file.
    if (size > expected - written || file.write(data, size) != size)
        return false;
    // Hash and count move on only after a full write, so digest() covers exactly the bytes
    // counted.
    hash.addData(data, int(size));
    written += size;
    return true;
}

bool SceneUpload::isWhole() const { return written == expected; }

qint64 SceneUpload::missingBytes() const { return expected - written; }

SceneUpload::Keeping SceneUpload::keep(QString &refusal)
{
    // QFile buffers its writes; flushing here brings a write error out while the scene can still
    // be refused.
    if (!file.flush()) {
        refusal = QStringLiteral("the server could not write the scene: ") + file.errorString();
        return Keeping::Failed;
    }
    file.close();
    // Opened a second time because `file` is write-only.
    QFile saved(file.fileName());
    if (!saved.open(QIODevice::ReadOnly)) {
        refusal = QStringLiteral("the server could not read the scene back: ") + saved.errorString();
        return Keeping::Failed;
    }
    if (!isBlenderScene(saved.read(inspectedBytes))) {
        refusal = QStringLiteral("the file is not a Blender scene");
        return Keeping::NotAScene;
    }
    saved.close();
    // QFile::rename does not overwrite: a file already at finalPath makes this fail.
    if (!QFile::rename(file.fileName(), finalPath)) {
        refusal = QStringLiteral("the server could not keep the scene");
        return Keeping::Failed;
    }
    // From here on the destructor leaves the scene alone, and removeKept() is the way to delete
    // it.
    kept = true;
    return Keeping::Kept;
}

QString SceneUpload::path() const { return finalPath; }

QByteArray SceneUpload::digest() const { return hash.result(); }

QString SceneUpload::errorString() const { return file.errorString(); }

bool SceneUpload::isBlenderScene(const QByteArray &start)
{
    if (start.startsWith(blenderMagic))
        return true;
    if (start.startsWith(gzipMagic))
        return gunzipStart(start).startsWith(blenderMagic);
    if (start.startsWith(zstdMagic))
        return unzstdStart(start).startsWith(blenderMagic);
    return false;
}

void SceneUpload::removeKept(const QString &scenePath)
{
    QFile::remove(scenePath);
    // rmdir takes only an empty folder, so one that holds anything else stays.
    QDir().rmdir(QFileInfo(scenePath).path());
}

void SceneUpload::discard()
{
    // The part file goes first, or the folder would not be empty when removeKept() tries to remove
    // it.
    file.close();
    QFile::remove(file.fileName());
    removeKept(finalPath);
}
