// Jobs across the farm, with real Blender on three worker hosts: a job
// cancelled while its frames are out, beside a job that goes on; and a server
// killed mid-job, started again and told to resume.
//
// Started by ctest it hands over to farm_jobs.py, which makes the scenes and
// the hosts and starts a copy of this program on the server host; that copy
// runs the tests below. For the restart it runs further copies of itself in
// the "server" role, each a whole server of its own that reports what it
// does on its standard output, one line per event:
//
//   console <line>              a new line of the server console
//   sent <task> <worker>        a task went out
//   stored <job> <frame> <task> <worker>
//   joined <worker>             a worker answered as free for the first time
//   job <job>                   the job it submitted
//   offered <yes|no>            whether it offered to resume unfinished jobs
//
// The driver ends each run with SIGKILL.
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <unistd.h>

#include "app/dialog.h"
#include "common/apppaths.h"
#include "farmhosts.h"
#include "farmuser.h"
#include "scheduling/jobjournal.h"

// A check made in a helper ends the test function as well.
#define HELPER(call)                                                                                                   \
    do {                                                                                                               \
        call;                                                                                                          \
        if (QTest::currentTestFailed())                                                                                \
            return;                                                                                                    \
    } while (false)

namespace {
const QSize frameSize(64, 36);
const QStringList workerNames{QStringLiteral("w1"), QStringLiteral("w2"), QStringLiteral("w3")};
const int joinMs = 60000;
const int jobMs = 90000;
// A task with its scene crosses the bridge in a few milliseconds.
const int taskTransferMs = 300;
// A window that closes slower than this is worth a line in the test's output.
const int slowCloseMs = 1000;
// A server role ends by itself after this long, should its driver be gone.
const int serverRoleLifetimeS = 200;
const QString serverRole = QStringLiteral("server");

// Frames by the field of the task identifier that names them.
int frameOfTask(const QString &taskId)
{
    return taskId.section(QLatin1Char('#'), 1, 1).toInt();
}

bool isTaskOfScene(const QString &taskId, const QString &sceneName)
{
    return taskId.endsWith(QLatin1Char('#') + sceneName);
}

QList<int> sorted(QList<int> frames)
{
    std::sort(frames.begin(), frames.end());
    return frames;
}

QList<int> sorted(const QSet<int> &frames)
{
    return sorted(frames.values());
}

QList<int> framesFrom(int first, int last)
{
    QList<int> frames;
    for (int frame = first; frame <= last; ++frame)
        frames << frame;
    return frames;
}

QString numbers(const QList<int> &frames)
{
    QStringList texts;
    for (int frame : frames)
        texts << QString::number(frame);
    return QLatin1Char('[') + texts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// The frames of a scene's job in the output tree beside a server's executable.
QList<int> framesOnDisk(const QString &programDir, const QString &sceneName, int first, int last)
{
    QList<int> frames;
    for (int frame = first; frame <= last; ++frame) {
        if (QFile::exists(programDir + QLatin1Char('/') + sceneName + QStringLiteral("/render2d/render%1.jpg").arg(frame)))
            frames << frame;
    }
    return frames;
}

const JobJournal::Entry *journalEntry(const JobJournal::Reading &reading, const QString &jobId)
{
    for (const JobJournal::Entry &entry : reading.jobs) {
        if (entry.jobID == jobId)
            return &entry;
    }
    return nullptr;
}

void say(const QString &line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

// The "server" role: a person at a server window of its own, telling the
// driver what the window shows. It submits a job once the workers have
// joined, or resumes what the last run left.
int runServerRole(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QCommandLineParser options;
    options.addPositionalArgument(serverRole, QStringLiteral("the role"));
    options.addOptions({{QStringLiteral("submit"), QStringLiteral("scene to render"), QStringLiteral("path")},
                        {QStringLiteral("frames"), QStringLiteral("frames of the job"), QStringLiteral("n"),
                         QStringLiteral("8")},
                        {QStringLiteral("workers"), QStringLiteral("workers to wait for before submitting"),
                         QStringLiteral("n"), QStringLiteral("3")},
                        {QStringLiteral("resume"), QStringLiteral("resume the unfinished jobs of the last run")}});
    options.process(application);

    Dialog dialog;
    FarmUser user(dialog);
    int consoleLines = 0;
    int sendings = 0;
    QStringList joined;
    // What the window shows now and was not told yet, in the order it came.
    const auto report = [&] {
        const QStringList lines = user.console().split(QLatin1Char('\n'));
        for (; consoleLines < lines.size(); ++consoleLines)
            say(QStringLiteral("console ") + lines.at(consoleLines));
        const QList<FarmUser::Sending> sent = user.sendings();
        for (; sendings < sent.size(); ++sendings)
            say(QStringLiteral("sent %1 %2").arg(sent.at(sendings).taskId, sent.at(sendings).worker));
        for (const QString &address : user.freeCpuWorkers()) {
            if (!joined.contains(address)) {
                joined << address;
                say(QStringLiteral("joined ") + address);
            }
        }
    };
    QObject::connect(&user, &FarmUser::resultStored, [&](const FarmUser::Stored &stored) {
        report();
        say(QStringLiteral("stored %1 %2 %3 %4").arg(stored.jobId).arg(stored.frame).arg(stored.taskId, stored.worker));
    });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, report);
    poll.start(20);
    QTimer::singleShot(serverRoleLifetimeS * 1000, [] { QCoreApplication::exit(3); });

    user.becomeServer();
    report();
    say(QStringLiteral("offered ") + (user.resumeOffered() ? QStringLiteral("yes") : QStringLiteral("no")));
    if (options.isSet(QStringLiteral("resume"))) {
        user.pressResumeJobs();
        report();
    } else if (options.isSet(QStringLiteral("submit"))) {
        const int workers = options.value(QStringLiteral("workers")).toInt();
        if (!QTest::qWaitFor([&] { return joined.size() >= workers; }, joinMs))
            return 1;
        const int frames = options.value(QStringLiteral("frames")).toInt();
        const QString jobId = user.submit({options.value(QStringLiteral("submit")), 1, frames, true, true, false, false});
        if (jobId.isEmpty())
            return 1;
        say(QStringLiteral("job ") + jobId);
    }
    return application.exec();
}

// One run of the server role, seen from the driver.
class ServerRun
{
public:
    QProcess process;
    QStringList console;
    QList<FarmUser::Sending> sendings;
    QList<FarmUser::Stored> stored;
    QStringList joined;
    QString jobId;
    QString offered;

    ServerRun()
    {
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] { readLines(); });
    }

    ~ServerRun()
    {
        if (process.state() != QProcess::NotRunning)
            kill();
    }

    bool start(const QString &program, const QStringList &arguments, const QString &log)
    {
        process.setWorkingDirectory(QFileInfo(program).absolutePath());
        process.setStandardErrorFile(log, QIODevice::Append);
        process.start(program, QStringList{serverRole} + arguments);
        return process.waitForStarted(5000);
    }

    bool kill()
    {
        if (::kill(process.processId(), SIGKILL) != 0 || !process.waitForFinished(5000))
            return false;
        readLines();
        return process.exitStatus() == QProcess::CrashExit;
    }

    bool says(const QString &line) const { return console.contains(line); }
    int countOf(const QString &line) const { return console.count(line); }

    QList<int> sentFrames(const QString &sceneName) const
    {
        QList<int> frames;
        for (const FarmUser::Sending &sending : sendings) {
            if (isTaskOfScene(sending.taskId, sceneName))
                frames << sending.frame;
        }
        return sorted(frames);
    }

    QList<int> storedFrames(const QString &job) const
    {
        QList<int> frames;
        for (const FarmUser::Stored &result : stored) {
            if (result.jobId == job)
                frames << result.frame;
        }
        return sorted(frames);
    }

    QString lastConsoleLines(int count) const
    {
        return console.mid(qMax(0, console.size() - count)).join(QLatin1Char('\n'));
    }

private:
    void readLines()
    {
        while (process.canReadLine()) {
            const QString line = QString::fromUtf8(process.readLine()).chopped(1);
            const QString kind = line.section(QLatin1Char(' '), 0, 0);
            const QString rest = line.section(QLatin1Char(' '), 1);
            const QStringList fields = rest.split(QLatin1Char(' '));
            if (kind == QLatin1String("console")) {
                console << rest;
            } else if (kind == QLatin1String("sent") && fields.size() == 2) {
                FarmUser::Sending sending;
                sending.taskId = fields.at(0);
                sending.worker = fields.at(1);
                sending.frame = frameOfTask(sending.taskId);
                sendings << sending;
            } else if (kind == QLatin1String("stored") && fields.size() == 4) {
                FarmUser::Stored result;
                result.jobId = fields.at(0);
                result.frame = fields.at(1).toInt();
                result.taskId = fields.at(2);
                result.worker = fields.at(3);
                stored << result;
            } else if (kind == QLatin1String("joined")) {
                joined << rest;
            } else if (kind == QLatin1String("job")) {
                jobId = rest;
            } else if (kind == QLatin1String("offered")) {
                offered = rest;
            }
        }
    }
};
} // namespace

class TestFarmJobs : public QObject
{
    Q_OBJECT

private:
    QMap<QString, Host> hosts;
    QMap<QString, qint64> workerPids;
    Dialog *dialog = nullptr;
    FarmUser *user = nullptr;

    bool startWorker(const QString &name)
    {
        QProcess starter;
        starter.start(QStringLiteral("python3"),
                      {qEnvironmentVariable("PROJECT_SOURCE_DIR") + QStringLiteral("/tests/farm/farm_jobs.py"),
                       QStringLiteral("start-worker"), runDir() + QStringLiteral("/farm.json"), name});
        if (!starter.waitForFinished(20000) || starter.exitStatus() != QProcess::NormalExit || starter.exitCode() != 0)
            return false;
        workerPids.insert(name, starter.readAllStandardOutput().trimmed().toLongLong());
        return true;
    }

    QStringList workerAddresses() const
    {
        QStringList addresses;
        for (const QString &name : workerNames)
            addresses << hosts.value(name).address;
        return addresses;
    }

    QString workerLogs() const
    {
        QStringList lines;
        for (const QString &name : workerNames) {
            lines << QStringLiteral("worker %1 (%2, %3) log:")
                         .arg(name, hosts.value(name).address,
                              alive(workerPids.value(name)) ? QStringLiteral("running") : QStringLiteral("gone"))
                  << lastLines(hosts.value(name).dir + QStringLiteral("/worker.log"), 6);
        }
        return lines.join(QLatin1Char('\n'));
    }

    // What the farm looks like now, for a failure message.
    QString farmState() const
    {
        QStringList lines;
        if (user) {
            lines << QStringLiteral("listed CPU workers: [%1]").arg(user->freeCpuWorkers().join(QStringLiteral(", ")));
            lines << QStringLiteral("tasks out: %1, results stored: %2, sendings: %3")
                         .arg(user->tasksOut().size())
                         .arg(user->stored().size())
                         .arg(user->sendings().size());
            const QStringList console = user->console().split(QLatin1Char('\n'));
            lines << QStringLiteral("server console (last lines):") << console.mid(qMax(0, console.size() - 10));
        }
        return lines.join(QLatin1Char('\n')) + QLatin1Char('\n') + workerLogs();
    }

    QString runState(const ServerRun &run) const
    {
        return QStringLiteral("server run: %1 sendings, %2 stored, joined [%3]; console (last lines):\n%4\n%5")
            .arg(run.sendings.size())
            .arg(run.stored.size())
            .arg(run.joined.join(QStringLiteral(", ")), run.lastConsoleLines(10), workerLogs());
    }

    int sendingsOfScene(const QString &sceneName) const
    {
        int count = 0;
        for (const FarmUser::Sending &sending : user->sendings())
            count += isTaskOfScene(sending.taskId, sceneName) ? 1 : 0;
        return count;
    }

    static QList<int> framesWhere(const JobModel::Job &job, const std::function<bool(const JobModel::Frame &)> &test)
    {
        QList<int> frames;
        for (const JobModel::Frame &frame : job.frames) {
            if (test(frame))
                frames << frame.number;
        }
        return frames;
    }

    void verifyFrames(const QString &dir, const QList<int> &frames)
    {
        for (int frame : frames) {
            const QString path = dir + QStringLiteral("render%1.jpg").arg(frame);
            QVERIFY2(QFile::exists(path), qPrintable(QStringLiteral("missing ") + path));
            QCOMPARE(QImage(path).size(), frameSize);
        }
    }

    // The ports of a server on this host are free again for the next one.
    void closeWindow()
    {
        if (!dialog)
            return;
        QElapsedTimer closing;
        closing.start();
        delete user;
        user = nullptr;
        delete dialog;
        dialog = nullptr;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (closing.elapsed() > slowCloseMs)
            qInfo().noquote() << "closing the window took" << closing.elapsed() << "ms";
    }

    // A fresh folder for a server program of its own, with its own output
    // tree and journal; every run started from it shares them.
    QString prepareServerProgram(const QString &folder)
    {
        const QString dir = QCoreApplication::applicationDirPath() + QLatin1Char('/') + folder;
        const QString program = dir + QLatin1Char('/') + QFileInfo(QCoreApplication::applicationFilePath()).fileName();
        // The data folders as the project ships them, without this run's log.
        QProcess copy;
        copy.setWorkingDirectory(qEnvironmentVariable("PROJECT_SOURCE_DIR"));
        const QString script = QStringLiteral("mkdir -p \"$1\" && cp -r assets htdocs \"$1\"/ && cp \"$2\" \"$1\"/");
        copy.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script, QStringLiteral("sh"), dir,
                                               QCoreApplication::applicationFilePath()});
        if (!copy.waitForFinished(20000) || copy.exitStatus() != QProcess::NormalExit || copy.exitCode() != 0)
            return QString();
        return program;
    }

private slots:
    void initTestCase()
    {
        hosts = readHosts();
        QVERIFY2(hosts.size() == 1 + workerNames.size(), "farm.json lists no farm: start this through farm_jobs.py");
        dialog = new Dialog;
        user = new FarmUser(*dialog);
        user->becomeServer();
        for (const QString &name : workerNames)
            QVERIFY2(startWorker(name), qPrintable(QStringLiteral("cannot start worker ") + name));
        const bool joined = QTest::qWaitFor([&] { return user->allListedFree(workerAddresses()); }, joinMs);
        QVERIFY2(joined, qPrintable(QStringLiteral("the workers did not all join:\n") + farmState()));
    }

    // Cancelled while some frames are stored and some out: nothing more of it
    // goes out, its late results are dropped, its stored frames stay, and the
    // job behind it completes.
    void cancelWhileFramesAreOut()
    {
        const QString cancelledScene = QStringLiteral("cancelled.blend");
        const QString otherScene = QStringLiteral("other.blend");
        const QString cancelled = user->submit({scene(cancelledScene), 1, 12, true, true, false, false});
        QVERIFY2(!cancelled.isEmpty(), qPrintable(QStringLiteral("the window took no job:\n") + farmState()));
        const QString other = user->submit({scene(otherScene), 1, 3, true, true, false, false});
        QVERIFY2(!other.isEmpty(), qPrintable(QStringLiteral("the window took no second job:\n") + farmState()));

        const auto liveTasks = [](const JobModel::Job &job) {
            QStringList tasks;
            for (const JobModel::Frame &frame : job.frames) {
                for (const JobModel::Attempt &attempt : frame.attempts) {
                    if (attempt.live)
                        tasks << attempt.taskID;
                }
            }
            return tasks;
        };
        const auto midway = [&] {
            const JobModel::Job job = user->job(cancelled);
            return job.count(JobModel::FrameState::Stored) >= 1 && !liveTasks(job).isEmpty()
                   && user->queuedTasks(cancelled) >= 1;
        };
        // The row stays selected while the tab follows the job.
        QString shown;
        QVERIFY2(user->selectJob(cancelled, shown), qPrintable(QStringLiteral("the Jobs tab does not offer to cancel the "
                                                                               "job: %1\n")
                                                                    .arg(shown)
                                                                + farmState()));
        QVERIFY2(QTest::qWaitFor(midway, jobMs),
                 qPrintable(QStringLiteral("the job never had frames stored and out at once:\n") + farmState()));

        // Nothing runs between this look at the job and the press.
        JobModel::Job job = user->job(cancelled);
        const QList<int> storedAtCancel = framesWhere(job, [](const JobModel::Frame &f) { return f.stored; });
        const QList<int> storingAtCancel = framesWhere(job, [](const JobModel::Frame &f) { return f.storing; });
        const QStringList outAtCancel = liveTasks(job);
        const int outCount = outAtCancel.size();
        const int waiting = user->queuedTasks(cancelled);
        const int sentAtCancel = sendingsOfScene(cancelledScene);
        QVERIFY2(user->cancelJob(cancelled), qPrintable(QStringLiteral("no \"Cancel job\" for the job:\n") + farmState()));
        qInfo().noquote() << "cancelled with frames" << numbers(storedAtCancel) << "stored," << numbers(storingAtCancel)
                          << "being written," << outAtCancel.size() << "tasks out," << waiting << "waiting";

        const QString line = QStringLiteral("project %1 cancelled: %2 waiting tasks removed, "
                                            "%3 results still out will be dropped")
                                 .arg(cancelled)
                                 .arg(waiting)
                                 .arg(outCount);
        QVERIFY2(user->console().split(QLatin1Char('\n')).contains(line),
                 qPrintable(line + QLatin1Char('\n') + farmState()));
        QCOMPARE(user->queuedTasks(cancelled), 0);
        QVERIFY(user->hasEnded(cancelled));

        const auto dropped = [&](const QString &taskId) {
            return user->consoleCount(QStringLiteral("Result of a cancelled job dropped, TaskID: ") + taskId) == 1;
        };
        const bool settled = QTest::qWaitFor(
            [&] {
                return std::all_of(outAtCancel.cbegin(), outAtCancel.cend(), dropped) && user->isFinished(other)
                       && framesWhere(user->job(cancelled), [](const JobModel::Frame &f) { return f.storing; }).isEmpty();
            },
            jobMs);
        QVERIFY2(settled, qPrintable(QStringLiteral("late results not all dropped (out at the cancel: %1), or the other "
                                                    "job unfinished:\n")
                                         .arg(outAtCancel.join(QStringLiteral(", ")))
                                     + farmState()));

        QCOMPARE(sendingsOfScene(cancelledScene), sentAtCancel);
        // A picture already being written when the job was cancelled is kept.
        const QList<int> kept = sorted(storedAtCancel + storingAtCancel);
        job = user->job(cancelled);
        QCOMPARE(framesWhere(job, [](const JobModel::Frame &f) { return f.stored; }), kept);
        QCOMPARE(user->storedFrames(cancelled), kept);
        const QString programDir = QCoreApplication::applicationDirPath();
        QCOMPARE(framesOnDisk(programDir, cancelledScene, 1, 12), kept);
        HELPER(verifyFrames(programDir + QLatin1Char('/') + cancelledScene + QStringLiteral("/render2d/"), kept));
        QCOMPARE(user->consoleCount(QStringLiteral("project ") + cancelled + QStringLiteral(" finished")), 0);

        QCOMPARE(user->storedFrames(other), framesFrom(1, 3));
        QCOMPARE(user->consoleCount(QStringLiteral("project ") + other + QStringLiteral(" finished successfuly")), 1);
        HELPER(verifyFrames(programDir + QLatin1Char('/') + otherScene + QStringLiteral("/render2d/"), framesFrom(1, 3)));

        const JobJournal::Reading journal = JobJournal::read(AppPaths::dataFile(QStringLiteral("jobs.journal")));
        QCOMPARE(journal.damagedLine, 0);
        const JobJournal::Entry *cancelledEntry = journalEntry(journal, cancelled);
        QVERIFY(cancelledEntry);
        QVERIFY(cancelledEntry->cancelled);
        QCOMPARE(sorted(cancelledEntry->storedFrames), kept);
        const JobJournal::Entry *otherEntry = journalEntry(journal, other);
        QVERIFY(otherEntry);
        QVERIFY(otherEntry->finished && !otherEntry->cancelled);
    }

    // A server killed mid-job and started again from the same folder resumes
    // the job: every frame is stored once over both runs, the second run
    // sends none of the first run's stored frames, and the job completes. The
    // workers stay up all along and join the new server.
    void killedServerResumes()
    {
        closeWindow();
        const QString sceneName = QStringLiteral("restart.blend");
        const int frames = 8;
        const QString program = prepareServerProgram(QStringLiteral("restarted"));
        QVERIFY2(!program.isEmpty(), "cannot make the server's folder");
        const QString programDir = QFileInfo(program).absolutePath();

        ServerRun first;
        QVERIFY(first.start(program,
                             {QStringLiteral("--submit"), scene(sceneName), QStringLiteral("--frames"),
                              QString::number(frames), QStringLiteral("--workers"), QString::number(workerNames.size())},
                             programDir + QStringLiteral("/first-run.log")));
        QVERIFY2(QTest::qWaitFor([&] { return !first.jobId.isEmpty(); }, joinMs),
                 qPrintable(QStringLiteral("the first run submitted no job:\n") + runState(first)));
        const QString jobId = first.jobId;
        QCOMPARE(first.offered, QStringLiteral("no"));
        // The first round of frames stored, the next one just sent: its
        // frames are on the workers when the server dies, and their results
        // reach the next run, which never sent them.
        const bool midway = QTest::qWaitFor(
            [&] {
                const int stored = first.storedFrames(jobId).size();
                return stored >= workerNames.size() && first.sentFrames(sceneName).size() > stored;
            },
            jobMs);
        QVERIFY2(midway, qPrintable(QStringLiteral("the first run never had frames stored and out at once:\n")
                                    + runState(first)));
        // The task transfers end well before Blender does.
        QTest::qWait(taskTransferMs);
        QVERIFY(first.kill());

        // What the first run had stored is what its journal holds: a frame
        // is journalled after its picture is on disk, and reported after that.
        const QString journalPath = programDir + QStringLiteral("/jobs.journal");
        const JobJournal::Reading before = JobJournal::read(journalPath);
        QCOMPARE(before.damagedLine, 0);
        const JobJournal::Entry *entry = journalEntry(before, jobId);
        QVERIFY2(entry, qPrintable(QStringLiteral("the journal does not know ") + jobId));
        QVERIFY(entry->unfinished());
        const QList<int> storedFirst = sorted(entry->storedFrames);
        for (int frame : first.storedFrames(jobId))
            QVERIFY2(storedFirst.contains(frame), qPrintable(QStringLiteral("frame %1 not journalled").arg(frame)));
        QVERIFY2(storedFirst.size() >= 2 && storedFirst.size() < frames, qPrintable(numbers(storedFirst)));
        const QString output = programDir + QLatin1Char('/') + sceneName + QStringLiteral("/render2d/");
        HELPER(verifyFrames(output, storedFirst));
        qInfo().noquote() << "the first run stored frames" << numbers(storedFirst) << "of" << frames << "and sent"
                          << numbers(first.sentFrames(sceneName)) << "before it was killed";
        QList<int> missing;
        for (int frame : framesFrom(1, frames)) {
            if (!storedFirst.contains(frame))
                missing << frame;
        }

        ServerRun second;
        QVERIFY(second.start(program, {QStringLiteral("--resume")}, programDir + QStringLiteral("/second-run.log")));
        QVERIFY2(QTest::qWaitFor([&] { return !second.offered.isEmpty(); }, 20000),
                 qPrintable(QStringLiteral("the second run did not start:\n") + runState(second)));
        QVERIFY2(second.says(QStringLiteral("Unfinished jobs of the last run: ") + jobId), qPrintable(runState(second)));
        QCOMPARE(second.offered, QStringLiteral("yes"));
        const QString resumed =
            QStringLiteral("Job %1 resumed: %2 of %3 frames to render").arg(jobId).arg(missing.size()).arg(frames);
        QVERIFY2(QTest::qWaitFor([&] { return second.says(resumed); }, 5000),
                 qPrintable(resumed + QLatin1Char('\n') + runState(second)));

        const QString finished = QStringLiteral("project ") + jobId + QStringLiteral(" finished successfuly");
        QVERIFY2(QTest::qWaitFor([&] { return second.says(finished); }, jobMs),
                 qPrintable(QStringLiteral("the resumed job did not finish (missing %1):\n").arg(numbers(missing))
                            + runState(second)));
        const bool rejoined = QTest::qWaitFor(
            [&] {
                const QStringList addresses = workerAddresses();
                return std::all_of(addresses.cbegin(), addresses.cend(),
                                   [&](const QString &address) { return second.joined.contains(address); });
            },
            joinMs);
        QVERIFY2(rejoined, qPrintable(QStringLiteral("not every worker joined the new server:\n") + runState(second)));
        // The journal holds the job's end without a clean shutdown.
        QVERIFY(second.kill());

        qInfo().noquote() << "the second run sent frames" << numbers(second.sentFrames(sceneName)) << "to"
                          << QSet<QString>(second.joined.cbegin(), second.joined.cend()).size() << "workers";
        QFile serverLog(programDir + QStringLiteral("/assets/out.txt"));
        QVERIFY(serverLog.open(QIODevice::ReadOnly | QIODevice::Text));
        const QString logged = QString::fromUtf8(serverLog.readAll());
        int refused = 0;
        for (const FarmUser::Sending &sending : first.sendings)
            refused += logged.count(QStringLiteral("Error! Incomming file with unknown TaskID: ") + sending.taskId);
        qInfo().noquote() << "the second run refused" << refused << "results of tasks the first run had sent";
        QCOMPARE(second.countOf(finished), 1);
        QCOMPARE(second.storedFrames(jobId), missing);
        QStringList sentTasks;
        for (const FarmUser::Sending &sending : second.sendings)
            sentTasks << sending.taskId;
        for (const FarmUser::Stored &stored : second.stored)
            QVERIFY2(sentTasks.contains(stored.taskId),
                     qPrintable(stored.taskId + QStringLiteral(" was not sent by this run")));
        for (int frame : second.sentFrames(sceneName))
            QVERIFY2(!storedFirst.contains(frame),
                     qPrintable(QStringLiteral("frame %1, stored by the first run, went out again").arg(frame)));
        QCOMPARE(framesOnDisk(programDir, sceneName, 1, frames), framesFrom(1, frames));
        HELPER(verifyFrames(output, framesFrom(1, frames)));

        const JobJournal::Reading after = JobJournal::read(journalPath);
        QCOMPARE(after.damagedLine, 0);
        entry = journalEntry(after, jobId);
        QVERIFY(entry);
        QVERIFY(entry->finished);
        QCOMPARE(sorted(entry->storedFrames), framesFrom(1, frames));

        for (const QString &name : workerNames)
            QVERIFY2(alive(workerPids.value(name)), qPrintable(QStringLiteral("worker %1 is gone").arg(name)));
    }

    void cleanupTestCase() { closeWindow(); }
};

int main(int argc, char *argv[])
{
    if (argc > 1 && serverRole == QLatin1String(argv[1]))
        return runServerRole(argc, argv);
    if (!qEnvironmentVariableIsSet("FARM_RUN_DIR")) {
        char self[PATH_MAX];
        if (!realpath("/proc/self/exe", self))
            return 1;
        const QByteArray script = qgetenv("PROJECT_SOURCE_DIR") + "/tests/farm/farm_jobs.py";
        execlp("python3", "python3", script.constData(), "--driver", self, static_cast<char *>(nullptr));
        return 127;
    }
    QApplication application(argc, argv);
    TestFarmJobs test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_farm_jobs.moc"
