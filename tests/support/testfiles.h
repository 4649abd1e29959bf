#ifndef TESTFILES_H
#define TESTFILES_H

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QString>
#include <QStringList>

// Files the tests read back: any file as text or bytes, the server's log, a tree.
namespace TestFiles {

// The file's text; empty when it cannot be read.
inline QString text(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The file's bytes; empty when it cannot be read.
inline QByteArray bytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The server's log as a window started in the working folder writes it.
inline QString serverLog()
{
    return text(QStringLiteral("assets/out.txt"));
}

// Every entry below the folder, hidden ones too, sorted.
inline QStringList treeOf(const QString &directory)
{
    QStringList entries;
    QDirIterator it(directory, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << it.next();
    entries.sort();
    return entries;
}

} // namespace TestFiles

#endif // TESTFILES_H
