#ifndef PROCESSPROBE_H
#define PROCESSPROBE_H

#include <QDir>
#include <QFile>
#include <QList>
#include <QString>

#include <unistd.h>

// What this process holds, read from /proc: for the tests and the benchmarks.
namespace probe {

// A field of /proc/self/status in kB: "VmRSS" now, "VmHWM" the peak; -1
// when it cannot be read.
inline qint64 statusKilobytes(const QByteArray &field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Resident memory in bytes.
inline qint64 residentBytes()
{
    const qint64 kilobytes = statusKilobytes("VmRSS");
    return kilobytes < 0 ? -1 : kilobytes * 1024;
}

// Sets the process's peak resident size back to its present size.
inline bool resetPeakMemory()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

// The processes whose parent is this one, zombies included, as "pid name
// state"; only those whose name (cut to 15 characters by the kernel) starts
// with `name`, when given. A test that runs as the first process of a PID
// namespace also adopts orphans, such as what a killed stand-in had started.
inline QStringList childProcesses(const QString &name = QString())
{
    QStringList children;
    const QString self = QString::number(::getpid());
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/") + pid + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // pid (name) state ppid ...; the name may hold blanks and brackets.
        const QByteArray line = stat.readAll();
        const int nameStart = line.indexOf('(') + 1;
        const int nameEnd = line.lastIndexOf(')');
        const QList<QByteArray> rest = line.mid(nameEnd + 2).split(' ');
        if (nameStart <= 0 || rest.size() < 2 || rest.at(1) != self.toLatin1())
            continue;
        const QString command = QString::fromLocal8Bit(line.mid(nameStart, nameEnd - nameStart));
        if (command.startsWith(name.left(15)))
            children << QStringLiteral("%1 %2 %3").arg(pid, command, QString::fromLatin1(rest.at(0)));
    }
    return children;
}

} // namespace probe

#endif // PROCESSPROBE_H
