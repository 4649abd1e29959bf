// A render node without a desktop: the real program, started headless in
// Auto Select on a worker host from a folder that is not its own, joins this
// server on another host and renders a frame with Blender; its consoles reach
// standard output, and a stop signal ends it cleanly.
//
// Started by ctest it hands over to headless_farm.py, which builds the hosts
// and starts a copy of this program on the server host.
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <csignal>
#include <unistd.h>

#include "app/dialog.h"
#include "farm/farmuser.h"
#include "support/testfiles.h"
#include "support/testshell.h"

namespace {
// Both times are upper limits: qWaitFor returns as soon as its condition holds.
const int joinMs = 60000;
const int renderMs = 120000;
// The pattern is anchored at both ends, so a line passes only with a full stamp, one of the four
// sources and at least one character of text, as in "2024-05-31 23:59:58 worker| text".
const QRegularExpression stampedLine(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d (mode|server|worker|message)\\| .+$"));

QString runDir()
{
    return qEnvironmentVariable("FARM_RUN_DIR");
}

// A missing file, key or object ends in an empty object, since the QJson conversions fall back to
// empty values. initTestCase turns that into a readable failure.
QJsonObject workerHost()
{
    QFile state(runDir() + QStringLiteral("/farm.json"));
    if (!state.open(QIODevice::ReadOnly))
        return QJsonObject();
    return QJsonDocument::fromJson(state.readAll()).object().value(QStringLiteral("hosts")).toObject().value(
        QStringLiteral("w1")).toObject();
}

} // namespace

// Qt Test runs the functions in the order declared, and they build on each other: the worker
// started in joinsByAutoSelect renders the frame, fills the log that is examined next and is then
// stopped. Moving or running one alone breaks that chain.
class TestHeadlessFarm : public QObject
{
    Q_OBJECT

private:
    // Both stay null until initTestCase gets that far, so cleanupTestCase can delete them even
    // after an early failure.
    Dialog *dialog = nullptr;
    FarmUser *user = nullptr;
    QProcess worker;
    QString address;
    QString program;
    // The worker's working directory, kept apart from its program folder to show where its files
    // really go.
    QString elsewhere;
    QString log;

private slots:
    void initTestCase()
    {
        const QJsonObject host = workerHost();
        QVERIFY2(!host.isEmpty(), "farm.json lists no worker: start this through headless_farm.py");
        address = host.value(QStringLiteral("address")).toString();
        const QString hostDir = host.value(QStringLiteral("dir")).toString();
        program = hostDir + QStringLiteral("/program");
        elsewhere = hostDir + QStringLiteral("/elsewhere");
        log = hostDir + QStringLiteral("/worker.log");
        QVERIFY(QDir().mkpath(program));
        QVERIFY(QDir().mkpath(elsewhere));
        // A hard link, unlike a symbolic one, makes this folder the executable's own when the
        // program asks where it lies. It needs both paths on one file system; -f replaces a link
        // left by an earlier run.
        QVERIFY(TestShell::run(QStringLiteral("cp -r assets htdocs '%1'/ && ln -f \"$FARM_EXECUTABLE\" '%1'/").arg(program)));

        dialog = new Dialog;
        user = new FarmUser(*dialog);
        // The server is running before the worker starts to look for one.
        user->becomeServer();
    }

    void joinsByAutoSelect()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // --headless chooses the platform itself.
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        environment.remove(QStringLiteral("DISPLAY"));
        worker.setProcessEnvironment(environment);
        worker.setWorkingDirectory(elsewhere);
        worker.setStandardOutputFile(log);
        // Only standard output goes to the log, because consolesAndFiles demands a stamp on every
        // line there.
        worker.setStandardErrorFile(QProcess::nullDevice());
        worker.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"),
                                            workerHost().value(QStringLiteral("ns")).toString(),
                                            program + QStringLiteral("/brenvik-renderfarm"), QStringLiteral("--headless"),
                                            QStringLiteral("--mode"), QStringLiteral("auto")});
        QVERIFY(worker.waitForStarted(5000));
        // The server lives in this process, so the wait must keep its event loop running; a
        // blocking sleep would stop it from answering the worker.
        const bool joined = QTest::qWaitFor([&] { return user->freeCpuWorkers().contains(address); }, joinMs);
        QVERIFY2(joined, qPrintable(QStringLiteral("the headless worker did not join:\n") + TestFiles::text(log)));
        // The title shows that Auto Select settled on Client.
        QVERIFY(TestFiles::text(log).contains(QStringLiteral("mode| [Client] Brenvik Renderfarm (TALVE) 1.0 ALPHA\n")));
    }

    void rendersAFrame()
    {
        const QString jobId = user->submit({runDir() + QStringLiteral("/scenes/scene.blend"), 1, 1, true, true, false, false});
        QVERIFY(!jobId.isEmpty());
        const bool finished = QTest::qWaitFor([&] { return user->isFinished(jobId); }, renderMs);
        QVERIFY2(finished, qPrintable(QStringLiteral("no frame came back:\n") + TestFiles::text(log)));
        QCOMPARE(user->stored().size(), 1);
        // The stored result names its sender, which proves that the frame came from the other
        // host.
        QCOMPARE(user->stored().constFirst().worker, address);
        // The server keeps its frames beside its own executable, here this test program. A missing
        // or unreadable file gives a null image of size 0 by 0 and fails the comparison.
        const QString frame = QCoreApplication::applicationDirPath() + QStringLiteral("/scene.blend/render2d/render1.jpg");
        QCOMPARE(QImage(frame).size(), QSize(64, 36));
    }

    // Both consoles on standard output, plain and stamped; the worker's files
    // beside its executable, none in its working directory.
    void consolesAndFiles()
    {
        const QString output = TestFiles::text(log);
        const QStringList lines = output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (const QString &line : lines)
            QVERIFY2(stampedLine.match(line).hasMatch(), qPrintable(line));
        // Each text contains the program folder, so a path under the working directory would not
        // match. Blender replaces the six # with the padded frame number: frame 1 becomes
        // awesomeRender_000001.jpg, the file looked for below.
        for (const QString &expected :
             {QStringLiteral(" server| Frames, thumbnail and server log are written to: ") + program,
              QStringLiteral(" worker| Received scenes and Blender's images are kept in: ") + program,
              QStringLiteral(" worker| Command = blender -b --disable-autoexec \"") + program + QStringLiteral("/awesome.blend\" -o \"") + program
                  + QStringLiteral("/awesomeRender_######\" -F JPEG -x 1 -s 1 -e 1 -a")})
            QVERIFY2(output.contains(expected), qPrintable(expected + QStringLiteral("\nnot in:\n") + output));
        QVERIFY2(!output.contains(QLatin1Char('<')), "markup on standard output");
        QVERIFY(QFile::exists(program + QStringLiteral("/awesome.blend")));
        QVERIFY(QFile::exists(program + QStringLiteral("/awesomeRender_000001.jpg")));
        QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }

    void stopsOnSignal()
    {
        // "ip netns exec" has become the program itself.
        QCOMPARE(::kill(worker.processId(), SIGTERM), 0);
        QVERIFY(worker.waitForFinished(15000));
        // A process killed by the signal would report CrashExit. NormalExit with code 0 means that
        // the program handled SIGTERM and left its event loop.
        QCOMPARE(worker.exitStatus(), QProcess::NormalExit);
        QCOMPARE(worker.exitCode(), 0);
    }

    void cleanupTestCase()
    {
        // The user was built on a reference to the dialog, so it goes first.
        delete user;
        delete dialog;
    }
};

// The program has two roles. Without FARM_RUN_DIR it passes control to the script and returns its
// result before any QApplication exists; with it, this is the copy on the server host and the
// tests run.
int main(int argc, char *argv[])
{
    if (!qEnvironmentVariableIsSet("FARM_RUN_DIR"))
        return TestShell::handOverToFarm("tests/app/headless_farm.py");
    QApplication application(argc, argv);
    TestHeadlessFarm test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_headless_farm.moc"
