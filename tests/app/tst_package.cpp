// The Debian package that "make package" builds: its dependencies, its files,
// and the installed program started headless from another folder. It is
// unpacked into a fresh root (dpkg -x), made read-only as an installed tree
// is for its users, and removed at the end. Skipped when the package has not
// been built, or was built before the program last changed.
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

#include <csignal>

#include "common/farmports.h"
#include "support/testfiles.h"

namespace {
// Path of the package under test, fixed when the test is compiled; the initTestCase slot skips the
// whole run when no file is there.
const QString packageFile = QStringLiteral(FARM_PACKAGE_FILE);
const QString installDir = QStringLiteral("/opt/brenvik-renderfarm");

// What one finished command leaves: whether it succeeded, and its standard output alone.
struct Ran
{
    bool ok = false;
    QByteArray output;
};

// Runs a command to its end, at most 60 seconds. A program that cannot start, runs out of time,
// crashes or returns a nonzero code gives ok = false. Error output is forwarded to the test's own,
// so output can be compared byte for byte.
Ran run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    Ran ran;
    // The exit code means something only after a normal exit, so the exit status is asked first.
    ran.ok = process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit
             && process.exitCode() == 0;
    ran.output = process.readAllStandardOutput();
    return ran;
}

// For steps that need shell syntax such as &&. The script travels as one argument, and callers put
// paths in single quotes so that spaces survive.
bool shell(const QString &script)
{
    return run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}).ok;
}

// "Key=value" lines of a desktop entry or a unit, the last value of each key.
QMap<QString, QString> keyValues(const QString &path)
{
    QMap<QString, QString> values;
    QFile file(path);
    // An unreadable file gives an empty map; the callers' comparisons then fail on empty values.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return values;
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
        // Splits at the first equals sign, so a value may hold more of them.
        // "Exec=brenvik-renderfarm %F" has it at index 4: left(4) is the key and mid(5) the value.
        // A section header without one gives -1 and is passed over, so keys of all sections share
        // one map.
        const int equals = line.indexOf(QLatin1Char('='));
        if (equals > 0 && !line.startsWith(QLatin1Char('#')))
            values.insert(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
    }
    return values;
}

} // namespace

// Unpacks the package once, then checks it from the outside in: control data, files, menu entry
// and units as text, and at last the program itself. Qt runs the slots in their order here, once
// for each row of a matching _data slot. They share the unpacked tree; installedServerAnswers
// comes last and leaves it mounted read-only for cleanupTestCase to release.
class TestPackage : public QObject
{
    Q_OBJECT

private:
    // An absolute path, because the server is later started with another working folder. The
    // folder goes when the test object is destroyed, after cleanupTestCase has unmounted what lies
    // in it.
    QTemporaryDir scratch{QDir::current().absoluteFilePath(QStringLiteral("package-XXXXXX"))};
    // Empty until the skip checks are passed, which tells cleanupTestCase that there is nothing to
    // remove.
    QString root;
    // The package's maintainer scripts, unpacked apart from its files.
    QString control;
    // True only while the read-only mount over root is in place.
    bool mounted = false;

private slots:
    void initTestCase()
    {
        const QFileInfo package(packageFile);
        if (!package.exists())
            QSKIP(qPrintable(QStringLiteral("no package at %1: \"make package\" builds it").arg(packageFile)));
        // Strictly older: a package with the same time stamp as the program still counts as
        // current.
        if (package.lastModified() < QFileInfo(qEnvironmentVariable("FARM_EXECUTABLE")).lastModified())
            QSKIP("the package is older than the program: \"make package\" builds it anew");
        QVERIFY(scratch.isValid());
        // Both paths are set before unpacking, so a tree left by a failed dpkg-deb is removed as
        // well.
        root = scratch.filePath(QStringLiteral("root"));
        control = scratch.filePath(QStringLiteral("control"));
        // Unpacking runs no maintainer script and registers nothing with the system's package
        // database.
        QVERIFY(run(QStringLiteral("dpkg-deb"), {QStringLiteral("-x"), packageFile, root}).ok);
        QVERIFY(run(QStringLiteral("dpkg-deb"), {QStringLiteral("-e"), packageFile, control}).ok);
    }

    void cleanupTestCase()
    {
        // The mount has to go first, since nothing can be deleted through a read-only one. With -l
        // it is detached even if something still uses it.
        if (mounted)
            QVERIFY(shell(QStringLiteral("umount -l '%1'").arg(root)));
        // QDir takes an empty path for the current folder, so without this check a skipped run
        // would delete the folder it was started in.
        if (!root.isEmpty()) {
            QVERIFY(QDir(root).removeRecursively());
            QVERIFY(!QFileInfo::exists(root));
        }
    }

    void dependencies_data()
    {
        QTest::addColumn<QString>("package");
        for (const char *name : {"libqt5core5a", "libqt5gui5", "libqt5widgets5", "libqt5network5", "libqt5webkit5",
                                 "libzstd1", "zlib1g", "blender", "ffmpeg", "psmisc", "adduser"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }

    void dependencies()
    {
        QFETCH(QString, package);
        const Ran depends = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), packageFile, QStringLiteral("Depends")});
        QVERIFY(depends.ok);
        QStringList names;
        // Commas part the requirements and bars their alternatives; the first word drops the
        // version. "a (>= 1.2) | b, c" gives a, b, c. Whole names are compared, so a longer name
        // that merely begins with the wanted one does not count.
        for (const QString &alternatives : QString::fromUtf8(depends.output).split(QLatin1Char(','))) {
            for (const QString &choice : alternatives.split(QLatin1Char('|')))
                names << choice.trimmed().section(QLatin1Char(' '), 0, 0);
        }
        QVERIFY2(names.contains(package), qPrintable(names.join(QStringLiteral(", "))));
    }

    void files_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("executable");
        QTest::newRow("program") << installDir + QStringLiteral("/brenvik-renderfarm") << true;
        for (const char *asset : {"cpu.jpg", "gpu.jpg", "cpu_icon.png", "gpu_icon.png"})
            QTest::newRow(asset) << installDir + QStringLiteral("/assets/") + QLatin1String(asset) << false;
        for (const char *page : {"index.html", "style.css", "images/missing.jpg"})
            QTest::newRow(page) << installDir + QStringLiteral("/htdocs/") + QLatin1String(page) << false;
        QTest::newRow("launcher") << QStringLiteral("/usr/bin/brenvik-renderfarm") << true;
        QTest::newRow("menu entry") << QStringLiteral("/usr/share/applications/brenvik-renderfarm.desktop") << false;
        QTest::newRow("icon") << QStringLiteral("/usr/share/icons/hicolor/scalable/apps/brenvik-renderfarm.svg")
                              << false;
        QTest::newRow("worker service") << QStringLiteral("/lib/systemd/system/brenvik-renderfarm-worker.service")
                                        << false;
        QTest::newRow("server service") << QStringLiteral("/lib/systemd/system/brenvik-renderfarm-server.service")
                                        << false;
        QTest::newRow("readme") << QStringLiteral("/usr/share/doc/brenvik-renderfarm/README.md") << false;
    }

    void files()
    {
        QFETCH(QString, path);
        QFETCH(bool, executable);
        const QFileInfo file(root + path);
        QVERIFY2(file.isFile(), qPrintable(path));
        // Checked both ways: a picture or page with an execute bit fails too.
        QCOMPARE(file.isExecutable(), executable);
        // Unpacking keeps the owner stored in the package only when done as root, so the test has
        // to run as root, as it must for the mount below.
        QCOMPARE(file.ownerId(), 0u);
    }

    void menuEntry()
    {
        const QMap<QString, QString> entry = keyValues(root + QStringLiteral("/usr/share/applications/brenvik-renderfarm.desktop"));
        QCOMPARE(entry.value(QStringLiteral("Type")), QStringLiteral("Application"));
        // The files a file manager opens with it follow the program's name
        // ("Open With"; a .blend opened by a double click).
        const QStringList command = entry.value(QStringLiteral("Exec")).split(QLatin1Char(' '));
        QCOMPARE(command, (QStringList{QStringLiteral("brenvik-renderfarm"), QStringLiteral("%F")}));
        // Exec names the program without a folder, so it has to be found on the search path.
        QVERIFY(QFileInfo(root + QStringLiteral("/usr/bin/") + command.first()).isExecutable());
        QVERIFY(entry.value(QStringLiteral("MimeType")).split(QLatin1Char(';')).contains(
            QStringLiteral("application/x-blender")));
        QCOMPARE(entry.value(QStringLiteral("Terminal")), QStringLiteral("false"));
        QVERIFY(entry.value(QStringLiteral("Categories")).split(QLatin1Char(';')).contains(QStringLiteral("Graphics")));
        QFile icon(root + QStringLiteral("/usr/share/icons/hicolor/scalable/apps/") + entry.value(QStringLiteral("Icon"))
                   + QStringLiteral(".svg"));
        QVERIFY(icon.open(QIODevice::ReadOnly));
        QXmlStreamReader svg(&icon);
        QVERIFY(svg.readNextStartElement());
        QCOMPARE(svg.name().toString(), QStringLiteral("svg"));
        // A parser reports malformed XML only when it reaches it, so the whole icon is read.
        // atEnd() is also true after an error, which ends the loop.
        while (!svg.atEnd())
            svg.readNext();
        QVERIFY2(!svg.hasError(), qPrintable(svg.errorString()));
    }

    void services_data()
    {
        QTest::addColumn<QString>("unitFile");
        QTest::addColumn<QString>("command");
        QTest::newRow("worker") << QStringLiteral("brenvik-renderfarm-worker.service")
                                << QStringLiteral("/usr/bin/brenvik-renderfarm --headless --mode auto $FARM_OPTIONS");
        QTest::newRow("server") << QStringLiteral("brenvik-renderfarm-server.service")
                                << QStringLiteral("/usr/bin/brenvik-renderfarm --headless --mode server --resume "
                                                  "$FARM_OPTIONS");
    }

    void services()
    {
        QFETCH(QString, unitFile);
        QFETCH(QString, command);
        const QMap<QString, QString> unit = keyValues(root + QStringLiteral("/lib/systemd/system/") + unitFile);
        // Unbraced, $FARM_OPTIONS is split by systemd at spaces into separate arguments; the
        // leading "-" of EnvironmentFile lets the service start without that file.
        QCOMPARE(unit.value(QStringLiteral("ExecStart")), command);
        // The farm's own options (its key in /etc) where they survive an upgrade.
        QCOMPARE(unit.value(QStringLiteral("EnvironmentFile")), QStringLiteral("-/etc/default/brenvik-renderfarm"));
        QCOMPARE(unit.value(QStringLiteral("User")), QStringLiteral("brenvik"));
        QCOMPARE(unit.value(QStringLiteral("Restart")), QStringLiteral("on-failure"));
        // Stopping the service also ends the processes it has started.
        QCOMPARE(unit.value(QStringLiteral("KillMode")), QStringLiteral("control-group"));
        QCOMPARE(unit.value(QStringLiteral("WantedBy")), QStringLiteral("multi-user.target"));
        // Installed, not enabled: the package links it into no target.
        QVERIFY(!QFileInfo::exists(root + QStringLiteral("/etc/systemd")));
        const QString postinst = TestFiles::text(control + QStringLiteral("/postinst"));
        // The script is read, not run: "$home" is matched as literal text, and the next two checks
        // pin the values it is set from.
        QVERIFY2(postinst.contains(QStringLiteral("adduser --system --group --home \"$home\"")), qPrintable(postinst));
        QVERIFY(postinst.contains(QStringLiteral("user=brenvik")));
        QVERIFY(postinst.contains(QStringLiteral("home=/var/lib/brenvik-renderfarm")));
        for (const char *script : {"postinst", "prerm", "postrm"}) {
            const QFileInfo file(control + QLatin1Char('/') + QLatin1String(script));
            QVERIFY2(file.isExecutable(), script);
            // With -n the shell only parses the script, so a syntax error shows without any of its
            // commands taking effect.
            QVERIFY2(run(QStringLiteral("sh"), {QStringLiteral("-n"), file.filePath()}).ok, script);
        }
    }

    void versionOfTheInstalledProgram()
    {
        // Compared whole, with the line end: one extra line on standard output fails it.
        const Ran version = run(root + QStringLiteral("/usr/bin/brenvik-renderfarm"), {QStringLiteral("--version")});
        QVERIFY(version.ok);
        QCOMPARE(QString::fromUtf8(version.output),
                 QStringLiteral("brenvik-renderfarm ") + QStringLiteral(FARM_VERSION) + QLatin1Char('\n'));
    }

    // Started by its launcher from another folder, the installed program
    // serves port 8080 and writes only in the user's data folder.
    void installedServerAnswers()
    {
        const QString home = scratch.filePath(QStringLiteral("home"));
        const QString elsewhere = scratch.filePath(QStringLiteral("elsewhere"));
        // Only this folder is made beforehand, since a process cannot start in a missing one.
        QVERIFY(QDir().mkpath(elsewhere));
        // File permissions do not stop root, a read-only mount does. Binding the tree onto itself
        // makes it a mount point, and the second step turns just that mount read-only.
        QVERIFY(shell(QStringLiteral("mount --bind '%1' '%1' && mount -o remount,bind,ro '%1'").arg(root)));
        // Set before any further check can return early, so that cleanup always unmounts.
        mounted = true;
        const QStringList installed = TestFiles::treeOf(root);

        QProcess farm;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // With no display and no platform named, --headless has to manage by itself.
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        environment.remove(QStringLiteral("DISPLAY"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home);
        farm.setProcessEnvironment(environment);
        farm.setWorkingDirectory(elsewhere);
        farm.start(root + QStringLiteral("/usr/bin/brenvik-renderfarm"),
                   {QStringLiteral("--headless"), QStringLiteral("--mode"), QStringLiteral("server")});
        QVERIFY(farm.waitForStarted(5000));
        QByteArray output;
        // Each poll drains the pipe, so the text is gathered for the checks below. Those do not
        // wait: the line naming the data folder must have arrived by the time this one does.
        QTRY_VERIFY2_WITH_TIMEOUT((output += farm.readAllStandardOutput()).contains("mode| [Server] Brenvik Renderfarm"),
                                  output.constData(), 15000);
        const QString data = home + QStringLiteral("/brenvik-renderfarm");
        QVERIFY2(output.contains("server| Frames, thumbnail and server log are written to: " + data.toUtf8() + '\n'),
                 output.constData());
        QVERIFY2(!output.contains("ressources missing"), output.constData());

        QTcpSocket page;
        page.connectToHost(QHostAddress::LocalHost, FarmPorts::statusPage);
        QVERIFY(page.waitForConnected(5000));
        page.write("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
        QByteArray response;
        // The server's closing of the connection marks the end of the answer; a connection kept
        // open fails here after 10 seconds, even with the page complete.
        QTRY_VERIFY_WITH_TIMEOUT((response += page.readAll(), page.state() == QAbstractSocket::UnconnectedState),
                                 10000);
        response += page.readAll();
        QVERIFY2(response.startsWith("HTTP/1.1 200 OK\r\n") && response.contains("<html"), response.constData());

        // The signal systemd sends to stop a service. Exit code 0 shows that the program caught it
        // and shut down in order.
        QCOMPARE(::kill(farm.processId(), SIGTERM), 0);
        QVERIFY(farm.waitForFinished(15000));
        QCOMPARE(farm.exitCode(), 0);
        QVERIFY(TestFiles::text(data + QStringLiteral("/assets/out.txt")).contains(QStringLiteral("Server running since: ")));
        // Nothing was written to the working folder, and the installed tree lists the same as
        // before the start.
        QCOMPARE(TestFiles::treeOf(elsewhere), QStringList());
        QCOMPARE(TestFiles::treeOf(root), installed);
    }
};

// Supplies main(). The .moc file is included below because the class with Q_OBJECT is defined in
// this source file, and Qt finds the test slots through it.
QTEST_MAIN(TestPackage)
#include "tst_package.moc"
