#include "app/commandline.h"

#include <QCheckBox>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QStandardPaths>
#include <QTextEdit>
#include <QTextStream>

#include <cstdio>

#include "app/dialog.h"
#include "common/apppaths.h"
#include "common/diagnostics.h"

namespace {
// Exit code for a command line the program does not understand (as getopt
// programs use).
const int usageErrorExitCode = 2;

const char programName[] = "brenvik-renderfarm";

struct Options
{
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help and quit.")};
    QCommandLineOption version{{QStringLiteral("v"), QStringLiteral("version")},
                               QStringLiteral("Show the version and quit.")};
    QCommandLineOption mode{QStringLiteral("mode"),
                            QStringLiteral("Start in <mode>: server, client or auto (Auto Select, the default)."),
                            QStringLiteral("mode"), QStringLiteral("auto")};
    QCommandLineOption headless{QStringLiteral("headless"),
                                QStringLiteral("Run without a window or a display; both consoles go to standard "
                                               "output, each line with its time stamp.")};
    QCommandLineOption gpu{QStringLiteral("gpu"),
                           QStringLiteral("As a worker, render on the graphics card instead of the processor.")};
    QCommandLineOption blender{QStringLiteral("blender"),
                               QStringLiteral("As a worker, run the Blender at <path> instead of the installed "
                                              "blender."),
                               QStringLiteral("path")};
    QCommandLineOption coldBlender{QStringLiteral("cold-blender"),
                                   QStringLiteral("As a worker, start Blender anew for every frame instead of "
                                                  "keeping it loaded with the scene.")};
    QCommandLineOption resume{QStringLiteral("resume"),
                              QStringLiteral("In Server mode, resume at once the jobs the last run left unfinished "
                                             "(as its \"Resume\" button does).")};
    QCommandLineOption verbose{QStringLiteral("verbose"),
                               QStringLiteral("Write the diagnostic lines (logging category %1) to standard error.")
                                   .arg(QLatin1String(farmDiagnostics().categoryName()))};

    void addTo(QCommandLineParser &parser) const
    {
        parser.setApplicationDescription(
            QStringLiteral("A render farm for a local network: every machine runs this program, one as\n"
                           "the server, the others as workers that render its Blender scenes frame by frame.\n"
                           "Frames, the server log and the received scenes are written beside the program\n"
                           "when its folder may be written, else in the user's data folder\n"
                           "(~/.local/share/brenvik-renderfarm); the consoles name it at start."));
        parser.addOptions({help, version, mode, headless, gpu, blender, coldBlender, resume, verbose});
        parser.addPositionalArgument(QStringLiteral("scene.blend"),
                                     QStringLiteral("Start in Server mode with this scene, taken as if dropped on "
                                                    "the window; of several files, the first."),
                                     QStringLiteral("[scene.blend]"));
    }
};

bool readMode(const QString &text, StartOptions::Mode &mode)
{
    if (text == QLatin1String("server"))
        mode = StartOptions::Mode::Server;
    else if (text == QLatin1String("client"))
        mode = StartOptions::Mode::Client;
    else if (text == QLatin1String("auto"))
        mode = StartOptions::Mode::AutoSelect;
    else
        return false;
    return true;
}

// A path names a file; a bare name is looked up like a command.
bool runnable(const QString &blender)
{
    if (!blender.contains(QLatin1Char('/')))
        return !QStandardPaths::findExecutable(blender).isEmpty();
    const QFileInfo file(blender);
    return file.isFile() && file.isExecutable();
}

template <typename Control>
Control *control(Dialog &dialog, const char *name)
{
    return dialog.findChild<Control *>(QString::fromLatin1(name));
}
} // namespace

QStringList CommandLine::arguments(int argc, char *argv[])
{
    QStringList list;
    for (int i = 0; i < argc; ++i)
        list << QString::fromLocal8Bit(argv[i]);
    return list;
}

CommandLine::Parsed CommandLine::parse(const QStringList &arguments)
{
    const Options options;
    QCommandLineParser parser;
    options.addTo(parser);
    Parsed parsed;
    if (!parser.parse(arguments)) {
        parsed.outcome = Outcome::Fail;
        parsed.error = parser.errorText();
        return parsed;
    }
    if (parser.isSet(options.help)) {
        parsed.outcome = Outcome::ShowHelp;
        return parsed;
    }
    if (parser.isSet(options.version)) {
        parsed.outcome = Outcome::ShowVersion;
        return parsed;
    }
    parsed.outcome = Outcome::Fail;
    if (!readMode(parser.value(options.mode), parsed.options.mode)) {
        parsed.error = QStringLiteral("Unknown mode '%1': choose server, client or auto.")
                           .arg(parser.value(options.mode));
        return parsed;
    }
    // A file manager passes every file chosen; a drop of several takes the first.
    if (!parser.positionalArguments().isEmpty()) {
        const QString scene = parser.positionalArguments().constFirst();
        if (!scene.endsWith(QLatin1String(".blend"))) {
            parsed.error = QStringLiteral("Unexpected argument '%1'.").arg(scene);
            return parsed;
        }
        if (!QFileInfo(scene).isFile()) {
            parsed.error = QStringLiteral("No scene file at '%1'.").arg(scene);
            return parsed;
        }
        if (parser.isSet(options.headless)) {
            parsed.error = QStringLiteral("A scene opens in the window: a headless server takes no new job.");
            return parsed;
        }
        if (parser.isSet(options.mode) && parsed.options.mode != StartOptions::Mode::Server) {
            parsed.error = QStringLiteral("A scene opens in Server mode, not with --mode %1.")
                               .arg(parser.value(options.mode));
            return parsed;
        }
        parsed.options.mode = StartOptions::Mode::Server;
        parsed.options.scenePath = QFileInfo(scene).absoluteFilePath();
    }
    parsed.options.headless = parser.isSet(options.headless);
    parsed.options.gpu = parser.isSet(options.gpu);
    parsed.options.blenderPath = parser.value(options.blender);
    parsed.options.coldBlender = parser.isSet(options.coldBlender);
    parsed.options.verbose = parser.isSet(options.verbose);
    parsed.options.resume = parser.isSet(options.resume);
    if (parser.isSet(options.blender) && !runnable(parsed.options.blenderPath)) {
        parsed.error = QStringLiteral("No Blender to run at '%1'.").arg(parsed.options.blenderPath);
        return parsed;
    }
    parsed.outcome = Outcome::Start;
    return parsed;
}

QString CommandLine::helpText()
{
    const Options options;
    QCommandLineParser parser;
    options.addTo(parser);
    // The usage line names the program as users start it, not the path the
    // launcher ran.
    QString text = parser.helpText();
    const int usageEnd = text.indexOf(QLatin1Char('\n'));
    return QStringLiteral("Usage: ") + QString::fromLatin1(programName) + QStringLiteral(" [options] [scene.blend]")
           + text.mid(usageEnd);
}

QString CommandLine::versionText()
{
    return QString::fromLatin1(programName) + QLatin1Char(' ') + QStringLiteral(FARM_VERSION) + QLatin1Char('\n');
}

QString CommandLine::programTitle()
{
    return QStringLiteral("Brenvik Renderfarm (TALVE) %1 ALPHA").arg(QStringLiteral(FARM_VERSION));
}

int CommandLine::report(const Parsed &parsed)
{
    switch (parsed.outcome) {
    case Outcome::ShowHelp:
        QTextStream(stdout) << helpText();
        return 0;
    case Outcome::ShowVersion:
        QTextStream(stdout) << versionText();
        return 0;
    case Outcome::Fail:
        QTextStream(stderr) << programName << ": " << parsed.error << "\nTry '" << programName
                            << " --help' for the options.\n";
        return usageErrorExitCode;
    case Outcome::Start:
        break;
    }
    return 0;
}

void CommandLine::applyDiagnostics(const StartOptions &options)
{
    if (options.verbose)
        showFarmDiagnostics();
}

void CommandLine::apply(const StartOptions &options, Dialog &dialog)
{
    const QString dataDirectory = AppPaths::dataDirectory();
    control<QPlainTextEdit>(dialog, "txtConsole")
        ->appendPlainText(QStringLiteral("Frames, thumbnail and server log are written to: ") + dataDirectory);
    control<QTextEdit>(dialog, "txtConsoleClient")
        ->append(QStringLiteral("Received scenes and Blender's images are kept in: ") + dataDirectory);

    // The worker's settings come before its start, so that it never answers
    // a server as the kind of worker it is not meant to be.
    if (options.gpu)
        control<QRadioButton>(dialog, "rbGpuRender")->setChecked(true);
    if (!options.blenderPath.isEmpty()) {
        control<QLineEdit>(dialog, "txtBlenderPath")->setText(options.blenderPath);
        control<QRadioButton>(dialog, "rbPortable")->setChecked(true);
    }
    if (options.coldBlender)
        control<QCheckBox>(dialog, "cb_warmBlender")->setChecked(false);
    switch (options.mode) {
    case StartOptions::Mode::Server:
        control<QRadioButton>(dialog, "rb_Server")->setChecked(true);
        if (options.resume)
            dialog.server().resume();
        if (!options.scenePath.isEmpty())
            dialog.openScene(options.scenePath);
        break;
    case StartOptions::Mode::Client:
        control<QRadioButton>(dialog, "rb_Client")->setChecked(true);
        break;
    case StartOptions::Mode::AutoSelect:
        break;
    }
    dialog.show();
}
