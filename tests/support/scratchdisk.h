#ifndef SCRATCHDISK_H
#define SCRATCHDISK_H

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <sched.h>
#include <sys/mount.h>

// A small filesystem of the test's own over one folder, which the test fills
// and empties again: the server's disk running full. It lives in a mount
// namespace of the test program's own (root), so nothing of it outlives the
// program.
class ScratchDisk
{
public:
    static constexpr int sizeKiB = 256;

    // Before the program starts threads: those it starts later share it.
    static bool enterOwnMountNamespace()
    {
        return ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }

    explicit ScratchDisk(const QString &folder)
        : folder(folder)
    {
        const QByteArray options = "size=" + QByteArray::number(sizeKiB) + "k";
        mounted = QDir().mkpath(folder)
                  && ::mount("scratch", QFile::encodeName(folder).constData(), "tmpfs", 0, options.constData()) == 0;
    }

    ~ScratchDisk()
    {
        if (mounted)
            ::umount2(QFile::encodeName(folder).constData(), MNT_DETACH);
    }

    bool isMounted() const { return mounted; }

    // Takes every free byte; true once a write finds the disk full.
    bool fill()
    {
        QFile filler(fillerPath());
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
            return false;
        const QByteArray block(4096, 'x');
        for (int i = 0; i <= sizeKiB / 4; ++i) {
            if (filler.write(block) != block.size())
                return true;
        }
        return false;
    }

    bool makeRoom() { return QFile::remove(fillerPath()); }

    QString fillerPath() const { return folder + QStringLiteral("/filler"); }

private:
    const QString folder;
    bool mounted = false;
};

#endif // SCRATCHDISK_H
