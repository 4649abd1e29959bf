// A worker beyond a router: started headless with --server on a host of
// another subnet, which the server's broadcasts do not reach, it joins this
// server, renders a job's frames and keeps the scene between tasks. With a
// farm key on the server and that worker, a job completes on it, while a
// host of the server's own subnet without the key, answering the calls it
// hears, gets no task and no scene.
//
// Started by ctest it hands over to headless_farm.py, which builds the hosts
// and starts a copy of this program on the server host.
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "app/dialog.h"
#include "farm/farmhosts.h"
#include "farm/farmuser.h"
#include "support/testfiles.h"

namespace {
const int joinMs = 60000;
const int renderMs = 180000;
const QString serverAddress = QStringLiteral("10.232.0.1");

ino_t inode(const QString &path)
{
    struct stat status{};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_ino : 0;
}

bool shell(const QString &script)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script});
    return process.waitForFinished(20000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// The real program on one of the farm's hosts, headless, from a folder of its
// own where it keeps its files; its console in worker.log beside that folder.
class HostProgram
{
public:
    explicit HostProgram(const QString &name)
        : entry(hostEntry(name))
    {
    }

    bool prepare()
    {
        return !entry.isEmpty() && QDir().mkpath(folder())
               && shell(QStringLiteral("cp -r assets htdocs '%1'/ && ln -f \"$FARM_EXECUTABLE\" '%1'/").arg(folder()));
    }

    bool start(const QStringList &arguments)
    {
        process = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        environment.remove(QStringLiteral("DISPLAY"));
        process->setProcessEnvironment(environment);
        process->setWorkingDirectory(folder());
        process->setStandardOutputFile(log(), QIODevice::Append);
        process->setStandardErrorFile(QProcess::nullDevice());
        process->start(QStringLiteral("ip"), QStringList{QStringLiteral("netns"), QStringLiteral("exec"),
                                                         entry.value(QStringLiteral("ns")).toString(),
                                                         folder() + QStringLiteral("/brenvik-renderfarm"),
                                                         QStringLiteral("--headless")}
                                                 + arguments);
        return process->waitForStarted(5000);
    }

    bool stop()
    {
        if (!process || process->state() == QProcess::NotRunning)
            return true;
        // "ip netns exec" has become the program itself.
        return ::kill(process->processId(), SIGTERM) == 0 && process->waitForFinished(15000);
    }

    QString address() const { return entry.value(QStringLiteral("address")).toString(); }
    QString folder() const { return entry.value(QStringLiteral("dir")).toString() + QStringLiteral("/program"); }
    QString log() const { return entry.value(QStringLiteral("dir")).toString() + QStringLiteral("/worker.log"); }
    QString console() const { return TestFiles::text(log()); }

private:
    QJsonObject entry;
    std::unique_ptr<QProcess> process;
};
} // namespace

class TestRoutedFarm : public QObject
{
    Q_OBJECT

private:
    Dialog *dialog = nullptr;
    FarmUser *user = nullptr;
    HostProgram far{QStringLiteral("f1")};
    HostProgram near{QStringLiteral("w1")};

    QString jobId;

    // A job of the test scene, rendered to its end; the workers that stored
    // its frames.
    QStringList render(int lastFrame)
    {
        const QString scene = runDir() + QStringLiteral("/scenes/scene.blend");
        jobId = user->submit({scene, 1, lastFrame, true, true, false, false});
        if (jobId.isEmpty() || !QTest::qWaitFor([&] { return user->isFinished(jobId); }, renderMs))
            return {QStringLiteral("the job did not finish:\n") + far.console()};
        QStringList workers;
        for (const FarmUser::Stored &stored : user->stored()) {
            if (stored.jobId == jobId)
                workers << stored.worker;
        }
        return workers;
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(far.prepare() && near.prepare(), "farm.json lacks the hosts: start this through headless_farm.py");
        dialog = new Dialog;
        user = new FarmUser(*dialog);
        user->becomeServer();
    }

    void joinsAcrossTheRouter()
    {
        QVERIFY(!far.address().startsWith(QStringLiteral("10.232.0.")));
        QVERIFY(far.start({QStringLiteral("--server"), serverAddress}));
        const bool joined = QTest::qWaitFor([&] { return user->freeCpuWorkers().contains(far.address()); }, joinMs);
        QVERIFY2(joined, qPrintable(QStringLiteral("the far worker did not join:\n") + far.console()));
        QVERIFY(far.console().contains(QStringLiteral("mode| [Client] Brenvik Renderfarm (TALVE) 1.0 ALPHA\n")));
    }

    // The server's calls reach the far worker by unicast: its answer to the
    // scene digest tells the server that it holds the scene, and the next
    // job's tasks go without it.
    void rendersAndKeepsTheScene()
    {
        QCOMPARE(render(2), QStringList({far.address(), far.address()}));
        const QString digest = user->job(jobId).digest;
        QVERIFY(!digest.isEmpty());
        const bool known = QTest::qWaitFor(
            [&] {
                const WorkerRoster::Worker worker = user->worker(far.address());
                return worker.heldDigest == digest && worker.markAgrees;
            },
            joinMs);
        QVERIFY2(known, "the server never learned that the far worker holds the scene");
        // A scene that comes with a task replaces the held file (a new inode);
        // a task without one leaves it as it was.
        const ino_t held = inode(far.folder() + QStringLiteral("/awesome.blend"));
        QVERIFY(held != 0);
        QCOMPARE(render(1), QStringList({far.address()}));
        QCOMPARE(inode(far.folder() + QStringLiteral("/awesome.blend")), held);
        const QString console = far.console();
        QVERIFY(console.contains(QStringLiteral("Size of .blend-File: 0 Bytes")));
        QVERIFY2(console.contains(QStringLiteral("Got \"BLENDER\" from ") + serverAddress), qPrintable(console));
        QVERIFY(far.stop());
    }

    void keyedFarmKeepsStrangersOut()
    {
        const QString keyPath = runDir() + QStringLiteral("/farm.key");
        QFile key(keyPath);
        QVERIFY(key.open(QIODevice::WriteOnly));
        QVERIFY(key.write("c2VjcmV0LWtleS1mb3ItdGhlLWZhcm0=\n") > 0);
        key.close();
        QVERIFY(key.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
        QVERIFY(dialog->useFarmKeyFile(keyPath));
        QFile::remove(near.folder() + QStringLiteral("/awesome.blend"));

        QVERIFY(near.start({QStringLiteral("--mode"), QStringLiteral("client")}));
        QVERIFY(far.start({QStringLiteral("--server"), serverAddress, QStringLiteral("--farm-key"), keyPath}));
        const bool joined = QTest::qWaitFor([&] { return user->freeCpuWorkers().contains(far.address()); }, joinMs);
        QVERIFY2(joined, qPrintable(QStringLiteral("the keyed far worker did not join:\n") + far.console()));
        const QString answer = QStringLiteral("Sent \"BLENDER1\" to ") + serverAddress;
        const bool strangerAnswers = QTest::qWaitFor([&] { return near.console().contains(answer); }, joinMs);
        QVERIFY2(strangerAnswers, qPrintable(near.console()));

        QCOMPARE(render(2), QStringList({far.address(), far.address()}));
        QVERIFY(!user->freeCpuWorkers().contains(near.address()));
        QVERIFY(user->console().contains(QStringLiteral("Ignored datagrams from ") + near.address()
                                         + QStringLiteral(": no farm key tag (noted once a minute)")));
        QVERIFY2(!near.console().contains(QStringLiteral("New Connection incoming")), qPrintable(near.console()));
        QVERIFY(!QFile::exists(near.folder() + QStringLiteral("/awesome.blend")));
        QVERIFY(near.stop());
        QVERIFY(far.stop());
    }

    void cleanupTestCase()
    {
        far.stop();
        near.stop();
        delete user;
        delete dialog;
    }
};

int main(int argc, char *argv[])
{
    if (!qEnvironmentVariableIsSet("FARM_RUN_DIR")) {
        char self[PATH_MAX];
        if (!realpath("/proc/self/exe", self))
            return 1;
        const QByteArray script = qgetenv("PROJECT_SOURCE_DIR") + "/tests/app/headless_farm.py";
        execlp("python3", "python3", script.constData(), "--driver", self, "--far-workers", "1", "--budget", "400",
               static_cast<char *>(nullptr));
        return 127;
    }
    QApplication application(argc, argv);
    TestRoutedFarm test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_routed_farm.moc"
