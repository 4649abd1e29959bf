// A server without a window takes its jobs from the command line: the real
// program runs headless in Server mode on the server host and a headless
// worker on a worker host; the program's --submit sends scenes that are
// rendered by Blender, --jobs follows them, --cancel and --retry-failed act
// on them, and bad submissions are refused with their reason and leave no
// job. Given a farm key, the server takes a job from the worker host only
// when the program there proves the key.
//
// Started by ctest it hands over to headless_farm.py, which builds the hosts
// and starts a copy of this program on the server host.
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

#include <csignal>

#include "farm/farmhosts.h"
#include "support/testfiles.h"
#include "support/testshell.h"

namespace {
// All limits are in milliseconds: startMs for the server to answer its first command, renderMs for
// a job to end as finished or failed, commandMs for one run of the program and for a cancelled job
// to be listed as such.
const int startMs = 30000;
const int renderMs = 150000;
const int commandMs = 60000;

// The program with its assets in a folder of its own, where it writes.
bool install(const QString &folder)
{
    // Hard links the executable where possible and copies it where the folder lies on another file
    // system. The script relies on PROJECT_SOURCE_DIR and FARM_EXECUTABLE in the environment.
    return QDir().mkpath(folder)
           && TestShell::run(QStringLiteral("cp -r \"$PROJECT_SOURCE_DIR\"/assets \"$PROJECT_SOURCE_DIR\"/htdocs '%1'/ "
                                            "&& { ln -f \"$FARM_EXECUTABLE\" '%1'/ || cp \"$FARM_EXECUTABLE\" '%1'/; }")
                                 .arg(folder));
}

// Without these two variables the program gets no display or platform plugin from the surroundings
// of the test, so it has to manage without a window by itself.
QProcessEnvironment headlessEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    environment.remove(QStringLiteral("DISPLAY"));
    return environment;
}

// What one run of the program gave back. An exit code of -1 with empty texts means that it did not
// start, crashed or ran out of time; a normal exit never gives a negative code.
struct Outcome
{
    int exitCode = -1;
    QString out;
    QString err;
};
} // namespace

// Qt Test runs the slots in the order they are declared, and all of them share one server and one
// worker. The tests without a key come first, because remoteSubmissionNeedsTheKey restarts the
// server with one and it stays keyed until the end. Commands on the server host are still expected
// to work without a key after that.
class TestSubmitFarm : public QObject
{
    Q_OBJECT

private:
    // Folder of the installed program on the server host, not the executable; the server also
    // writes its jobs, images and journal here.
    QString program;
    QString workerProgram;
    // Network namespace of the worker host: a command run inside it reaches the server over the
    // farm's network, as from another machine.
    QString workerNamespace;
    QString serverAddress;
    QString keyFile;
    // Set once the server runs with the key, so that the second row of the key test does not
    // restart it. After a failed restart it stays false and the next row tries again.
    bool serverKeyed = false;
    QString serverLog;
    QString workerLog;
    QProcess server;
    QProcess worker;

    // Empty `hostNamespace`: on the server host.
    Outcome command(const QStringList &arguments, const QString &hostNamespace = QString())
    {
        QProcess process;
        process.setProcessEnvironment(headlessEnvironment());
        if (hostNamespace.isEmpty())
            process.start(program + QStringLiteral("/brenvik-renderfarm"), arguments);
        else
            process.start(QStringLiteral("ip"),
                          QStringList{QStringLiteral("netns"), QStringLiteral("exec"), hostNamespace,
                                      workerProgram + QStringLiteral("/brenvik-renderfarm")}
                              + arguments);
        Outcome outcome;
        // On a timeout the untouched Outcome is returned, and the destructor of the local QProcess
        // kills the program that is still running.
        if (!process.waitForFinished(commandMs) || process.exitStatus() != QProcess::NormalExit)
            return outcome;
        outcome.exitCode = process.exitCode();
        // Both channels are kept apart, because the tests compare each one exactly: a refusal must
        // leave the standard output empty.
        outcome.out = QString::fromUtf8(process.readAllStandardOutput());
        outcome.err = QString::fromUtf8(process.readAllStandardError());
        return outcome;
    }

    Outcome submit(const QString &scene, const QString &frames, const QStringList &more = QStringList())
    {
        // The scene is a file name in the run's scenes folder; further options such as a priority
        // follow the frame range.
        return command(QStringList{QStringLiteral("--submit"), runDir() + QStringLiteral("/scenes/") + scene,
                                   QStringLiteral("--frames"), frames}
                       + more);
    }

    // The line --jobs prints for the job.
    QString jobLine(const QString &jobID)
    {
        // Starts the program anew for each call. The result is empty when the job is not listed
        // and also when the command failed.
        const Outcome listed = command({QStringLiteral("--jobs")});
        for (const QString &line : listed.out.split(QLatin1Char('\n'))) {
            // The space after the ID keeps a longer ID that merely begins with this one from
            // matching.
            if (line.startsWith(jobID + QLatin1Char(' ')))
                return line;
        }
        return QString();
    }

    bool reaches(const QString &jobID, const QString &state, int ms)
    {
        // The two spaces on each side pick out the state column. In "finished  2/2 stored, 0
        // failed" the word "failed" has a single space before it, so a finished job is not taken
        // for a failed one.
        const QString column = QStringLiteral("  ") + state + QStringLiteral("  ");
        // Polls by running --jobs until the state shows up or the time is over. A job that ends in
        // another state is noticed only through the timeout.
        return QTest::qWaitFor([&] { return jobLine(jobID).contains(column); }, ms);
    }

    // Adds both logs to the message, since the cause of a failure lies in the server or the worker
    // rather than in this process.
    QString failure(const QString &what)
    {
        return what + QStringLiteral("\nserver:\n") + TestFiles::text(serverLog) + QStringLiteral("\nworker:\n")
               + TestFiles::text(workerLog);
    }

    // Gives an empty list while the folder does not exist yet, so it can be compared before and
    // after a refusal even if nothing was ever submitted.
    QStringList submittedFolders()
    {
        return QDir(program + QStringLiteral("/submitted")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    }

    bool startServer(const QStringList &more = QStringList())
    {
        server.setProcessEnvironment(headlessEnvironment());
        // Appending keeps the entries from before the restart with a key. For the same reason
        // initTestCase removes an old log first.
        server.setStandardOutputFile(serverLog, QIODevice::Append);
        server.setStandardErrorFile(QProcess::nullDevice());
        server.start(program + QStringLiteral("/brenvik-renderfarm"),
                     QStringList{QStringLiteral("--headless"), QStringLiteral("--mode"), QStringLiteral("server")}
                         + more);
        // A started process does not yet accept requests, so the server counts as up only when
        // --jobs succeeds.
        return server.waitForStarted(5000)
               && QTest::qWaitFor([&] { return command({QStringLiteral("--jobs")}).exitCode == 0; }, startMs);
    }

    // The same server again, with a farm key from then on.
    bool restartServerWithKey()
    {
        keyFile = runDir() + QStringLiteral("/farm.key");
        QFile key(keyFile);
        if (!key.open(QIODevice::WriteOnly) || key.write("a key for the farm of this test\n") <= 0
            || !key.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            return false;
        // Closed before the server starts, so that the whole key is on disk when it is read.
        key.close();
        ::kill(pid_t(server.processId()), SIGTERM);
        // The old server must be gone first: the same QProcess object cannot start a second
        // program while the first one runs. An exit code other than 0 counts as a failed restart.
        if (!server.waitForFinished(15000) || server.exitCode() != 0)
            return false;
        serverKeyed = startServer({QStringLiteral("--farm-key"), keyFile});
        return serverKeyed;
    }

private slots:
    void initTestCase()
    {
        const QJsonObject serverHost = hostEntry(QStringLiteral("server"));
        const QJsonObject workerHost = hostEntry(QStringLiteral("w1"));
        QVERIFY2(!workerHost.isEmpty(), "farm.json lists no worker: start this through headless_farm.py");
        program = serverHost.value(QStringLiteral("dir")).toString() + QStringLiteral("/program");
        workerProgram = workerHost.value(QStringLiteral("dir")).toString() + QStringLiteral("/program");
        workerNamespace = workerHost.value(QStringLiteral("ns")).toString();
        serverAddress = serverHost.value(QStringLiteral("address")).toString();
        serverLog = serverHost.value(QStringLiteral("dir")).toString() + QStringLiteral("/server.log");
        workerLog = workerHost.value(QStringLiteral("dir")).toString() + QStringLiteral("/worker.log");
        QVERIFY(install(program));
        QVERIFY(install(workerProgram));
        // A scene with one frame and no camera, which Blender cannot render;
        // failedFramesAreSentAgain needs a job that is sure to fail.
        QVERIFY(TestShell::run(QStringLiteral("blender -b --factory-startup --python "
                                              "\"$PROJECT_SOURCE_DIR\"/tests/scenes/make_scene.py -- "
                                              "--output '%1/scenes/nocamera.blend' --end 1 --no-camera >/dev/null 2>&1")
                                   .arg(runDir()),
                               120000));
        // Has the right file ending but not the contents, so the server can refuse it only by
        // looking into the file.
        QFile text(runDir() + QStringLiteral("/scenes/notes.blend"));
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write("a text file named .blend\n");
        text.close();

        // This program runs on the server host already.
        QFile::remove(serverLog);
        QVERIFY2(startServer(), qPrintable(failure(QStringLiteral("the headless server does not answer --jobs"))));
        QCOMPARE(command({QStringLiteral("--jobs")}).out, QStringLiteral("No jobs.\n"));

        // Nothing here waits for the worker to reach the server; the long limit in
        // submittedSceneIsRendered covers that time as well.
        worker.setProcessEnvironment(headlessEnvironment());
        worker.setStandardOutputFile(workerLog);
        worker.setStandardErrorFile(QProcess::nullDevice());
        // Used this way, ip replaces itself with the program, so the process ID kept by QProcess
        // is the worker's own and the signal in cleanupTestCase reaches it.
        worker.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"),
                                            workerNamespace,
                                            workerProgram + QStringLiteral("/brenvik-renderfarm"),
                                            QStringLiteral("--headless"), QStringLiteral("--mode"),
                                            QStringLiteral("client")});
        QVERIFY(worker.waitForStarted(5000));
    }

    void submittedSceneIsRendered()
    {
        const Outcome submitted = submit(QStringLiteral("scene.blend"), QStringLiteral("1-2"));
        QVERIFY2(submitted.exitCode == 0, qPrintable(failure(submitted.err)));
        QCOMPARE(submitted.err, QString());
        const QString jobID = submitted.out.trimmed();
        // An ID is 13 digits directly followed by the scene's file name, for example
        // 1234567890123scene.blend.
        const QRegularExpression identifier(QStringLiteral("^\\d{13}scene\\.blend$"));
        QVERIFY2(identifier.match(jobID).hasMatch(), qPrintable(jobID));
        // The ID must be the only output, on one line, so that a script can use it as it is.
        QCOMPARE(submitted.out, jobID + QLatin1Char('\n'));

        QVERIFY2(reaches(jobID, QStringLiteral("finished"), renderMs), qPrintable(failure(jobLine(jobID))));
        // Frames 1-2 make two images, hence 2/2. The leading ID and state also pin the order of
        // the columns.
        QVERIFY(jobLine(jobID).startsWith(jobID + QStringLiteral("  finished  2/2 stored, 0 failed")));
        for (int frame : {1, 2}) {
            const QString image = program + QStringLiteral("/scene.blend/render2d/render%1.jpg").arg(frame);
            // An image that is missing or cannot be read has the size 0x0, so this checks that the
            // file is there, too.
            QCOMPARE(QImage(image).size(), QSize(64, 36));
        }
        // The job went the way of a dropped one: the journal resumes it.
        QVERIFY(TestFiles::text(program + QStringLiteral("/jobs.journal")).contains(jobID));
        const QString logged = QStringLiteral("Job %1 submitted from the command line").arg(jobID);
        QVERIFY(TestFiles::text(serverLog).contains(logged));
    }

    void badSubmissionsAreRefused_data()
    {
        QTest::addColumn<QString>("scene");
        QTest::addColumn<QString>("frames");
        QTest::addColumn<QString>("message");
        QTest::newRow("end before start")
            << "scene.blend" << "4-2"
            << "brenvik-renderfarm: the server refused (400): the end frame 2 lies before the start frame 4\n";
        QTest::newRow("not a Blender file")
            << "notes.blend" << "1-2"
            << "brenvik-renderfarm: the server refused (400): the file is not a Blender scene\n";
    }

    void badSubmissionsAreRefused()
    {
        QFETCH(QString, scene);
        QFETCH(QString, frames);
        QFETCH(QString, message);
        // The job list and the folders are noted before the attempt and compared afterwards, which
        // also works with the jobs that earlier tests left behind.
        const QString before = command({QStringLiteral("--jobs")}).out;
        const QStringList foldersBefore = submittedFolders();
        const Outcome refused = submit(scene, frames);
        QCOMPARE(refused.exitCode, 1);
        QCOMPARE(refused.out, QString());
        QCOMPARE(refused.err, message);
        QCOMPARE(submittedFolders(), foldersBefore);
        QCOMPARE(command({QStringLiteral("--jobs")}).out, before);
    }

    void failedFramesAreSentAgain()
    {
        const Outcome submitted = submit(QStringLiteral("nocamera.blend"), QStringLiteral("1-1"));
        QVERIFY2(submitted.exitCode == 0, qPrintable(failure(submitted.err)));
        const QString jobID = submitted.out.trimmed();
        // The job has to be listed as failed before the retry, as only then are there failed
        // frames to queue again.
        QVERIFY2(reaches(jobID, QStringLiteral("failed"), renderMs), qPrintable(failure(jobLine(jobID))));
        const Outcome retried = command({QStringLiteral("--retry-failed"), jobID});
        QCOMPARE(retried.err, QString());
        QCOMPARE(retried.exitCode, 0);
        QCOMPARE(retried.out, QStringLiteral("Job %1: its failed frames are queued again\n").arg(jobID));
        // The count is 1 because the job has the single frame 1-1.
        const QString logged = QStringLiteral("project %1: failed frames queued again: 1").arg(jobID);
        QVERIFY(TestFiles::text(serverLog).contains(logged));
    }

    void jobIsCancelled()
    {
        // With 24 frames the job still has work left when the cancel command arrives; one with few
        // frames could have finished by then.
        const Outcome submitted = submit(QStringLiteral("scene.blend"), QStringLiteral("1-24"),
                                         {QStringLiteral("--priority"), QStringLiteral("low")});
        QVERIFY2(submitted.exitCode == 0, qPrintable(failure(submitted.err)));
        const QString jobID = submitted.out.trimmed();
        // Taken means listed.
        QVERIFY2(!jobLine(jobID).isEmpty(), qPrintable(failure(jobID)));

        const Outcome cancelled = command({QStringLiteral("--cancel"), jobID});
        QCOMPARE(cancelled.err, QString());
        QCOMPARE(cancelled.exitCode, 0);
        QCOMPARE(cancelled.out, QStringLiteral("Job %1 cancelled\n").arg(jobID));
        QVERIFY2(reaches(jobID, QStringLiteral("cancelled"), commandMs), qPrintable(failure(jobLine(jobID))));

        // The cancelled job is still listed by --jobs but has ended, so a second cancel finds
        // nothing to act on and is refused with 404.
        const Outcome again = command({QStringLiteral("--cancel"), jobID});
        QCOMPARE(again.exitCode, 1);
        QCOMPARE(again.err,
                 QStringLiteral("brenvik-renderfarm: the server refused (404): no job %1 that has not ended\n")
                     .arg(jobID));
    }

    void remoteSubmissionNeedsTheKey_data()
    {
        QTest::addColumn<bool>("withKey");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("without the key") << false
                                         << "brenvik-renderfarm: the server refused (403): the request lacks the farm "
                                            "key's proof (X-Brenvik-Proof)\n";
        QTest::newRow("with the key") << true << QString();
    }

    void remoteSubmissionNeedsTheKey()
    {
        QFETCH(bool, withKey);
        QFETCH(QString, refusal);
        // Done by whichever row runs first, so each row can also be run alone.
        if (!serverKeyed)
            QVERIFY2(restartServerWithKey(), qPrintable(failure(QStringLiteral("the server did not come back keyed"))));
        const QString before = command({QStringLiteral("--jobs")}).out;
        const QStringList foldersBefore = submittedFolders();
        // Sent from the worker host to the server's address; a command on the server host would
        // not need the key.
        QStringList arguments{QStringLiteral("--submit"), runDir() + QStringLiteral("/scenes/scene.blend"),
                              QStringLiteral("--frames"), QStringLiteral("1-2"), QStringLiteral("--server"),
                              serverAddress};
        if (withKey)
            arguments << QStringLiteral("--farm-key") << keyFile;
        const Outcome submitted = command(arguments, workerNamespace);
        // The refused submission must name the missing proof and leave neither a folder nor a job,
        // like the bad ones above.
        if (!withKey) {
            QCOMPARE(submitted.exitCode, 1);
            QCOMPARE(submitted.out, QString());
            QCOMPARE(submitted.err, refusal);
            QCOMPARE(submittedFolders(), foldersBefore);
            QCOMPARE(command({QStringLiteral("--jobs")}).out, before);
            return;
        }
        QVERIFY2(submitted.exitCode == 0, qPrintable(failure(submitted.err)));
        const QString jobID = submitted.out.trimmed();
        QVERIFY2(!jobLine(jobID).isEmpty(), qPrintable(failure(jobID)));
        // A request without a body proves the key as well.
        const Outcome cancelled = command({QStringLiteral("--cancel"), jobID, QStringLiteral("--server"), serverAddress,
                                           QStringLiteral("--farm-key"), keyFile},
                                          workerNamespace);
        QCOMPARE(cancelled.err, QString());
        QCOMPARE(cancelled.out, QStringLiteral("Job %1 cancelled\n").arg(jobID));
    }

    void cleanupTestCase()
    {
        // The worker is stopped first, while its server is still there.
        for (QProcess *process : {&worker, &server}) {
            // The process ID of a process that is not running is 0, and kill() with 0 would signal
            // the whole process group, this test included.
            if (process->state() == QProcess::NotRunning)
                continue;
            ::kill(pid_t(process->processId()), SIGTERM);
            QVERIFY(process->waitForFinished(15000));
            // Code 0 shows that the program handled the signal and ended in order.
            QCOMPARE(process->exitCode(), 0);
        }
    }
};

int main(int argc, char *argv[])
{
    // The variable is set only for the copy that runs inside the farm. Without it no hosts exist
    // yet, so this process returns the result of the script instead of running the tests.
    if (!qEnvironmentVariableIsSet("FARM_RUN_DIR"))
        return TestShell::handOverToFarm("tests/app/headless_farm.py");
    // Needs no window: the application object is there for the event loop that the waiting in
    // reaches() and startServer() runs.
    QCoreApplication application(argc, argv);
    TestSubmitFarm test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_submit_farm.moc"
