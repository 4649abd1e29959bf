#ifndef WEBFILECACHE_H
#define WEBFILECACHE_H

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QString>

// The htdocs files the status server answers with, read and resolved once
// while they stay unchanged: one stat per request tells a cached file from an
// edited or replaced one. Used from the event loop and the pool at once.
class WebFileCache
{
public:
    // Text drops carriage returns, as reading the page template in text mode does.
    enum class Reading { Raw, Text };

    struct File
    {
        enum class State { Missing, InMemory, Open };
        State state = State::Missing;
        QByteArray content;
        // Open: a file too large to keep, for the caller to send and close.
        int descriptor = -1;
        qint64 size = 0;
    };

    // One stat: the content while the file is cached and unchanged.
    bool cached(const QString &fileName, Reading reading, QByteArray &content);
    // The cached content, or the file read afresh when it is a plain file
    // inside root once "..", "." and symbolic links are resolved.
    File fetch(const QString &root, const QString &fileName, Reading reading);

private:
    struct Identity
    {
        quint64 device = 0;
        quint64 inode = 0;
        qint64 size = 0;
        qint64 modifiedSeconds = 0;
        qint64 modifiedNanoseconds = 0;
        bool operator==(const Identity &other) const;
    };
    struct Entry
    {
        Identity identity;
        QByteArray content;
        quint64 lastUse = 0;
    };

    static bool identify(const QString &fileName, Identity &identity);
    static QString resolveInside(const QString &root, const QString &fileName);
    bool lookUp(const QString &fileName, Reading reading, const Identity &identity, QByteArray &content);
    void store(const QString &fileName, Reading reading, const Identity &identity, const QByteArray &content);
    QHash<QString, Entry> &entriesFor(Reading reading);

    QMutex mutex;
    QHash<QString, Entry> rawEntries;
    QHash<QString, Entry> textEntries;
    qint64 storedBytes = 0;
    quint64 uses = 0;
};

#endif // WEBFILECACHE_H
