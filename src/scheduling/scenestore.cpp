/*
 * Keeps one copy of a scene per job in a single folder, each file named by its job's identifier.
 * The static functions read, digest and copy files and report through an Outcome instead of
 * throwing. A copy is written under a temporary name, synced, read back and compared before it
 * takes its final name, so a file under that name was complete when it was put there.
 */
#include "scheduling/scenestore.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace {
// Scenes may be gigabytes: never more than this of one in memory at once.
const qint64 pieceBytes = 1 << 20;
const QString partSuffix = QStringLiteral(".part");

QString hexOf(QCryptographicHash &hash)
{
    return QString::fromLatin1(hash.result().toHex());
}
} // namespace

SceneStore::SceneStore(const QString &folder)
    : directory(folder)
{
}

QString SceneStore::folder() const
{
    return directory;
}

// Identifiers come from the journal as well, a file that may be damaged.
QString SceneStore::fileOf(const QString &jobID) const
{
    // A slash could lead out of the folder, a leading dot covers "." and "..", and the suffix is
    // kept for copies in progress: a job called "a.part" would clash with the unfinished copy of
    // job "a". The empty string returned makes remove do nothing and copy report an error.
    if (jobID.isEmpty() || jobID.startsWith(QLatin1Char('.')) || jobID.contains(QLatin1Char('/'))
        || jobID.endsWith(partSuffix))
        return QString();
    return directory + QLatin1Char('/') + jobID;
}

void SceneStore::remove(const QString &jobID) const
{
    const QString file = fileOf(jobID);
    if (!file.isEmpty())
        QFile::remove(file);
}

void SceneStore::removeAllBut(const QSet<QString> &jobIDs) const
{
    const QDir folder(directory);
    // Copies cut short are swept up too: their names end in the suffix and so match no identifier
    // that fileOf accepts.
    for (const QString &name : folder.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (!jobIDs.contains(name))
            QFile::remove(folder.filePath(name));
    }
}

SceneStore::Outcome SceneStore::measure(const QString &path)
{
    Outcome outcome;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        outcome.error = file.errorString();
        return outcome;
    }
    QCryptographicHash hash(QCryptographicHash::Md5);
    // Until a read gives nothing: the file may be a pipe.
    for (;;) {
        const QByteArray piece = file.read(pieceBytes);
        // A failed read may also return nothing, so the error is looked at again after the loop to
        // tell it from the end of the file.
        if (piece.isEmpty() || file.error() != QFileDevice::NoError)
            break;
        hash.addData(piece);
        outcome.size += piece.size();
    }
    if (file.error() != QFileDevice::NoError) {
        outcome.error = file.errorString();
        outcome.size = 0;
        return outcome;
    }
    outcome.read = true;
    outcome.ok = true;
    outcome.digest = hexOf(hash);
    return outcome;
}

SceneStore::Outcome SceneStore::copy(const QString &source, const QString &target)
{
    Outcome outcome;
    QFile from(source);
    if (!from.open(QIODevice::ReadOnly)) {
        outcome.error = from.errorString();
        return outcome;
    }
    if (target.isEmpty()) {
        outcome.error = QStringLiteral("the job's name cannot name a file");
        return outcome;
    }
    if (!QDir().mkpath(QFileInfo(target).absolutePath())) {
        outcome.error = QStringLiteral("cannot make the folder %1").arg(QFileInfo(target).absolutePath());
        return outcome;
    }
    // Written next to the target, so the final rename stays within one folder.
    const QString part = target + partSuffix;
    QFile to(part);
    if (!to.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        outcome.error = to.errorString();
        return outcome;
    }
    QCryptographicHash hash(QCryptographicHash::Md5);
    qint64 size = 0;
    QString readError;
    while (outcome.error.isEmpty()) {
        const QByteArray piece = from.read(pieceBytes);
        // Checked before the empty test, or a failed read would pass for the end of the scene and
        // leave a shortened copy.
        if (from.error() != QFileDevice::NoError) {
            readError = from.errorString();
            break;
        }
        if (piece.isEmpty())
            break;
        if (to.write(piece) != piece.size())
            outcome.error = to.errorString();
        hash.addData(piece);
        size += piece.size();
    }
    if (!readError.isEmpty()) {
        to.close();
        QFile::remove(part);
        outcome.error = readError;
        return outcome;
    }
    // A write error also ends the loop and arrives here: read is then true and ok false, which
    // tells trouble with the copy from a source that failed while being read.
    outcome.read = true;
    // flush empties Qt's buffer into the system, and fsync then asks the system to put it on the
    // disk; the second without the first would miss buffered data.
    if (outcome.error.isEmpty() && (!to.flush() || ::fsync(to.handle()) != 0))
        outcome.error = QStringLiteral("cannot sync the copy: %1").arg(to.errorString());
    to.close();
    if (outcome.error.isEmpty()) {
        // What reached the disk, not what was meant to.
        const Outcome written = measure(part);
        if (!written.ok)
            outcome.error = written.error;
        else if (written.digest != hexOf(hash) || written.size != size)
            outcome.error = QStringLiteral("the copy differs from the scene read");
    }
    if (outcome.error.isEmpty()) {
        // QFile::rename does not overwrite, so an older copy has to go first.
        QFile::remove(target);
        if (!QFile::rename(part, target))
            outcome.error = QStringLiteral("cannot name the copy %1").arg(target);
    }
    if (!outcome.error.isEmpty()) {
        QFile::remove(part);
        return outcome;
    }
    outcome.ok = true;
    outcome.digest = hexOf(hash);
    outcome.size = size;
    return outcome;
}

SceneStore::Outcome SceneStore::reuseOrCopy(const QString &kept, const QString &source, const QString &digest)
{
    // A missing or unreadable copy gives ok false and leads to a fresh one, as does a digest that
    // differs. When it matches, the source is not opened at all.
    const Outcome copied = measure(kept);
    if (copied.ok && copied.digest == digest)
        return copied;
    return copy(source, kept);
}
