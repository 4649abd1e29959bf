/*
 * Keeps file contents in memory and hands them out as long as a fresh stat shows the identity they
 * were stored under. cached() answers from the tables alone, while fetch() goes on to resolve,
 * open, read and store the file. Raw and text contents have separate tables but share the byte
 * count, the use counter and the mutex. That mutex is held for table work only, so a slow disk
 * does not block other threads.
 */
#include "web/webfilecache.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Larger files (videos) are sent from the disk piece by piece instead.
const qint64 cachedFileLimit = 4 * 1024 * 1024;
// A page template this large is no page: it is refused rather than filled.
const qint64 templateLimit = 1024 * 1024;
// Bounds what the cache holds however many names are asked for.
const qint64 cacheByteLimit = 32 * 1024 * 1024;
const int cacheEntryLimit = 256;
// File times move in coarse steps: a file written within this time may change
// again without its time changing, so it is read afresh until it has settled.
const qint64 unsettledMs = 1000;

// A file changed at 10 s and 400000000 ns counts as settled from 11401 ms on. A time in the future
// gives a negative age and stays unsettled.
bool settled(qint64 modifiedSeconds, qint64 modifiedNanoseconds)
{
    const qint64 modifiedMs = modifiedSeconds * 1000 + modifiedNanoseconds / 1000000;
    return QDateTime::currentMSecsSinceEpoch() - modifiedMs > unsettledMs;
}
} // namespace

bool WebFileCache::Identity::operator==(const Identity &other) const
{
    return device == other.device && inode == other.inode && size == other.size
           && modifiedSeconds == other.modifiedSeconds && modifiedNanoseconds == other.modifiedNanoseconds;
}

// Makes no check against a root: a hit can only be what fetch() stored under this very name after
// resolveInside() had accepted it.
bool WebFileCache::cached(const QString &fileName, Reading reading, QByteArray &content)
{
    Identity identity;
    return identify(fileName, identity) && lookUp(fileName, reading, identity, content);
}

WebFileCache::File WebFileCache::fetch(const QString &root, const QString &fileName, Reading reading)
{
    File file;
    Identity named;
    if (!identify(fileName, named)) {
        QMutexLocker lock(&mutex);
        // The name no longer leads to a plain file, so its entry goes and its bytes are given back
        // to the count.
        const auto gone = entriesFor(reading).find(fileName);
        if (gone != entriesFor(reading).end()) {
            storedBytes -= gone->content.size();
            entriesFor(reading).erase(gone);
        }
        return file;
    }
    if (lookUp(fileName, reading, named, file.content)) {
        file.state = File::State::InMemory;
        file.size = file.content.size();
        return file;
    }

    const QString inside = resolveInside(root, fileName);
    if (inside.isEmpty())
        return file;
    const int descriptor = ::open(QFile::encodeName(inside).constData(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return file;
    // Size and type are taken from the open descriptor, since the name may lead to another file by
    // now.
    struct stat opened;
    if (::fstat(descriptor, &opened) != 0 || !S_ISREG(opened.st_mode)
        || (reading == Reading::Text && opened.st_size > templateLimit)) {
        ::close(descriptor);
        return file;
    }
    if (reading == Reading::Raw && opened.st_size > cachedFileLimit) {
        file.state = File::State::Open;
        // The descriptor passes to the caller here; the other ways out of this function close it.
        file.descriptor = descriptor;
        file.size = opened.st_size;
        return file;
    }

    // The limits above keep the size within an int. read() may bring less than asked, and a file
    // that has shrunk ends the loop early; the resize below then cuts off the unfilled tail.
    QByteArray content(int(opened.st_size), Qt::Uninitialized);
    qint64 done = 0;
    while (done < content.size()) {
        const ssize_t got = ::read(descriptor, content.data() + done, size_t(content.size() - done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += got;
    }
    ::close(descriptor);
    content.resize(int(done));
    // From here the content can be shorter than the file: "a\r\nb" has 4 bytes on disk and 3 in
    // memory. The identity therefore keeps the size from fstat.
    if (reading == Reading::Text)
        content.replace("\r", QByteArray());

    const Identity identity{quint64(opened.st_dev), quint64(opened.st_ino), qint64(opened.st_size),
                            qint64(opened.st_mtim.tv_sec), qint64(opened.st_mtim.tv_nsec)};
    // A short read is still answered with but not kept.
    if (done == opened.st_size && settled(identity.modifiedSeconds, identity.modifiedNanoseconds))
        store(fileName, reading, identity, content);
    file.state = File::State::InMemory;
    file.content = content;
    file.size = content.size();
    return file;
}

bool WebFileCache::identify(const QString &fileName, Identity &identity)
{
    struct stat status;
    if (::stat(QFile::encodeName(fileName).constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    identity = Identity{quint64(status.st_dev), quint64(status.st_ino), qint64(status.st_size),
                        qint64(status.st_mtim.tv_sec), qint64(status.st_mtim.tv_nsec)};
    return true;
}

QString WebFileCache::resolveInside(const QString &root, const QString &fileName)
{
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    const QFileInfo target(QFileInfo(fileName).canonicalFilePath());
    // The added slash keeps neighbours out: with the root /srv/htdocs, /srv/htdocs-old/a does not
    // match. A missing file has an empty canonical path and fails too.
    if (canonicalRoot.isEmpty() || !target.filePath().startsWith(canonicalRoot + QLatin1Char('/')) || !target.isFile())
        return QString();
    return target.filePath();
}

bool WebFileCache::lookUp(const QString &fileName, Reading reading, const Identity &identity, QByteArray &content)
{
    QMutexLocker lock(&mutex);
    QHash<QString, Entry> &entries = entriesFor(reading);
    const auto found = entries.find(fileName);
    // An outdated entry stays until store() replaces it.
    if (found == entries.end() || !(found->identity == identity))
        return false;
    found->lastUse = ++uses;
    content = found->content;
    return true;
}

void WebFileCache::store(const QString &fileName, Reading reading, const Identity &identity, const QByteArray &content)
{
    QMutexLocker lock(&mutex);
    QHash<QString, Entry> &entries = entriesFor(reading);
    const auto replaced = entries.find(fileName);
    // Insert overwrites the old entry, so its bytes must leave the count first.
    if (replaced != entries.end())
        storedBytes -= replaced->content.size();
    entries.insert(fileName, Entry{identity, content, ++uses});
    storedBytes += content.size();

    // A full scan for the least recently used entry will do, as the tables hold few. The new entry
    // has the highest use number and is far below the byte limit, so it outlasts the older ones.
    while (rawEntries.size() + textEntries.size() > cacheEntryLimit || storedBytes > cacheByteLimit) {
        QHash<QString, Entry> *oldestIn = nullptr;
        QHash<QString, Entry>::iterator oldest;
        for (QHash<QString, Entry> *table : {&rawEntries, &textEntries}) {
            for (auto entry = table->begin(); entry != table->end(); ++entry) {
                if (!oldestIn || entry->lastUse < oldest->lastUse) {
                    oldestIn = table;
                    oldest = entry;
                }
            }
        }
        if (!oldestIn)
            break;
        storedBytes -= oldest->content.size();
        oldestIn->erase(oldest);
    }
}

QHash<QString, WebFileCache::Entry> &WebFileCache::entriesFor(Reading reading)
{
    return reading == Reading::Text ? textEntries : rawEntries;
}
