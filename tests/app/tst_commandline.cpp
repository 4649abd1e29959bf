// The program's options: what each one parses to, and what the window does
// when the options are applied to it (its mode, its worker settings, whether
// it shows itself).
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTabWidget>
#include <QTextEdit>
#include <QtTest>

#include "app/apppaths.h"
#include "app/commandline.h"
#include "app/dialog.h"
#include "discovery/udpmanager.h"
#include "render/blenderrenderengine.h"
#include "transport/client.h"
#include "ui_dialog.h"

class DialogTestAccess
{
public:
    static Ui::Dialog *ui(Dialog &d) { return d.ui; }
    static Client *client(Dialog &d) { return d.client; }
    static WebServer &webServer(Dialog &d) { return d.webServer; }
};
using A = DialogTestAccess;

class UdpManagerTestAccess
{
public:
    static bool gpuWorker(UdpManager &manager) { return manager.gpuWorker; }
};

Q_DECLARE_METATYPE(CommandLine::Outcome)
Q_DECLARE_METATYPE(StartOptions::Mode)

namespace {
const QString program = QStringLiteral("brenvik-renderfarm");
const QString titleBase = QStringLiteral("Brenvik Renderfarm (TALVE) 1.0 ALPHA");

QStringList tabTexts(QTabWidget *tabs)
{
    QStringList texts;
    for (int i = 0; i < tabs->count(); ++i)
        texts << tabs->tabText(i);
    return texts;
}

// The engine takes its Blender on its own thread, which runs while the
// worker does.
QString engineBlenderPath(Dialog &dialog)
{
    BlenderRenderEngine *engine = A::client(dialog)->getEngine();
    QString path;
    QMetaObject::invokeMethod(engine, [&]() { path = engine->getBlenderPath(); }, Qt::BlockingQueuedConnection);
    return path;
}

QString fakeBlender()
{
    return QDir::current().absoluteFilePath(QStringLiteral("portable-blender"));
}
} // namespace

class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QFile blender(fakeBlender());
        QVERIFY(blender.open(QIODevice::WriteOnly));
        blender.write("#!/bin/sh\n");
        blender.close();
        QVERIFY(blender.setPermissions(blender.permissions() | QFile::ExeOwner));
    }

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
        QTest::newRow("help wins over a bad mode")
            << QStringList{"--mode", "sever", "--help"} << O::ShowHelp << M::AutoSelect << false << false << QString()
            << QString();
        QTest::newRow("mode server") << QStringList{"--mode", "server"} << O::Start << M::Server << false << false
                                     << QString() << QString();
        QTest::newRow("mode=client") << QStringList{"--mode=client"} << O::Start << M::Client << false << false
                                     << QString() << QString();
        QTest::newRow("mode auto") << QStringList{"--mode", "auto"} << O::Start << M::AutoSelect << false << false
                                   << QString() << QString();
        QTest::newRow("headless") << QStringList{"--headless"} << O::Start << M::AutoSelect << true << false
                                  << QString() << QString();
        QTest::newRow("headless gpu worker")
            << QStringList{"--headless", "--mode", "client", "--gpu"} << O::Start << M::Client << true << true
            << QString() << QString();
        QTest::newRow("portable blender") << QStringList{"--blender", blender, "--mode", "auto"} << O::Start
                                          << M::AutoSelect << false << false << blender << QString();
        QTest::newRow("blender by command name") << QStringList{"--blender", "sh"} << O::Start << M::AutoSelect
                                                 << false << false << QStringLiteral("sh") << QString();
        QTest::newRow("unknown mode") << QStringList{"--mode", "sever"} << O::Fail << M::AutoSelect << false << false
                                      << QString() << QStringLiteral("Unknown mode 'sever': choose server, client or auto.");
        QTest::newRow("mode without value") << QStringList{"--mode"} << O::Fail << M::AutoSelect << false << false
                                            << QString() << QStringLiteral("Missing value after '--mode'.");
        QTest::newRow("unknown option") << QStringList{"--gpus"} << O::Fail << M::AutoSelect << false << false
                                        << QString() << QStringLiteral("Unknown option 'gpus'.");
        QTest::newRow("stray argument") << QStringList{"scene.blend"} << O::Fail << M::AutoSelect << false << false
                                        << QString() << QStringLiteral("Unexpected argument 'scene.blend'.");
        QTest::newRow("no such blender") << QStringList{"--blender", "/nowhere/blender"} << O::Fail << M::AutoSelect
                                         << false << false << QStringLiteral("/nowhere/blender")
                                         << QStringLiteral("No Blender to run at '/nowhere/blender'.");
        QTest::newRow("blender not a program")
            << QStringList{"--blender", "htdocs/index.html"} << O::Fail << M::AutoSelect << false << false
            << QStringLiteral("htdocs/index.html") << QStringLiteral("No Blender to run at 'htdocs/index.html'.");
    }

    void parse()
    {
        QFETCH(QStringList, arguments);
        QFETCH(CommandLine::Outcome, outcome);
        QFETCH(StartOptions::Mode, mode);
        QFETCH(bool, headless);
        QFETCH(bool, gpu);
        QFETCH(QString, blender);
        QFETCH(QString, error);

        const CommandLine::Parsed parsed = CommandLine::parse(QStringList{program} + arguments);
        QCOMPARE(parsed.outcome, outcome);
        QCOMPARE(parsed.error, error);
        if (outcome == CommandLine::Outcome::ShowHelp || outcome == CommandLine::Outcome::ShowVersion)
            return;
        QCOMPARE(parsed.options.mode, mode);
        QCOMPARE(parsed.options.headless, headless);
        QCOMPARE(parsed.options.gpu, gpu);
        QCOMPARE(parsed.options.blenderPath, blender);
    }

    void helpAndVersion()
    {
        const QString help = CommandLine::helpText();
        QVERIFY2(help.startsWith(QStringLiteral("Usage: brenvik-renderfarm [options]\n")), qPrintable(help));
        for (const char *option : {"--help", "--version", "--mode <mode>", "--headless", "--gpu", "--blender <path>",
                                   "~/.local/share/brenvik-renderfarm"})
            QVERIFY2(help.contains(QLatin1String(option)), option);
        QCOMPARE(CommandLine::versionText(), QStringLiteral("brenvik-renderfarm ") + QStringLiteral(FARM_VERSION)
                                                 + QLatin1Char('\n'));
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
        QTest::addColumn<bool>("shown");

        const QStringList select{QStringLiteral("Select")};
        const QStringList server{QStringLiteral("Select"), QStringLiteral("Server"), QStringLiteral("Jobs")};
        const QStringList client{QStringLiteral("Select"), QStringLiteral("Client")};
        const QString blender = fakeBlender();
        QTest::newRow("no options: Auto Select, window shown")
            << QStringList{} << "rb_AutoSelect" << select << titleBase << false << false << false << "blender" << true;
        QTest::newRow("server") << QStringList{"--mode", "server"} << "rb_Server" << server
                                << QStringLiteral("[Server] ") + titleBase << true << false << false << "blender"
                                << true;
        QTest::newRow("client") << QStringList{"--mode", "client"} << "rb_Client" << client
                                << QStringLiteral("[Client] ") + titleBase << false << true << false << "blender"
                                << true;
        QTest::newRow("auto") << QStringList{"--mode", "auto"} << "rb_AutoSelect" << select << titleBase << false
                              << false << false << "blender" << true;
        QTest::newRow("headless: no window")
            << QStringList{"--headless"} << "rb_AutoSelect" << select << titleBase << false << false << false
            << "blender" << false;
        QTest::newRow("headless server") << QStringList{"--headless", "--mode", "server"} << "rb_Server" << server
                                         << QStringLiteral("[Server] ") + titleBase << true << false << false
                                         << "blender" << false;
        QTest::newRow("headless gpu worker with a portable blender")
            << QStringList{"--headless", "--mode", "client", "--gpu", "--blender", blender} << "rb_Client" << client
            << QStringLiteral("[Client] ") + titleBase << false << true << true << blender << false;
        QTest::newRow("gpu in Auto Select") << QStringList{"--gpu", "--mode", "auto"} << "rb_AutoSelect" << select
                                            << titleBase << false << false << true << "blender" << true;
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
        QFETCH(bool, shown);

        const CommandLine::Parsed parsed = CommandLine::parse(QStringList{program} + arguments);
        QCOMPARE(parsed.outcome, CommandLine::Outcome::Start);
        Dialog dialog;
        Ui::Dialog *ui = A::ui(dialog);
        CommandLine::apply(parsed.options, dialog);

        for (QRadioButton *button : {ui->rb_AutoSelect, ui->rb_Server, ui->rb_Client})
            QCOMPARE(button->isChecked(), button->objectName() == selected);
        QCOMPARE(tabTexts(ui->tabWidget), tabs);
        QCOMPARE(dialog.windowTitle(), title);
        QCOMPARE(A::webServer(dialog).isListening(), serverRunning);
        QCOMPARE(A::client(dialog)->isRunning(), workerRunning);
        QCOMPARE(ui->rbGpuRender->isChecked(), gpu);
        QCOMPARE(ui->rbCpuRender->isChecked(), !gpu);
        QCOMPARE(UdpManagerTestAccess::gpuWorker(*A::client(dialog)->getUdpManager()), gpu);
        QCOMPARE(ui->rbPortable->isChecked(), blender != QLatin1String("blender"));
        if (!A::client(dialog)->isRunning())
            A::client(dialog)->start();
        QCOMPARE(engineBlenderPath(dialog), blender);
        QCOMPARE(dialog.isVisible(), shown);

        const QString folder = AppPaths::dataDirectory();
        QVERIFY(ui->txtConsole->toPlainText().endsWith(
            QStringLiteral("\nFrames, thumbnail and server log are written to: ") + folder));
        QVERIFY(ui->txtConsoleClient->toPlainText().contains(
            QStringLiteral("Received scenes and Blender's images are kept in: ") + folder));
    }

    void reportsGoToTheRightStream_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("standardOutput");
        QTest::addColumn<QString>("standardError");

        QTest::newRow("help") << QStringList{"--help"} << 0 << QStringLiteral("Usage: brenvik-renderfarm [options]")
                              << QString();
        QTest::newRow("version") << QStringList{"--version"} << 0
                                 << QStringLiteral("brenvik-renderfarm ") + QStringLiteral(FARM_VERSION) << QString();
        QTest::newRow("bad mode") << QStringList{"--mode", "x"} << 2 << QString()
                                  << QStringLiteral("brenvik-renderfarm: Unknown mode 'x': choose server, client or "
                                                    "auto.\nTry 'brenvik-renderfarm --help' for the options.");
    }

    // The real program, which answers these without a display.
    void reportsGoToTheRightStream()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, standardOutput);
        QFETCH(QString, standardError);

        QProcess farm;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        farm.setProcessEnvironment(environment);
        farm.start(qEnvironmentVariable("FARM_EXECUTABLE"), arguments);
        QVERIFY(farm.waitForFinished(10000));
        QCOMPARE(farm.exitStatus(), QProcess::NormalExit);
        QCOMPARE(farm.exitCode(), exitCode);
        const QString out = QString::fromLocal8Bit(farm.readAllStandardOutput());
        const QString err = QString::fromLocal8Bit(farm.readAllStandardError());
        if (standardOutput.isEmpty())
            QCOMPARE(out, QString());
        else
            QVERIFY2(out.startsWith(standardOutput), qPrintable(out));
        QCOMPARE(err.trimmed(), standardError);
    }
};

QTEST_MAIN(TestCommandLine)
#include "tst_commandline.moc"
