// Where the program finds its files and where it writes, whatever the working
// directory; and how it ends on a stop signal. The program's folder is made
// unwritable by a read-only bind mount in this test's own mount namespace.
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <csignal>

#include "app/dialog.h"
#include "app/stopsignals.h"
#include "common/apppaths.h"
#include "common/farmports.h"
#include "support/testfiles.h"
#include "support/windowwidget.h"

namespace {
// Succeeds only if the script ends by itself within 20 seconds with exit code 0; a timeout, a
// crash and any other code all count as failure. The script goes to sh as one string, so paths put
// into it are quoted by the callers.
bool run(const QString &script)
{
    QProcess shell;
    shell.setProcessChannelMode(QProcess::ForwardedChannels);
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script});
    return shell.waitForFinished(20000) && shell.exitStatus() == QProcess::NormalExit && shell.exitCode() == 0;
}

// Folders are added only once both mount steps have succeeded, so cleanupTestCase unmounts just
// what really was mounted.
QStringList readOnlyMounts;

// Binding the folder onto itself gives it a mount of its own; the remount then makes only that
// mount read-only, not the file system around it. Whatever belongs in the folder must be put there
// before this call.
bool makeReadOnly(const QString &directory)
{
    if (!run(QStringLiteral("mount --bind '%1' '%1' && mount -o remount,bind,ro '%1'").arg(directory)))
        return false;
    readOnlyMounts << directory;
    return true;
}

} // namespace

// The read-only mounts made by dataFolder and installedProgramFromElsewhere stay until
// cleanupTestCase. That runs before the scratch folder is destroyed, which could not delete files
// below a read-only mount.
class TestStartup : public QObject
{
    Q_OBJECT

private:
    // The absolute template keeps the paths made from it valid while assetsBesideTheProgram
    // changes the working directory.
    QTemporaryDir scratch{QDir::current().absoluteFilePath(QStringLiteral("scratch-XXXXXX"))};

private slots:
    void initTestCase()
    {
        QVERIFY(scratch.isValid());
        // An unset variable gives an empty name, which does not exist, so this catches a missing
        // variable as well as a wrong path.
        QVERIFY2(QFile::exists(qEnvironmentVariable("FARM_EXECUTABLE")), "FARM_EXECUTABLE not set");
    }

    void cleanupTestCase()
    {
        for (const QString &directory : readOnlyMounts)
            // Lazily: a mount may stay busy for a moment after the program
            // that ran from it has ended.
            QVERIFY2(run(QStringLiteral("umount -l '%1'").arg(directory)), qPrintable(directory));
    }

    void assetsBesideTheProgram()
    {
        const QString elsewhere = scratch.filePath(QStringLiteral("elsewhere"));
        QVERIFY(QDir().mkpath(elsewhere));
        const QString before = QDir::currentPath();
        // The new working directory is empty, so images can only be found here if the lookup does
        // not depend on it.
        QVERIFY(QDir::setCurrent(elsewhere));
        {
            Dialog dialog;
            QVERIFY(!windowWidget<QPlainTextEdit>(dialog, "txtConsole")
                         ->toPlainText()
                         .contains(QStringLiteral("ressources missing")));
            // A label without an image returns a null pixmap, so this fails when the file was not
            // loaded.
            QVERIFY(!windowWidget<QLabel>(dialog, "lbl_cpu")->pixmap(Qt::ReturnByValue).isNull());
            QVERIFY(!windowWidget<QLabel>(dialog, "lbl_gpu")->pixmap(Qt::ReturnByValue).isNull());
        }
        QVERIFY(QDir::setCurrent(before));
        QCOMPARE(AppPaths::asset(QStringLiteral("cpu.jpg")),
                 QCoreApplication::applicationDirPath() + QStringLiteral("/assets/cpu.jpg"));
        QCOMPARE(AppPaths::htdocsDirectory(), QCoreApplication::applicationDirPath() + QStringLiteral("/htdocs"));
    }

    void dataFolder_data()
    {
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<bool>("userData");
        QTest::newRow("writable: beside the program") << false << false;
        QTest::newRow("read-only: in the user data folder") << true << true;
    }

    void dataFolder()
    {
        QFETCH(bool, readOnly);
        QFETCH(bool, userData);

        // Gives "0" or "1", so each row has folders of its own: program-0 with home-0, program-1
        // with home-1.
        const QString row = QString::number(readOnly);
        const QString program = scratch.filePath(QStringLiteral("program-") + row);
        QVERIFY(QDir().mkpath(program));
        if (readOnly)
            QVERIFY(makeReadOnly(program));
        const QString home = scratch.filePath(QStringLiteral("home-") + row);
        // Set only around the call under test and removed before the checks, so a failing check
        // cannot leave it behind for later tests.
        qputenv("XDG_DATA_HOME", home.toLocal8Bit());
        const QString chosen = AppPaths::dataDirectoryFor(program);
        qunsetenv("XDG_DATA_HOME");

        const QString expected =
            userData ? home + QLatin1Char('/') + QCoreApplication::applicationName() : program;
        QCOMPARE(chosen, expected);
        // The server log's folder is there from the start.
        QCOMPARE(QFileInfo(chosen + QStringLiteral("/assets")).isDir(), userData);
        // Finding out whether the folder can be written must leave nothing in it, in the writable
        // case too.
        QCOMPARE(TestFiles::treeOf(program), QStringList());
    }

    void stopSignal_data()
    {
        QTest::addColumn<int>("number");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGINT") << SIGINT;
        QTest::newRow("SIGHUP") << SIGHUP;
    }

    // The event loop ends as when the window closes.
    void stopSignal()
    {
        QFETCH(int, number);
        // Must exist before the signal is raised: the default action of all three signals would
        // end this test process.
        StopSignals stopSignals;
        bool timedOut = false;
        // The zero timer fires only once the event loop runs; a quit requested before exec() would
        // have no effect.
        QTimer::singleShot(0, [number]() { ::raise(number); });
        QTimer::singleShot(5000, [&timedOut]() {
            timedOut = true;
            QCoreApplication::quit();
        });
        // The fallback timer's quit also makes exec() return 0, so only the flag tells a timeout
        // from a stop by the signal.
        QCOMPARE(QCoreApplication::exec(), 0);
        QVERIFY(!timedOut);
    }

    // The real program laid out as installed, read-only, started headless
    // from another folder: it shows its window's images, writes only in the
    // user's data folder and ends cleanly when told to.
    void installedProgramFromElsewhere()
    {
        const QString program = scratch.filePath(QStringLiteral("opt/brenvik-renderfarm"));
        const QString home = scratch.filePath(QStringLiteral("data-home"));
        const QString elsewhere = scratch.filePath(QStringLiteral("working-directory"));
        QVERIFY(QDir().mkpath(program));
        QVERIFY(QDir().mkpath(elsewhere));
        // A hard link, because Qt resolves a symbolic link when it works out the program's folder
        // and would look for the assets beside the original. It needs the scratch folder and the
        // executable on one file system.
        QVERIFY(run(QStringLiteral("cp -r assets htdocs '%1'/ && ln -f \"$FARM_EXECUTABLE\" '%1'/").arg(program)));
        QVERIFY(makeReadOnly(program));
        // Taken before the start and compared again after the end, to show that the run changed
        // nothing here.
        const QStringList installed = TestFiles::treeOf(program);

        QProcess farm;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        environment.remove(QStringLiteral("DISPLAY"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home);
        farm.setProcessEnvironment(environment);
        farm.setWorkingDirectory(elsewhere);
        farm.start(program + QStringLiteral("/brenvik-renderfarm"),
                   {QStringLiteral("--headless"), QStringLiteral("--mode"), QStringLiteral("server")});
        QVERIFY(farm.waitForStarted(5000));

        const QString data = home + QStringLiteral("/brenvik-renderfarm");
        QByteArray output;
        // The condition is evaluated again and again, and each read returns only what is new.
        // Output is therefore collected, as the awaited text may arrive in pieces.
        QTRY_VERIFY2_WITH_TIMEOUT((output += farm.readAllStandardOutput()).contains("mode| [Server] Brenvik Renderfarm"),
                                  output.constData(), 15000);
        // Not polled: this line and the worker's must have been printed by the time the mode line
        // appears.
        QVERIFY2(output.contains("server| Frames, thumbnail and server log are written to: " + data.toUtf8() + '\n'),
                 output.constData());
        QVERIFY2(output.contains("worker| Received scenes and Blender's images are kept in: " + data.toUtf8() + '\n'),
                 output.constData());
        QVERIFY2(!output.contains("ressources missing"), output.constData());
        QTRY_VERIFY_WITH_TIMEOUT(TestFiles::text(data + QStringLiteral("/assets/out.txt")).contains(
                                     QStringLiteral("Server running since: ")),
                                 5000);

        QTcpSocket page;
        page.connectToHost(QHostAddress::LocalHost, FarmPorts::statusPage);
        QVERIFY(page.waitForConnected(5000));
        page.abort();

        QCOMPARE(::kill(farm.processId(), SIGTERM), 0);
        QVERIFY(farm.waitForFinished(15000));
        // A SIGTERM left to its default action would be reported as a crash exit, so this shows
        // that the program handled it.
        QCOMPARE(farm.exitStatus(), QProcess::NormalExit);
        QCOMPARE(farm.exitCode(), 0);
        // Read after the process has ended, since this entry belongs to the shutdown.
        QVERIFY(TestFiles::text(data + QStringLiteral("/assets/out.txt")).contains(QStringLiteral("Server dumped: \n")));
        QCOMPARE(TestFiles::treeOf(elsewhere), QStringList());
        QCOMPARE(TestFiles::treeOf(program), installed);
    }
};

// The Dialog and its labels are widgets and need the application object with window support that
// this macro creates.
QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
