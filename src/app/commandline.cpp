/*
 * Turns the program's arguments into a checked set of start options and then puts these on the
 * main window. arguments() decodes argv, and parse() checks the result into a Parsed, whose
 * outcome says whether to start, to print something or to fail. report() prints what the outcome
 * asks for and gives the exit code; for a start, applyDiagnostics() and apply() carry the options
 * out. The option definitions are built by one struct for both parse() and helpText(), so the help
 * lists what the parser accepts. Contradictions between options are settled in parse(), and
 * apply() relies on that.
 */
#include "app/commandline.h"

#include <QCheckBox>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QRegularExpression>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QStandardPaths>
#include <QTextStream>

#include <cstdio>

#include "app/dialog.h"
#include "common/apppaths.h"
#include "common/diagnostics.h"
#include "common/farmports.h"

namespace {
// Exit code for a command line the program does not understand (as getopt
// programs use).
const int usageErrorExitCode = 2;

// Stands in the usage line, the version line and the error messages in place of argv[0], which may
// be a launcher's path.
const char programName[] = "brenvik-renderfarm";

// Holds the definitions only; what the user gave is in the parser, which is asked with these same
// objects. An option without a default value yields an empty string from value() when it is
// absent.
struct Options
{
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help and quit.")};
    QCommandLineOption version{{QStringLiteral("v"), QStringLiteral("version")},
                               QStringLiteral("Show the version and quit.")};
    // The default makes value() return a valid mode when the option is absent. Whether the user
    // asked for a mode is a separate question that only isSet() answers, and parse() needs both.
    QCommandLineOption mode{QStringLiteral("mode"),
                            QStringLiteral("Start in <mode>: server, client or auto (Auto Select, the default)."),
                            QStringLiteral("mode"), QStringLiteral("auto")};
    QCommandLineOption headless{QStringLiteral("headless"),
                                QStringLiteral("Run without a window or a display; both consoles go to standard "
                                               "output, each line with its time stamp.")};
    QCommandLineOption gpu{QStringLiteral("gpu"),
                           QStringLiteral("As a worker, render on the graphics card instead of the processor; with "
                                          "--submit, have the job rendered on graphics cards.")};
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
    // The two placeholders are filled in order: the first arg() replaces %1, the second %2. The
    // option has two meanings, the server of a worker or the address of a request, and parse()
    // tells them apart by whether a request was given.
    QCommandLineOption server{QStringLiteral("server"),
                              QStringLiteral("As a worker, take <host[:port]> as the server from the start, without "
                                             "Auto Select, even beyond a router (port: the server's answer port, "
                                             "default %1). With --submit, --jobs, --cancel or --retry-failed, the "
                                             "server to send them to (default: this machine, port %2).")
                                  .arg(FarmPorts::serverUdp)
                                  .arg(FarmPorts::statusPage),
                              QStringLiteral("host[:port]")};
    QCommandLineOption farmKey{QStringLiteral("farm-key"),
                               QStringLiteral("Prove the farm key in <file> on every datagram, connection and "
                                              "request to a server, and take nothing from hosts that do not. The "
                                              "file must be readable by its owner only."),
                               QStringLiteral("file")};
    QCommandLineOption verbose{QStringLiteral("verbose"),
                               QStringLiteral("Write the diagnostic lines (logging category %1) to standard error.")
                                   .arg(QLatin1String(farmDiagnostics().categoryName()))};

    QCommandLineOption submit{QStringLiteral("submit"),
                              QStringLiteral("Send the scene at <scene.blend> to the running server as a new job and "
                                             "print its identifier."),
                              QStringLiteral("scene.blend")};
    QCommandLineOption frames{QStringLiteral("frames"),
                              QStringLiteral("With --submit: the frames to render, e.g. 1-24."),
                              QStringLiteral("start-end")};
    // Thanks to the default, readRequest() can read the priority without asking whether it was
    // given.
    QCommandLineOption priority{QStringLiteral("priority"),
                                QStringLiteral("With --submit: high (the default) or low."),
                                QStringLiteral("priority"), QStringLiteral("high")};
    QCommandLineOption stereo{QStringLiteral("stereo"),
                              QStringLiteral("With --submit: the scene is a stereo 3D scene.")};
    QCommandLineOption video{QStringLiteral("video"),
                             QStringLiteral("With --submit: make a video of the frames with ffmpeg at the end.")};
    QCommandLineOption jobs{QStringLiteral("jobs"), QStringLiteral("Print the server's jobs and their progress.")};
    QCommandLineOption cancel{QStringLiteral("cancel"), QStringLiteral("Cancel the job <job> on the server."),
                              QStringLiteral("job")};
    QCommandLineOption retryFailed{QStringLiteral("retry-failed"),
                                   QStringLiteral("Send the failed frames of the job <job> again."),
                                   QStringLiteral("job")};

    void addTo(QCommandLineParser &parser) const
    {
        parser.setApplicationDescription(
            QStringLiteral("A render farm for a local network: every machine runs this program, one as\n"
                           "the server, the others as workers that render its Blender scenes frame by frame.\n"
                           "Frames, the server log and the received scenes are written beside the program\n"
                           "when its folder may be written, else in the user's data folder\n"
                           "(~/.local/share/brenvik-renderfarm); the consoles name it at start."));
        // The order here is the order in the help. An option left out of this list is unknown to
        // the parser: giving it would be an error, and isSet() would be false for it.
        parser.addOptions({help, version, mode, headless, gpu, blender, coldBlender, resume, verbose, submit, frames,
                           priority, stereo, video, jobs, cancel, retryFailed, server, farmKey});
        // This only describes the argument for the help: the parser does not limit the number or
        // kind of positional arguments, so parse() checks them itself.
        parser.addPositionalArgument(QStringLiteral("scene.blend"),
                                     QStringLiteral("Start in Server mode with this scene, taken as if dropped on "
                                                    "the window; of several files, the first."),
                                     QStringLiteral("[scene.blend]"));
    }
};

// Matches exactly, in lower case: "Server" is refused. On false, mode keeps its value.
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
    // So "blender" is searched for in PATH, while "./blender" is taken from the current folder.
    // The test for a regular file matters because a folder usually has the execute permission too.
    if (!blender.contains(QLatin1Char('/')))
        return !QStandardPaths::findExecutable(blender).isEmpty();
    const QFileInfo file(blender);
    return file.isFile() && file.isExecutable();
}

// HOST, HOST:PORT, [IPv6] or [IPv6]:PORT; a bare IPv6 address has no port.
bool readFrames(const QString &text, int &start, int &end)
{
    // Nine digits at most keep both numbers within an int: 999999999 is below 2147483647, so
    // toInt() cannot overflow. "1-24" gives 1 and 24; "24", "1-" and "-1-24" do not match, and
    // start and end are then left alone.
    static const QRegularExpression range(QStringLiteral("^(\\d{1,9})-(\\d{1,9})$"));
    const QRegularExpressionMatch match = range.match(text);
    if (!match.hasMatch())
        return false;
    start = match.captured(1).toInt();
    end = match.captured(2).toInt();
    return true;
}

// The options of a request to a running server; false with `error`.
bool readRequest(const QCommandLineParser &parser, const Options &options, StartOptions &start, QString &error)
{
    // Pairs each request option with its request. The pointers refer to the caller's Options,
    // which outlives this list.
    const QList<std::pair<const QCommandLineOption *, StartOptions::Request>> requests{
        {&options.submit, StartOptions::Request::Submit},
        {&options.jobs, StartOptions::Request::Jobs},
        {&options.cancel, StartOptions::Request::Cancel},
        {&options.retryFailed, StartOptions::Request::RetryFailed}};
    for (const auto &request : requests) {
        if (!parser.isSet(*request.first))
            continue;
        // A request already noted means that this is a second one: with --jobs and --cancel, the
        // first pass notes Jobs and the pass for Cancel stops here, whatever their order on the
        // command line.
        if (start.request != StartOptions::Request::None) {
            error = QStringLiteral("Give one of --submit, --jobs, --cancel and --retry-failed.");
            return false;
        }
        start.request = request.second;
    }
    // Runs after the loop above, when the request is settled. It asks isSet() and not the value,
    // as the priority has a value even when absent. --gpu is not in the list because it also has a
    // meaning for a worker.
    for (const QCommandLineOption *option : {&options.frames, &options.priority, &options.stereo, &options.video}) {
        if (parser.isSet(*option) && start.request != StartOptions::Request::Submit) {
            error = QStringLiteral("--%1 goes with --submit.").arg(option->names().constFirst());
            return false;
        }
    }
    ControlRequest &control = start.control;
    // None and Jobs need nothing from control and leave it as it was, so a caller has to look at
    // the request before it reads the action. Only Submit goes on below the switch.
    switch (start.request) {
    case StartOptions::Request::None:
    case StartOptions::Request::Jobs:
        return true;
    case StartOptions::Request::Cancel:
    case StartOptions::Request::RetryFailed:
        control.action = start.request == StartOptions::Request::Cancel ? ControlRequest::Action::Cancel
                                                                         : ControlRequest::Action::RetryFailed;
        control.jobID = parser.value(start.request == StartOptions::Request::Cancel ? options.cancel
                                                                                     : options.retryFailed);
        return true;
    case StartOptions::Request::Submit:
        break;
    }
    // From here on for Submit alone. isFile() is false for a missing path and for a folder, so
    // both get the same message.
    const QFileInfo scene(parser.value(options.submit));
    if (!scene.isFile()) {
        error = QStringLiteral("No scene file at '%1'.").arg(parser.value(options.submit));
        return false;
    }
    // The absolute path serves to read the file even if the current folder changes later; control
    // gets the bare name, "shot.blend" for "scenes/shot.blend".
    start.submitScene = scene.absoluteFilePath();
    control.action = ControlRequest::Action::Submit;
    control.sceneName = scene.fileName();
    // Asked before the value is read, so that missing frames and malformed ones get different
    // messages.
    if (!parser.isSet(options.frames)) {
        error = QStringLiteral("--submit needs the frames to render: --frames START-END.");
        return false;
    }
    // A reference, so the values go straight into start.control. After a failure some may already
    // be set, which does no harm as long as the caller drops the options on false.
    JobModel::Settings &settings = control.settings;
    if (!readFrames(parser.value(options.frames), settings.startFrame, settings.endFrame)) {
        error = QStringLiteral("Frames '%1' are not START-END, such as 1-24.").arg(parser.value(options.frames));
        return false;
    }
    // A negative number stands for a word that is no priority.
    settings.priority = ControlRequest::priorityOf(parser.value(options.priority));
    if (settings.priority < 0) {
        error = QStringLiteral("Unknown priority '%1': choose high or low.").arg(parser.value(options.priority));
        return false;
    }
    // The job renders on the processor unless --gpu is given, the reverse of the option's sense.
    settings.cpu = !parser.isSet(options.gpu);
    settings.stereo3D = parser.isSet(options.stereo);
    settings.video = parser.isSet(options.video);
    return true;
}

// Finds a widget of the window by object name and type. The name is only compared at run time, and
// apply() uses the pointer without a test: a widget renamed or given another type in the window
// has to be changed here as well.
template <typename Control>
Control *control(Dialog &dialog, const char *name)
{
    return dialog.findChild<Control *>(QString::fromLatin1(name));
}
} // namespace

// Keeps the program's name as the first entry, since QCommandLineParser::parse() skips that one;
// without it the first real argument would be lost.
QStringList CommandLine::arguments(int argc, char *argv[])
{
    QStringList list;
    for (int i = 0; i < argc; ++i)
        list << QString::fromLocal8Bit(argv[i]);
    return list;
}

// Stops at the first problem found, so the order of the checks decides which message the user
// sees. Apart from reading the key file and looking at paths, it has no effect outside its result.
CommandLine::Parsed CommandLine::parse(const QStringList &arguments)
{
    const Options options;
    QCommandLineParser parser;
    options.addTo(parser);
    Parsed parsed;
    // parse() reports an unknown option or a missing value to the caller, where process() would
    // print and exit by itself.
    if (!parser.parse(arguments)) {
        parsed.outcome = Outcome::Fail;
        parsed.error = parser.errorText();
        return parsed;
    }
    // Before the checks of values, so that --help works beside a wrong one: "--help --mode x"
    // shows the help. Help also wins over --version.
    if (parser.isSet(options.help)) {
        parsed.outcome = Outcome::ShowHelp;
        return parsed;
    }
    if (parser.isSet(options.version)) {
        parsed.outcome = Outcome::ShowVersion;
        return parsed;
    }
    // Set ahead for the early returns below, which then only have to fill in the error. The
    // outcome becomes Start at the very end, once the last check has passed.
    parsed.outcome = Outcome::Fail;
    // Also runs without --server, on an empty text, which has to pass as no address. The next
    // check then catches an option that was given but empty, such as "--server=".
    if (!ServerAddress::parse(parser.value(options.server), parsed.options.server, parsed.error))
        return parsed;
    if (parser.isSet(options.server) && !parsed.options.server.isSet()) {
        parsed.error = QStringLiteral("--server names no server.");
        return parsed;
    }
    // Comes before the checks of scene and server below, since both depend on whether there is a
    // request.
    if (!readRequest(parser, options, parsed.options, parsed.error))
        return parsed;
    // A scene to submit is the value of --submit, not a positional argument, so "--jobs
    // shot.blend" is refused here.
    if (parsed.options.request != StartOptions::Request::None && !parser.positionalArguments().isEmpty()) {
        parsed.error = QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().constFirst());
        return parsed;
    }
    if (!readMode(parser.value(options.mode), parsed.options.mode)) {
        parsed.error = QStringLiteral("Unknown mode '%1': choose server, client or auto.")
                           .arg(parser.value(options.mode));
        return parsed;
    }
    // A file manager passes every file chosen; a drop of several takes the first.
    if (!parser.positionalArguments().isEmpty()) {
        // The others are neither used nor checked. The suffix test is case-sensitive: "shot.BLEND"
        // is refused.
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
        // isSet() is needed here: without --mode the value is "auto", and a plain "shot.blend"
        // would be refused. As it is, that starts in Server mode, and only a mode the user typed
        // can conflict.
        if (parser.isSet(options.mode) && parsed.options.mode != StartOptions::Mode::Server) {
            parsed.error = QStringLiteral("A scene opens in Server mode, not with --mode %1.")
                               .arg(parser.value(options.mode));
            return parsed;
        }
        parsed.options.mode = StartOptions::Mode::Server;
        // Absolute, so that the path holds even if the current folder changes before the window
        // opens the scene.
        parsed.options.scenePath = QFileInfo(scene).absoluteFilePath();
    }
    parsed.options.headless = parser.isSet(options.headless);
    parsed.options.gpu = parser.isSet(options.gpu);
    // Empty without the option, which apply() reads as keeping the window's own choice of Blender.
    // Hence the check below asks isSet(): an empty path that was given is an error.
    parsed.options.blenderPath = parser.value(options.blender);
    parsed.options.coldBlender = parser.isSet(options.coldBlender);
    parsed.options.verbose = parser.isSet(options.verbose);
    parsed.options.resume = parser.isSet(options.resume);
    if (parser.isSet(options.blender) && !runnable(parsed.options.blenderPath)) {
        parsed.error = QStringLiteral("No Blender to run at '%1'.").arg(parsed.options.blenderPath);
        return parsed;
    }
    // Beside a request, --server is only the address to send it to and the mode stays as it is.
    // Otherwise it makes this a worker: "--server farm" alone starts in Client mode, while
    // "--server farm --mode auto" is refused. The scene must have been read by now, as its path is
    // what shows the conflict with Server mode.
    if (parser.isSet(options.server) && parsed.options.request == StartOptions::Request::None) {
        if (!parsed.options.scenePath.isEmpty()
            || (parser.isSet(options.mode) && parsed.options.mode != StartOptions::Mode::Client)) {
            parsed.error =
                QStringLiteral("--server names the server of a worker: not with Server mode or Auto Select.");
            return parsed;
        }
        parsed.options.mode = StartOptions::Mode::Client;
    }
    // The last check, so the key file is not opened for a command line that fails anyway. The path
    // is kept beside the key because apply() hands both to the window.
    if (parser.isSet(options.farmKey)) {
        parsed.options.farmKeyPath = QFileInfo(parser.value(options.farmKey)).absoluteFilePath();
        if (!FarmKey::load(parsed.options.farmKeyPath, parsed.options.farmKey, parsed.error))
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
    // Qt's first line is its own usage line with the path that was run. The text is kept from its
    // line break on, so the new first line needs none of its own.
    const int usageEnd = text.indexOf(QLatin1Char('\n'));
    return QStringLiteral("Usage: ") + QString::fromLatin1(programName) + QStringLiteral(" [options] [scene.blend]")
           + text.mid(usageEnd);
}

// FARM_VERSION has to be a macro that expands to a string literal, or QStringLiteral does not
// compile.
QString CommandLine::versionText()
{
    return QString::fromLatin1(programName) + QLatin1Char(' ') + QStringLiteral(FARM_VERSION) + QLatin1Char('\n');
}

QString CommandLine::programTitle()
{
    return QStringLiteral("Brenvik Renderfarm (TALVE) %1 ALPHA").arg(QStringLiteral(FARM_VERSION));
}

// What the user asked for goes to standard output, where it can be piped, and errors go to
// standard error. Start prints nothing and returns 0 like the help does, so the exit code alone
// does not tell whether to go on: the caller has to look at the outcome.
int CommandLine::report(const Parsed &parsed)
{
    switch (parsed.outcome) {
    case Outcome::ShowHelp:
        // The temporary stream writes out its buffer when it is destroyed at the end of this
        // statement, so the text is out before the return.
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

// Separate from apply() because it needs no window, so it can also serve a start without one.
void CommandLine::applyDiagnostics(const StartOptions &options)
{
    if (options.verbose)
        showFarmDiagnostics();
}

// Expects options from a Parsed whose outcome is Start. It does not look at headless, request or
// verbose: these are for the caller to deal with.
void CommandLine::apply(const StartOptions &options, Dialog &dialog)
{
    const QString dataDirectory = AppPaths::dataDirectory();
    control<QPlainTextEdit>(dialog, "txtConsole")
        ->appendPlainText(QStringLiteral("Frames, thumbnail and server log are written to: ") + dataDirectory);
    dialog.sayOnWorkerConsole(QStringLiteral("Received scenes and Blender's images are kept in: ") + dataDirectory);

    // The worker's settings come before its start, so that it never answers
    // a server as the kind of worker it is not meant to be.
    if (options.farmKey.isSet())
        dialog.useFarmKey(options.farmKeyPath, options.farmKey);
    if (options.server.isSet())
        dialog.nameServer(options.server);
    // setChecked() emits toggled() but not clicked(), and toggled() only on a change: what the
    // window has to do after a choice made here must hang on toggled().
    if (options.gpu)
        control<QRadioButton>(dialog, "rbGpuRender")->setChecked(true);
    // The path goes in before the button is checked, so that a reaction to the button already
    // finds it.
    if (!options.blenderPath.isEmpty()) {
        control<QLineEdit>(dialog, "txtBlenderPath")->setText(options.blenderPath);
        control<QRadioButton>(dialog, "rbPortable")->setChecked(true);
    }
    // The box means the opposite of the option: checked keeps Blender loaded.
    if (options.coldBlender)
        control<QCheckBox>(dialog, "cb_warmBlender")->setChecked(false);
    switch (options.mode) {
    case StartOptions::Mode::Server:
        // The mode is chosen first, since resuming jobs and opening a scene are the work of a
        // server. Unfinished jobs are resumed before the new scene is opened. In the other two
        // modes resume has no effect here.
        control<QRadioButton>(dialog, "rb_Server")->setChecked(true);
        if (options.resume)
            dialog.server().resume();
        if (!options.scenePath.isEmpty())
            dialog.openScene(options.scenePath);
        break;
    case StartOptions::Mode::Client:
        control<QRadioButton>(dialog, "rb_Client")->setChecked(true);
        break;
    // No button is touched, so the window stays in the mode it was made with.
    case StartOptions::Mode::AutoSelect:
        break;
    }
    dialog.show();
}
