#ifndef TESTSHELL_H
#define TESTSHELL_H

#include <QByteArray>
#include <QProcess>
#include <QString>

#include <climits>
#include <cstdlib>
#include <unistd.h>

// Commands a test runs to set up what it needs, and the hand-over of a test
// that runs on farm hosts to the script that builds them.
namespace TestShell {

// The script ran to its end with exit code 0; its output goes where the
// test's goes.
inline bool run(const QString &script, int timeoutMs = 20000)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script});
    return process.waitForFinished(timeoutMs) && process.exitStatus() == QProcess::NormalExit
           && process.exitCode() == 0;
}

// Started by ctest, a test program of the farm's hosts becomes the Python
// script (relative to the project's folder), which builds the hosts and
// starts a copy of the program on the server host with FARM_RUN_DIR set.
// Returns only when the script could not be started.
inline int handOverToFarm(const char *script)
{
    char self[PATH_MAX];
    if (!realpath("/proc/self/exe", self))
        return 1;
    const QByteArray path = qgetenv("PROJECT_SOURCE_DIR") + '/' + script;
    execlp("python3", "python3", path.constData(), "--driver", self, static_cast<char *>(nullptr));
    return 127;
}

} // namespace TestShell

#endif // TESTSHELL_H
