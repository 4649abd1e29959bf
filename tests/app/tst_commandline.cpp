// The program's options: what each one parses to, and what the window does
// when the options are applied to it (its mode, its worker settings); the
// diagnostic lines, off unless --verbose asks for them.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkDatagram>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QUdpSocket>
#include <QtTest>

#include <csignal>

#include "app/commandline.h"
#include "app/dialog.h"
#include "app/farmcommand.h"
#include "common/apppaths.h"
#include "common/diagnostics.h"
#include "common/farmports.h"
#include "discovery/datagramtag.h"
#include "support/clienttestaccess.h"
#include "support/windowwidget.h"

// QTest::addColumn and QFETCH store values by meta-type, so these enums have to be declared before
// the tables below use them. The macro must stand at global scope, which is why it precedes the
// unnamed namespace.
Q_DECLARE_METATYPE(CommandLine::Outcome)
Q_DECLARE_METATYPE(StartOptions::Mode)
Q_DECLARE_METATYPE(StartOptions::Request)

namespace {
// It takes the place of argv[0] in the argument lists given to the parser, and it is also the file
// name under which the copied program is started, so it must match the executable's real name.
const QString program = QStringLiteral("brenvik-renderfarm");
// The window title without its mode. The rows of apply_data put "[Server] " or "[Client] " before
// it; Auto Select shows it bare.
const QString titleBase = QStringLiteral("Brenvik Renderfarm (TALVE) 1.0 ALPHA");

// The texts keep the order of the tabs, so comparing the list checks which tabs are there and also
// how they are arranged.
QStringList tabTexts(QTabWidget *tabs)
{
    QStringList texts;
    for (int i = 0; i < tabs->count(); ++i)
        texts << tabs->tabText(i);
    return texts;
}

// The path is absolute, so it reads the same in an option, in the parsed result and in the worker.
// initTestCase creates the file; this function just names it.
QString fakeBlender()
{
    return QDir::current().absoluteFilePath(QStringLiteral("portable-blender"));
}

// Rows pass the relative "shot.blend" and expect this full path back, which shows that the parser
// resolves a scene against the working directory.
QString sceneFile()
{
    return QDir::current().absoluteFilePath(QStringLiteral("shot.blend"));
}

// A key file of the owner's alone, and one that others may read.
QString ownKeyFile()
{
    return QDir::current().absoluteFilePath(QStringLiteral("farm.key"));
}

// initTestCase gives this file mode 644. The parser must refuse it for its permissions, since it
// has the same content as the accepted key file.
QString openKeyFile()
{
    return QDir::current().absoluteFilePath(QStringLiteral("open.key"));
}

// The steps are chained, so the first failure ends the work and returns false. The permissions are
// set explicitly after writing, so the mode of the file does not depend on the umask of the test
// run.
bool writeKeyFile(const QString &path, QFileDevice::Permissions permissions)
{
    QFile key(path);
    return key.open(QIODevice::WriteOnly) && key.write("c2VjcmV0LWtleS1mb3ItdGhlLWZhcm0=\n") > 0
           && key.setPermissions(permissions);
}

// The real program finds no display, whatever this test runs on.
QProcessEnvironment withoutDisplay()
{
    // This is a copy: removing the variables affects the child process that is given it and leaves
    // the environment of the test itself alone.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    return environment;
}

// The program with its assets in a folder of its own, where it writes its
// files instead of in the build tree.
bool copyProgram(const QString &folder)
{
    // The shell's output goes straight to that of the test, so a failing cp shows its own message
    // beside the failed check.
    QProcess shell;
    shell.setProcessChannelMode(QProcess::ForwardedChannels);
    // The working directory must hold assets and htdocs. The shell, not Qt, expands
    // FARM_EXECUTABLE from the inherited environment. A hard link is tried first, as it is quick
    // and takes no space; it fails across file systems, and then the copy takes its place. The one
    // arg() call fills in all three places of '%1'.
    shell.start(QStringLiteral("/bin/sh"),
                {QStringLiteral("-c"), QStringLiteral("cp -r assets htdocs '%1'/ && { ln -f \"$FARM_EXECUTABLE\" '%1'/ "
                                                      "|| cp \"$FARM_EXECUTABLE\" '%1'/; }")
                                           .arg(folder)});
    // The exit code means something only after a normal exit, so the status is tested before it. A
    // shell still running after 20 seconds counts as a failure.
    return shell.waitForFinished(20000) && shell.exitStatus() == QProcess::NormalExit && shell.exitCode() == 0;
}

// It makes one attempt of at most a second, and the connection closes when the socket goes out of
// scope. Waiting longer is left to the caller, which repeats the call until the program is up.
bool statusPageListens()
{
    QTcpSocket page;
    page.connectToHost(QHostAddress::LocalHost, FarmPorts::statusPage);
    return page.waitForConnected(1000);
}
} // namespace

// Qt Test runs the private slots in the order of their declaration and pairs a test with the table
// named after it plus "_data", wherever that stands in the class. The first half of the tests
// checks parsed options alone; later ones apply them to a Dialog, and the last two start the real
// program.
class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    // The parser looks at the disk for the Blender, scene and key files it is given, so they must
    // exist before the first row is parsed. When a check fails here, Qt Test runs none of the test
    // functions.
    void initTestCase()
    {
        QFile blender(fakeBlender());
        QVERIFY(blender.open(QIODevice::WriteOnly));
        blender.write("#!/bin/sh\n");
        blender.close();
        // The execute bit makes the file count as a program. Without it the rows with a portable
        // Blender would end like the one for htdocs/index.html, with "No Blender to run at".
        QVERIFY(blender.setPermissions(blender.permissions() | QFile::ExeOwner));
        // The file stays open until the function returns; the destructor then closes it and
        // flushes the buffered bytes to disk.
        QFile scene(sceneFile());
        QVERIFY(scene.open(QIODevice::WriteOnly));
        QVERIFY(scene.write("BLENDER-v304 a scene") > 0);
        // The two key files differ in their permissions alone, 600 here and 644 below, so a
        // different outcome for them can come from nothing else.
        QVERIFY(writeKeyFile(ownKeyFile(), QFile::ReadOwner | QFile::WriteOwner));
        QVERIFY(writeKeyFile(openKeyFile(),
                             QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    }

    // Failing rows state the options too, because parse() compares them after an error as well. An
    // unknown mode, for instance, must leave AutoSelect in place.
    void parse_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<CommandLine::Outcome>("outcome");
        QTest::addColumn<StartOptions::Mode>("mode");
        QTest::addColumn<bool>("headless");
        QTest::addColumn<bool>("gpu");
        QTest::addColumn<QString>("blender");
        QTest::addColumn<QString>("error");

        using O = CommandLine::Outcome;
        using M = StartOptions::Mode;
        const QString blender = fakeBlender();
        QTest::newRow("none") << QStringList{} << O::Start << M::AutoSelect << false << false << QString() << QString();
        QTest::newRow("--help") << QStringList{"--help"} << O::ShowHelp << M::AutoSelect << false << false << QString()
                                << QString();
        QTest::newRow("-h") << QStringList{"-h"} << O::ShowHelp << M::AutoSelect << false << false << QString()
                            << QString();
        QTest::newRow("--version") << QStringList{"--version"} << O::ShowVersion << M::AutoSelect << false << false
                                   << QString() << QString();
        // The same bad mode fails when it stands alone, in the row "unknown mode". Asking for help
        // must suppress that error even though --help comes after it.
        QTest::newRow("help wins over a bad mode") << QStringList{"--mode", "sever", "--help"} << O::ShowHelp
                                                   << M::AutoSelect << false << false << QString() << QString();
        QTest::newRow("mode server") << QStringList{"--mode", "server"} << O::Start << M::Server << false << false
                                     << QString() << QString();
        QTest::newRow("mode=client") << QStringList{"--mode=client"} << O::Start << M::Client << false << false
                                     << QString() << QString();
        QTest::newRow("mode auto") << QStringList{"--mode", "auto"} << O::Start << M::AutoSelect << false << false
                                   << QString() << QString();
        QTest::newRow("headless") << QStringList{"--headless"} << O::Start << M::AutoSelect << true << false
                                  << QString() << QString();
        QTest::newRow("headless gpu worker") << QStringList{"--headless", "--mode", "client", "--gpu"} << O::Start
                                             << M::Client << true << true << QString() << QString();
        QTest::newRow("portable blender") << QStringList{"--blender", blender, "--mode", "auto"} << O::Start
                                          << M::AutoSelect << false << false << blender << QString();
        // A name without a slash is accepted as a command and kept as typed, not turned into a
        // path. The row needs a command that is present wherever the test runs, and sh is one.
        QTest::newRow("blender by command name") << QStringList{"--blender", "sh"} << O::Start << M::AutoSelect << false
                                                 << false << QStringLiteral("sh") << QString();
        QTest::newRow("unknown mode") << QStringList{"--mode", "sever"} << O::Fail << M::AutoSelect << false << false
                                      << QString()
                                      << QStringLiteral("Unknown mode 'sever': choose server, client or auto.");
        QTest::newRow("mode without value") << QStringList{"--mode"} << O::Fail << M::AutoSelect << false << false
                                            << QString() << QStringLiteral("Missing value after '--mode'.");
        // An option has to be spelled in full: "--gpus" is not taken for "--gpu". The message
        // names it without its dashes.
        QTest::newRow("unknown option") << QStringList{"--gpus"} << O::Fail << M::AutoSelect << false << false
                                        << QString() << QStringLiteral("Unknown option 'gpus'.");
        QTest::newRow("stray argument") << QStringList{"scene.txt"} << O::Fail << M::AutoSelect << false << false
                                        << QString() << QStringLiteral("Unexpected argument 'scene.txt'.");
        // The path stays in the options although the parse fails, so this row expects
        // "/nowhere/blender" both there and in the message.
        QTest::newRow("no such blender") << QStringList{"--blender", "/nowhere/blender"} << O::Fail << M::AutoSelect
                                         << false << false << QStringLiteral("/nowhere/blender")
                                         << QStringLiteral("No Blender to run at '/nowhere/blender'.");
        // A path that names a file is not enough: it has to be executable. The relative path is
        // reported as it was typed, not made absolute as scene paths are.
        QTest::newRow("blender not a program")
            << QStringList{"--blender", "htdocs/index.html"} << O::Fail << M::AutoSelect << false << false
            << QStringLiteral("htdocs/index.html") << QStringLiteral("No Blender to run at 'htdocs/index.html'.");
    }

    // One parse is made for each row, and outcome and error are compared first, so a wrong row
    // fails with the most telling difference.
    void parse()
    {
        QFETCH(QStringList, arguments);
        QFETCH(CommandLine::Outcome, outcome);
        QFETCH(StartOptions::Mode, mode);
        QFETCH(bool, headless);
        QFETCH(bool, gpu);
        QFETCH(QString, blender);
        QFETCH(QString, error);

        // The parser expects the program's name as the first entry, as in argv. Without it the
        // first real argument would be taken for the name.
        const CommandLine::Parsed parsed = CommandLine::parse(QStringList{program} + arguments);
        QCOMPARE(parsed.outcome, outcome);
        QCOMPARE(parsed.error, error);
        // Help and version end the program, so what the options hold then is left open. In the row
        // "--mode sever --help" they may have been read or not.
        if (outcome == CommandLine::Outcome::ShowHelp || outcome == CommandLine::Outcome::ShowVersion)
            return;
        QCOMPARE(parsed.options.mode, mode);
        QCOMPARE(parsed.options.headless, headless);
        QCOMPARE(parsed.options.gpu, gpu);
        QCOMPARE(parsed.options.blenderPath, blender);
    }

    // What a request to a running server sends, as the bytes of its target.
    void requests_data()
    {
        // Targets are compared as bytes because the order and the escaping of the parameters are
        // part of what the server receives.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<StartOptions::Request>("request");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QString>("error");

        using R = StartOptions::Request;
        // The priority is sent although the row does not give it: high is the default. The target
        // carries the scene's bare file name; its full path is kept apart, in submitScene.
        QTest::newRow("submit") << QStringList{"--submit", "shot.blend", "--frames", "1-24"} << R::Submit
                                << QByteArray("/submit?scene=shot.blend&frames=1-24&priority=high") << QString();
        // The three switches appear as "=1" when given and are left out otherwise, as the row
        // above shows. Their order in the target is fixed: gpu, stereo, video.
        QTest::newRow("submit with every setting")
            << QStringList{"--submit", "shot.blend", "--frames", "3-5", "--priority", "low", "--gpu", "--stereo",
                           "--video"}
            << R::Submit << QByteArray("/submit?scene=shot.blend&frames=3-5&priority=low&gpu=1&stereo=1&video=1")
            << QString();
        // The parser checks the form START-END and not the order of the numbers, so 9-2 passes
        // here and is passed on unchanged. Compare "1..24", which fails for its form.
        QTest::newRow("end before start goes to the server")
            << QStringList{"--submit", "shot.blend", "--frames", "9-2"} << R::Submit
            << QByteArray("/submit?scene=shot.blend&frames=9-2&priority=high") << QString();
        QTest::newRow("cancel") << QStringList{"--cancel", "1700000000000shot.blend"} << R::Cancel
                                << QByteArray("/cancel?job=1700000000000shot.blend") << QString();
        // A job ID may contain characters that have a meaning in a URL. The space in "17 a.blend"
        // must arrive as %20, or the target would end at the space.
        QTest::newRow("retry failed") << QStringList{"--retry-failed", "17 a.blend"} << R::RetryFailed
                                      << QByteArray("/retry-failed?job=17%20a.blend") << QString();
        // The empty target is a filler: requests() does not compare a target for --jobs.
        QTest::newRow("jobs") << QStringList{"--jobs"} << R::Jobs << QByteArray() << QString();
        // From here on the rows fail. requests() returns after comparing error and outcome, so
        // their request and target columns fill the table and are not checked.
        QTest::newRow("no frames") << QStringList{"--submit", "shot.blend"} << R::Submit << QByteArray()
                                   << QStringLiteral("--submit needs the frames to render: --frames START-END.");
        QTest::newRow("frames not a range") << QStringList{"--submit", "shot.blend", "--frames", "1..24"} << R::Submit
                                            << QByteArray()
                                            << QStringLiteral("Frames '1..24' are not START-END, such as 1-24.");
        QTest::newRow("unknown priority")
            << QStringList{"--submit", "shot.blend", "--frames", "1-2", "--priority", "urgent"} << R::Submit
            << QByteArray() << QStringLiteral("Unknown priority 'urgent': choose high or low.");
        // "normal" might be expected between high and low, so a row of its own pins down that it
        // is refused like an unknown word.
        QTest::newRow("no normal queue")
            << QStringList{"--submit", "shot.blend", "--frames", "1-2", "--priority", "normal"} << R::Submit
            << QByteArray() << QStringLiteral("Unknown priority 'normal': choose high or low.");
        QTest::newRow("no such scene") << QStringList{"--submit", "nowhere.blend", "--frames", "1-2"} << R::None
                                       << QByteArray() << QStringLiteral("No scene file at 'nowhere.blend'.");
        // Requests exclude one another, whatever their order. The message lists the four choices
        // instead of naming the two that clash.
        QTest::newRow("two requests") << QStringList{"--jobs", "--cancel", "17a.blend"} << R::Jobs << QByteArray()
                                      << QStringLiteral("Give one of --submit, --jobs, --cancel and --retry-failed.");
        QTest::newRow("frames without submit") << QStringList{"--jobs", "--frames", "1-2"} << R::Jobs << QByteArray()
                                               << QStringLiteral("--frames goes with --submit.");
        // Without a request "shot.blend" would open in Server mode. Beside one it has no meaning,
        // and is reported as a stray argument rather than silently ignored.
        QTest::newRow("a scene beside a request") << QStringList{"--jobs", "shot.blend"} << R::Jobs << QByteArray()
                                                  << QStringLiteral("Unexpected argument 'shot.blend'.");
    }

    void requests()
    {
        QFETCH(QStringList, arguments);
        QFETCH(StartOptions::Request, request);
        QFETCH(QByteArray, target);
        QFETCH(QString, error);
        const CommandLine::Parsed parsed = CommandLine::parse(QStringList{program} + arguments);
        QCOMPARE(parsed.error, error);
        // The outcome follows from the error column: no text means Start, some text means Fail. A
        // request to a running server therefore also parses to Start, and options.request tells it
        // apart.
        QCOMPARE(parsed.outcome, error.isEmpty() ? CommandLine::Outcome::Start : CommandLine::Outcome::Fail);
        if (!error.isEmpty())
            return;
        QCOMPARE(parsed.options.request, request);
        if (request != StartOptions::Request::Jobs)
            QCOMPARE(parsed.options.control.target(), target);
        // The row gave "shot.blend", and the full path is expected, so that the file is still
        // found if the working directory is not what the request is resolved against.
        if (request == StartOptions::Request::Submit)
            QCOMPARE(parsed.options.submitScene, sceneFile());
    }

    // --jobs prints the status snapshot's jobs, one line each.
    void jobLines()
    {
        // The counts of the first job add up to its total: 10 stored, 1 failed, 3 out and 10
        // waiting make 24. The second job has null for its time left, the first has null for its
        // wait reason, so both optional parts are tested present and absent.
        const QByteArray json = R"({"jobs":[
            {"id":"1700000000000shot.blend","state":"rendering","total":24,"stored":10,"failed":1,"out":3,
             "waiting":10,"etaSeconds":41.6,"waitReason":null},
            {"id":"1700000000001b.blend","state":"waiting","total":2,"stored":0,"failed":0,"out":0,"waiting":2,
             "etaSeconds":null,"waitReason":"no GPU worker has answered"}],"workers":[],"thumbnail":null})";
        // The time left is rounded to whole seconds, 41.6 to 42, and follows the counts after a
        // comma. A wait reason follows them in brackets. A null value leaves no trace in the line,
        // neither a comma nor empty brackets.
        QCOMPARE(FarmCommand::jobLines(json),
                 QStringLiteral("1700000000000shot.blend  rendering  10/24 stored, 1 failed, 3 out, 10 waiting, "
                                "about 42 s left\n"
                                "1700000000001b.blend  waiting  0/2 stored, 0 failed, 0 out, 2 waiting "
                                "(no GPU worker has answered)\n"));
        // An empty list still prints a line, so the user can tell "no jobs" from a command that
        // said nothing. The JSON here has no thumbnail entry, which must not matter.
        QCOMPARE(FarmCommand::jobLines(R"({"jobs":[],"workers":[]})"), QStringLiteral("No jobs.\n"));
    }

    // As in requests(), rows with an error are compared by error and outcome alone; their mode,
    // server and keyed columns are fillers.
    void serverAndFarmKey_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<StartOptions::Mode>("mode");
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("keyed");
        QTest::addColumn<QString>("error");

        using M = StartOptions::Mode;
        const QString own = ownKeyFile();
        const QString open = openKeyFile();
        // Naming a server settles the mode: without --mode the result is Client, not the
        // AutoSelect of a bare start.
        QTest::newRow("server skips Auto Select") << QStringList{"--server", "10.1.2.3"} << M::Client << "10.1.2.3"
                                                  << false << QString();
        // This row covers the "--server=value" spelling and a host name with a port. The port is
        // part of the text that comes back, while the row above, given none, gets the bare address
        // back.
        QTest::newRow("server and port, headless")
            << QStringList{"--headless", "--server=farm-server:7000"} << M::Client << "farm-server:7000" << false
            << QString();
        QTest::newRow("server with client mode") << QStringList{"--mode", "client", "--server", "10.1.2.3"} << M::Client
                                                 << "10.1.2.3" << false << QString();
        QTest::newRow("server in Server mode") << QStringList{"--mode", "server", "--server", "10.1.2.3"} << M::Server
                                               << QString() << false
                                               << "--server names the server of a worker: not with Server mode or Auto "
                                                  "Select.";
        // No mode is given here, but a scene implies Server mode. The clash is therefore the same
        // as in the row above and gives the same message.
        QTest::newRow("server with a scene") << QStringList{"--server", "10.1.2.3", sceneFile()} << M::Server
                                             << QString() << false
                                             << "--server names the server of a worker: not with Server mode or Auto "
                                                "Select.";
        // A port is 16 bits wide, so 99999 lies beyond the limit of 65535 and must be refused
        // rather than cut down to fit.
        QTest::newRow("bad port") << QStringList{"--server", "10.1.2.3:99999"} << M::AutoSelect << QString() << false
                                  << "'99999' is no port: choose 1 to 65535.";
        // An empty value is an error, not a way to say "learn the server from its calls"; leaving
        // the option out says that.
        QTest::newRow("empty server") << QStringList{"--server", ""} << M::AutoSelect << QString() << false
                                      << "--server names no server.";
        // A key alone does not choose a mode, since both a server and a worker can use one. The
        // result stays AutoSelect.
        QTest::newRow("key of the owner's") << QStringList{"--farm-key", own} << M::AutoSelect << QString() << true
                                            << QString();
        QTest::newRow("key and server") << QStringList{"--farm-key", own, "--server", "10.1.2.3"} << M::Client
                                        << "10.1.2.3" << true << QString();
        // The 644 in the message comes from the permissions set in initTestCase: read and write
        // make 6 for the owner, read makes 4 for the group and 4 for others. The path appears
        // twice, and one arg() call fills both places.
        QTest::newRow("key others may read")
            << QStringList{"--farm-key", open} << M::AutoSelect << QString() << false
            << QStringLiteral("The farm key file '%1' may be used by others (mode 644): make it readable by its owner "
                              "only (chmod 600 '%1').")
                   .arg(open);
        // The relative name comes back as a full path, so the user sees which folder was searched.
        // This error must differ from the one for permissions, as the remedy is another.
        QTest::newRow("no key file") << QStringList{"--farm-key", "nowhere.key"} << M::AutoSelect << QString() << false
                                     << QStringLiteral("Cannot read the farm key file '%1': No such file or directory.")
                                            .arg(QDir::current().absoluteFilePath(QStringLiteral("nowhere.key")));
    }

    void serverAndFarmKey()
    {
        QFETCH(QStringList, arguments);
        QFETCH(StartOptions::Mode, mode);
        QFETCH(QString, server);
        QFETCH(bool, keyed);
        QFETCH(QString, error);
        const CommandLine::Parsed parsed = CommandLine::parse(QStringList{program} + arguments);
        QCOMPARE(parsed.error, error);
        QCOMPARE(parsed.outcome, error.isEmpty() ? CommandLine::Outcome::Start : CommandLine::Outcome::Fail);
        if (!error.isEmpty())
            return;
        QCOMPARE(parsed.options.mode, mode);
        QCOMPARE(parsed.options.server.text(), server);
        // The test asks whether a key was loaded and leaves its content alone.
        // applyServerAndFarmKey shows that the loaded key really opens the worker's datagrams.
        QCOMPARE(parsed.options.farmKey.isSet(), keyed);
    }

    void helpAndVersion()
    {
        const QString help = CommandLine::helpText();
        // The whole first line is fixed, up to its line break. The rest of the help is searched
        // for single words, so its layout can change without breaking the test.
        QVERIFY2(help.startsWith(QStringLiteral("Usage: brenvik-renderfarm [options] [scene.blend]\n")),
                 qPrintable(help));
        // The list also holds the logging category and the data folder, which a user could not
        // learn from the option names. The option itself is the failure message, so a missing
        // entry is named at once.
        for (const char *option : {"--help", "--version", "--mode <mode>", "--headless", "--gpu", "--blender <path>",
                                   "--resume", "--verbose", "brenvik.diagnostics", "~/.local/share/brenvik-renderfarm"})
            QVERIFY2(help.contains(QLatin1String(option)), option);
        // FARM_VERSION must be a string literal defined by the build, because QStringLiteral takes
        // nothing else.
        QCOMPARE(CommandLine::versionText(),
                 QStringLiteral("brenvik-renderfarm ") + QStringLiteral(FARM_VERSION) + QLatin1Char('\n'));
    }

    // Unlike the two tables before, failing rows are compared in full here, so mode and scene
    // state what a refused parse must leave behind.
    void sceneArgument_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<CommandLine::Outcome>("outcome");
        QTest::addColumn<StartOptions::Mode>("mode");
        QTest::addColumn<QString>("scene");
        QTest::addColumn<QString>("error");

        using O = CommandLine::Outcome;
        using M = StartOptions::Mode;
        const QString scene = sceneFile();
        QTest::newRow("a scene: Server mode") << QStringList{"shot.blend"} << O::Start << M::Server << scene
                                              << QString();
        QTest::newRow("its full path") << QStringList{scene} << O::Start << M::Server << scene << QString();
        QTest::newRow("with --mode server") << QStringList{"--mode", "server", "shot.blend"} << O::Start << M::Server
                                            << scene << QString();
        // The first scene decides, and what follows it is passed over without a check:
        // initTestCase creates no other.blend, and "notes.txt" in first place would be an
        // unexpected argument.
        QTest::newRow("of several, the first") << QStringList{"shot.blend", "other.blend", "notes.txt"} << O::Start
                                               << M::Server << scene << QString();
        // A missing scene must not switch the mode: the result keeps AutoSelect and an empty scene
        // path, unlike the successful rows, which imply Server.
        QTest::newRow("no such scene") << QStringList{"/nowhere/shot.blend"} << O::Fail << M::AutoSelect << QString()
                                       << QStringLiteral("No scene file at '/nowhere/shot.blend'.");
        // The mode the user asked for is kept in the options even though it clashes with the
        // scene; the scene path is dropped.
        QTest::newRow("with --mode client") << QStringList{"--mode", "client", "shot.blend"} << O::Fail << M::Client
                                            << QString()
                                            << QStringLiteral("A scene opens in Server mode, not with --mode client.");
        // An explicit "auto" clashes with a scene, while leaving the mode out does not. Both end
        // as AutoSelect in the options, so the parser has to tell a given mode from the default.
        // The option also counts when it comes after the scene.
        QTest::newRow("with --mode auto") << QStringList{"shot.blend", "--mode=auto"} << O::Fail << M::AutoSelect
                                          << QString()
                                          << QStringLiteral("A scene opens in Server mode, not with --mode auto.");
        QTest::newRow("headless") << QStringList{"--headless", "shot.blend"} << O::Fail << M::AutoSelect << QString()
                                  << QStringLiteral("A scene opens in the window: a headless server takes no new job.");
    }

    // There is no early return on an error: the options are compared whatever the outcome.
    void sceneArgument()
    {
        QFETCH(QStringList, arguments);
        QFETCH(CommandLine::Outcome, outcome);
        QFETCH(StartOptions::Mode, mode);
        QFETCH(QString, scene);
        QFETCH(QString, error);

        const CommandLine::Parsed parsed = CommandLine::parse(QStringList{program} + arguments);
        QCOMPARE(parsed.outcome, outcome);
        QCOMPARE(parsed.error, error);
        QCOMPARE(parsed.options.mode, mode);
        QCOMPARE(parsed.options.scenePath, scene);
    }

    // "brenvik-renderfarm shot.blend", as a file manager starts it: the
    // window is a server with the scene taken, and Render makes its job.
    void sceneOpensInServerMode()
    {
        const CommandLine::Parsed parsed = CommandLine::parse({program, QStringLiteral("shot.blend")});
        QCOMPARE(parsed.outcome, CommandLine::Outcome::Start);
        Dialog dialog;
        CommandLine::apply(parsed.options, dialog);

        QVERIFY(windowWidget<QRadioButton>(dialog, "rb_Server")->isChecked());
        QVERIFY(dialog.server().isRunning());
        // Server mode brings in the Server and Jobs tabs and no Client tab, in this order.
        QCOMPARE(tabTexts(windowWidget<QTabWidget>(dialog, "tabWidget")),
                 (QStringList{QStringLiteral("Select"), QStringLiteral("Server"), QStringLiteral("Jobs")}));
        QVERIFY(windowWidget<QLabel>(dialog, "lbl_filename")->text().endsWith(QStringLiteral("/shot.blend")));
        // The end frame is set by hand to give the job a known length. The range includes both
        // ends, so an end of 2 and the count of 3 expected below mean that the start field is at
        // 0: frames 0, 1 and 2.
        windowWidget<QSpinBox>(dialog, "sb_end")->setValue(2);
        windowWidget<QPushButton>(dialog, "btn_render")->click();
        // The macro keeps the event loop running while it waits, so the job may appear some time
        // after the click. Having exactly one job is also what makes first() valid below.
        QTRY_COMPARE(dialog.server().jobs().jobIDs().size(), 1);
        const JobModel::Job *job = dialog.server().jobs().job(dialog.server().jobs().jobIDs().first());
        QCOMPARE(job->settings.scenePath, sceneFile());
        QCOMPARE(job->frameCount(), 3);
        // Cancelled, the job is not offered to the next rows' servers to resume.
        QVERIFY(dialog.server().cancel(job->id));
    }

    // These rows belong to diagnostics() further down; the tables and tests in between are paired
    // by their own names.
    void diagnostics_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("shown");

        QTest::newRow("no options: quiet") << QStringList{} << false;
        // Running without a window does not turn the diagnostic lines on by itself, although a
        // headless server has no console tab to show them in.
        QTest::newRow("headless server: quiet") << QStringList{"--headless", "--mode", "server"} << false;
        QTest::newRow("verbose") << QStringList{"--verbose"} << true;
        QTest::newRow("verbose headless worker") << QStringList{"--headless", "--mode", "client", "--verbose"} << true;
    }

    void resume_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("resume");

        // False means that nobody has decided yet, so an ordinary start leaves the question of
        // unfinished jobs to be asked.
        QTest::newRow("asked before a server starts") << QStringList{} << false;
        QTest::newRow("headless server service") << QStringList{"--headless", "--mode", "server", "--resume"} << true;
        // The parser takes --resume without a mode, since Server mode can still be chosen in the
        // window afterwards.
        QTest::newRow("any mode takes it") << QStringList{"--resume"} << true;
    }

    void resume()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, resume);

        const CommandLine::Parsed parsed = CommandLine::parse(QStringList{program} + arguments);
        QCOMPARE(parsed.outcome, CommandLine::Outcome::Start);
        QCOMPARE(parsed.options.resume, resume);
    }

    // The column holds what the worker ends up with, not the option: --cold-blender turns warm
    // from true to false.
    void coldBlender_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("warm");

        QTest::newRow("default: Blender kept loaded") << QStringList{"--mode", "client"} << true;
        QTest::newRow("--cold-blender") << QStringList{"--mode", "client", "--cold-blender"} << false;
    }

    // The option unticks the Client tab's box, and the worker's engine follows the box.
    void coldBlender()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, warm);

        const CommandLine::Parsed parsed = CommandLine::parse(QStringList{program} + arguments);
        QCOMPARE(parsed.outcome, CommandLine::Outcome::Start);
        // The option is the negative of the column: a warm Blender is the default, and the flag
        // switches it off.
        QCOMPARE(parsed.options.coldBlender, !warm);
        Dialog dialog;
        CommandLine::apply(parsed.options, dialog);
        QCOMPARE(windowWidget<QCheckBox>(dialog, "cb_warmBlender")->isChecked(), warm);
        QCOMPARE(ClientTestAccess::warmAllowed(dialog.worker()), warm);
        // Toggling the box by hand shows that the link from box to worker is live, not a value
        // copied once when the options were applied. The row that starts warm must go cold, and
        // the other way round.
        windowWidget<QCheckBox>(dialog, "cb_warmBlender")->toggle();
        QCOMPARE(ClientTestAccess::warmAllowed(dialog.worker()), !warm);
        QVERIFY(CommandLine::helpText().contains(QStringLiteral("--cold-blender")));
    }

    // The category's state once the options are applied; the rules go back
    // to none for the next row.
    void diagnostics()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, shown);

        // Filter rules are global to the process, and a failed QCOMPARE returns from the function
        // at once. The guard resets them on that path too, so that a failing verbose row cannot
        // turn the lines on for a later test.
        const auto noRules = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });
        const CommandLine::Parsed parsed = CommandLine::parse(QStringList{program} + arguments);
        QCOMPARE(parsed.outcome, CommandLine::Outcome::Start);
        QCOMPARE(parsed.options.verbose, shown);
        // This step needs no window, so it is called on its own, without a Dialog and
        // CommandLine::apply.
        CommandLine::applyDiagnostics(parsed.options);
        QCOMPARE(farmDiagnostics().isDebugEnabled(), shown);
        // The switch governs the debug level. Information and warnings must get through in the
        // quiet rows as well.
        QVERIFY(farmDiagnostics().isInfoEnabled());
        QVERIFY(farmDiagnostics().isWarningEnabled());
    }

    // Each row: the options, and the window as the user then finds it.
    void apply_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QStringList>("tabs");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("serverRunning");
        QTest::addColumn<bool>("workerRunning");
        QTest::addColumn<bool>("gpu");
        QTest::addColumn<QString>("blender");

        // Auto Select shows just the Select tab, as neither side of the farm has been chosen yet.
        // The other two lists add the tabs of one side to it.
        const QStringList select{QStringLiteral("Select")};
        const QStringList server{QStringLiteral("Select"), QStringLiteral("Server"), QStringLiteral("Jobs")};
        const QStringList client{QStringLiteral("Select"), QStringLiteral("Client")};
        const QString blender = fakeBlender();
        // The last column is "blender" where no path was given: the worker then runs the command
        // of that name instead of a particular file.
        QTest::newRow("no options: Auto Select, window shown")
            << QStringList{} << "rb_AutoSelect" << select << titleBase << false << false << false << "blender";
        QTest::newRow("server") << QStringList{"--mode", "server"} << "rb_Server" << server
                                << QStringLiteral("[Server] ") + titleBase << true << false << false << "blender";
        QTest::newRow("client") << QStringList{"--mode", "client"} << "rb_Client" << client
                                << QStringLiteral("[Client] ") + titleBase << false << true << false << "blender";
        QTest::newRow("auto") << QStringList{"--mode", "auto"} << "rb_AutoSelect" << select << titleBase << false
                              << false << false << "blender";
        // The options for the worker must reach it in the same step that starts it: it runs,
        // answers as a GPU worker and has the portable path.
        QTest::newRow("gpu worker with a portable blender")
            << QStringList{"--mode", "client", "--gpu", "--blender", blender} << "rb_Client" << client
            << QStringLiteral("[Client] ") + titleBase << false << true << true << blender;
        // The GPU choice is stored even though no worker runs yet, so it is in place when the mode
        // becomes Client later.
        QTest::newRow("gpu in Auto Select") << QStringList{"--gpu", "--mode", "auto"} << "rb_AutoSelect" << select
                                            << titleBase << false << false << true << "blender";
    }

    void apply()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, selected);
        QFETCH(QStringList, tabs);
        QFETCH(QString, title);
        QFETCH(bool, serverRunning);
        QFETCH(bool, workerRunning);
        QFETCH(bool, gpu);
        QFETCH(QString, blender);

        const CommandLine::Parsed parsed = CommandLine::parse(QStringList{program} + arguments);
        QCOMPARE(parsed.outcome, CommandLine::Outcome::Start);
        Dialog dialog;
        CommandLine::apply(parsed.options, dialog);

        // All three buttons are compared in turn, so the test also fails if a second one is
        // checked beside the expected one.
        for (const char *name : {"rb_AutoSelect", "rb_Server", "rb_Client"})
            QCOMPARE(windowWidget<QRadioButton>(dialog, name)->isChecked(), selected == QLatin1String(name));
        QCOMPARE(tabTexts(windowWidget<QTabWidget>(dialog, "tabWidget")), tabs);
        QCOMPARE(dialog.windowTitle(), title);
        QCOMPARE(dialog.server().isRunning(), serverRunning);
        QCOMPARE(dialog.worker().isRunning(), workerRunning);
        QCOMPARE(windowWidget<QRadioButton>(dialog, "rbGpuRender")->isChecked(), gpu);
        QCOMPARE(windowWidget<QRadioButton>(dialog, "rbCpuRender")->isChecked(), !gpu);
        QCOMPARE(dialog.worker().isGpuWorker(), gpu);
        // The button follows from the path: a value other than the plain command "blender" means
        // that a portable Blender was named.
        QCOMPARE(windowWidget<QRadioButton>(dialog, "rbPortable")->isChecked(), blender != QLatin1String("blender"));
        // The path is read from a running worker, and in Server mode and Auto Select none is
        // running. Starting it must come after the isRunning() check above, which would otherwise
        // see the worker this line started.
        if (!dialog.worker().isRunning())
            dialog.worker().start();
        QCOMPARE(ClientTestAccess::blenderPath(dialog.worker()), blender);
        // None of the rows is headless, so applying the options has to show the window.
        QVERIFY(dialog.isVisible());

        const QString folder = AppPaths::dataDirectory();
        // The folder must be the last thing on the server's console, and the leading line break
        // makes sure that it starts a line of its own.
        QVERIFY(serverConsoleText(dialog).endsWith(QStringLiteral("\nFrames, thumbnail and server log are written to: ")
                                                   + folder));
        // The worker's line can arrive later than the server's, hence the wait. It is searched for
        // anywhere in the text, since other lines may surround it.
        QTRY_VERIFY(windowWidget<QTextEdit>(dialog, "txtConsoleClient")
                        ->toPlainText()
                        .contains(QStringLiteral("Received scenes and Blender's images are kept in: ") + folder));
    }

    // The Client tab shows the named server and both tabs the key; the worker
    // tells that server at once, in tagged datagrams, that it is free.
    void applyServerAndFarmKey()
    {
        // The socket must be bound before the options are applied. The worker reports as soon as
        // it knows its server, and a datagram sent to a port without a listener would be lost.
        QUdpSocket server;
        QVERIFY(server.bind(QHostAddress(QStringLiteral("127.0.0.5")), 7000));
        // No mode is given: that the Client button is checked further down comes from --server
        // alone.
        const CommandLine::Parsed parsed = CommandLine::parse(
            {program, QStringLiteral("--server"), QStringLiteral("127.0.0.5:7000"), QStringLiteral("--farm-key"),
             ownKeyFile()});
        QCOMPARE(parsed.outcome, CommandLine::Outcome::Start);
        Dialog dialog;
        CommandLine::apply(parsed.options, dialog);

        QVERIFY(windowWidget<QRadioButton>(dialog, "rb_Client")->isChecked());
        QCOMPARE(windowWidget<QLineEdit>(dialog, "txtServerAddress")->text(), QStringLiteral("127.0.0.5:7000"));
        QCOMPARE(windowWidget<QLineEdit>(dialog, "txtFarmKeyServer")->text(), ownKeyFile());
        QCOMPARE(windowWidget<QLineEdit>(dialog, "txtFarmKeyClient")->text(), ownKeyFile());
        // The test plays the server: it opens the datagrams with the key that the worker was
        // given. One object serves for both datagrams, as it would on a receiving side that lives
        // on.
        DatagramTag tag(parsed.options.farmKey);
        QStringList announced;
        // Two datagrams are expected, and each gets up to five seconds. On a timeout the loop ends
        // early, and the comparison below then shows how many had arrived and what they said.
        for (int i = 0; i < 2 && QTest::qWaitFor([&] { return server.hasPendingDatagrams(); }, 5000); ++i) {
            QByteArray text;
            QCOMPARE(tag.open(server.receiveDatagram().data(), text), DatagramTag::Verdict::Accepted);
            announced << QString::fromUtf8(text);
        }
        // The order is part of the check: the worker first says that it holds no scene, and then
        // sends the line that reports it.
        QCOMPARE(announced,
                 QStringList({QStringLiteral("#--no-scene-file-held-by-worker--"), QStringLiteral("BLENDER1")}));
    }

    // For standard output the column is the expected beginning, for standard error the whole text.
    // An empty column demands that the stream stays empty.
    void reportsGoToTheRightStream_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("standardOutput");
        QTest::addColumn<QString>("standardError");

        // The first words are enough here; helpAndVersion checks the content of the help.
        QTest::newRow("help") << QStringList{"--help"} << 0 << QStringLiteral("Usage: brenvik-renderfarm [options]")
                              << QString();
        QTest::newRow("version") << QStringList{"--version"} << 0
                                 << QStringLiteral("brenvik-renderfarm ") + QStringLiteral(FARM_VERSION) << QString();
        // A wrong command line ends with exit code 2 and leaves standard output empty, so a script
        // that reads the output gets no error text mixed into it. The error carries the program's
        // name in front and a hint at --help on a second line.
        QTest::newRow("bad mode") << QStringList{"--mode", "x"} << 2 << QString()
                                  << QStringLiteral("brenvik-renderfarm: Unknown mode 'x': choose server, client or "
                                                    "auto.\nTry 'brenvik-renderfarm --help' for the options.");
        // This command line would start a headless program that keeps running. The refused key
        // must end it with code 2 instead, before it takes up any work.
        QTest::newRow("key file others may read")
            << QStringList{"--headless", "--farm-key", openKeyFile()} << 2 << QString()
            << QStringLiteral("brenvik-renderfarm: The farm key file '%1' may be used by others (mode 644): make it "
                              "readable by its owner only (chmod 600 '%1').\nTry 'brenvik-renderfarm --help' for the "
                              "options.")
                   .arg(openKeyFile());
    }

    // The real program, which answers these without a display.
    void reportsGoToTheRightStream()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, standardOutput);
        QFETCH(QString, standardError);

        QProcess farm;
        // Without these variables a program that opened its window system first would fail to
        // start, so the row passes only if the command line is dealt with before that.
        farm.setProcessEnvironment(withoutDisplay());
        farm.start(qEnvironmentVariable("FARM_EXECUTABLE"), arguments);
        QVERIFY(farm.waitForFinished(10000));
        // A crashed program has no meaningful exit code, so the way it ended is checked before the
        // number.
        QCOMPARE(farm.exitStatus(), QProcess::NormalExit);
        QCOMPARE(farm.exitCode(), exitCode);
        const QString out = QString::fromLocal8Bit(farm.readAllStandardOutput());
        const QString err = QString::fromLocal8Bit(farm.readAllStandardError());
        // An empty text needs its own comparison: startsWith() is true for an empty beginning, so
        // stray output would go unnoticed.
        if (standardOutput.isEmpty())
            QCOMPARE(out, QString());
        else
            QVERIFY2(out.startsWith(standardOutput), qPrintable(out));
        // Trimming removes the line break at the end of the message; the one between its two lines
        // stays and is compared.
        QCOMPARE(err.trimmed(), standardError);
    }

    // Two switches act on the same lines, the option and the environment's logging rules. The rows
    // cover neither, each alone, and both in conflict.
    void diagnosticsOfTheProgram_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("loggingRules");
        QTest::addColumn<bool>("shown");

        const QStringList server{QStringLiteral("--headless"), QStringLiteral("--mode"), QStringLiteral("server")};
        const QStringList verboseServer = server + QStringList{QStringLiteral("--verbose")};
        QTest::newRow("quiet") << server << QString() << false;
        QTest::newRow("--verbose") << verboseServer << QString() << true;
        QTest::newRow("rules of the environment") << server << QStringLiteral("brenvik.diagnostics.debug=true") << true;
        // The two disagree here, and the environment wins: whoever sets the rules can silence the
        // lines even where the command is started with --verbose.
        QTest::newRow("the environment's rules over --verbose")
            << verboseServer << QStringLiteral("brenvik.diagnostics.debug=false") << false;
    }

    // The real program as a server, whose status server's start is a
    // diagnostic line on standard error.
    void diagnosticsOfTheProgram()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, loggingRules);
        QFETCH(bool, shown);

        // The folder is made inside the working directory, where the hard link of copyProgram has
        // the best chance of working. It is deleted with everything in it when the object goes out
        // of scope.
        QTemporaryDir folder(QDir::current().absoluteFilePath(QStringLiteral("program-XXXXXX")));
        QVERIFY(folder.isValid());
        QVERIFY(copyProgram(folder.path()));
        QProcessEnvironment environment = withoutDisplay();
        // An empty column means that no rules are set. The variable has to be taken out, because
        // one inherited from the test run would decide the result in place of the option.
        if (loggingRules.isEmpty())
            environment.remove(QStringLiteral("QT_LOGGING_RULES"));
        else
            environment.insert(QStringLiteral("QT_LOGGING_RULES"), loggingRules);
        QProcess farm;
        farm.setProcessEnvironment(environment);
        farm.start(folder.filePath(program), arguments);
        QVERIFY(farm.waitForStarted(5000));
        // The status page's port answers once the server is up, and its start is the very event
        // the diagnostic line reports. Stopping the program earlier could end it before the line
        // was due, and the quiet rows would then pass without proof.
        QTRY_VERIFY_WITH_TIMEOUT(statusPageListens(), 15000);
        QCOMPARE(::kill(farm.processId(), SIGTERM), 0);
        QVERIFY(farm.waitForFinished(15000));
        // A process that SIGTERM kills outright is reported as a crash. NormalExit therefore shows
        // that the program caught the signal and shut down by itself.
        QCOMPARE(farm.exitStatus(), QProcess::NormalExit);

        // The stream is read after the program has ended, so it is complete, and a missing line is
        // really missing and not just late.
        const QString err = QString::fromLocal8Bit(farm.readAllStandardError());
        // Comparing with shown covers both directions: the line must be there in the verbose rows
        // and absent in the quiet ones. The whole stream is printed on a failure.
        QVERIFY2(err.contains(QLatin1String("Listening on Port 8080...")) == shown, qPrintable(err));
    }
};

// With Qt Widgets in the build this macro creates a QApplication, which the Dialog tests need. The
// moc file is included after the class because Q_OBJECT stands in a source file, not in a header.
QTEST_MAIN(TestCommandLine)
#include "tst_commandline.moc"
