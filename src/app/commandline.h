#ifndef COMMANDLINE_H
#define COMMANDLINE_H

#include <QString>
#include <QStringList>

#include "web/controlrequest.h"

class Dialog;

// How the program was asked to start.
struct StartOptions
{
    enum class Mode { AutoSelect, Server, Client };

    Mode mode = Mode::AutoSelect;
    // No window and no display: the engines alone, their consoles on
    // standard output.
    bool headless = false;
    // As a worker, render on the graphics card.
    bool gpu = false;
    // As a worker, run this Blender instead of the installed one.
    QString blenderPath;
    // Write the diagnostic lines to standard error.
    bool verbose = false;
    // As a server, resume the last run's unfinished jobs without asking.
    bool resume = false;
    // A scene file to take as if it were dropped on the window, in Server
    // mode; an absolute path.
    QString scenePath;
    // --server HOST[:PORT]: the farm's server; port 0 when none was given,
    // each use has its own default.
    QString serverHost;
    quint16 serverPort = 0;

    // Instead of a start, one request to a running server.
    enum class Request { None, Submit, Jobs, Cancel, RetryFailed };
    Request request = Request::None;
    // What --submit, --cancel and --retry-failed send; --submit's scene file.
    ControlRequest control;
    QString submitScene;
};

// The program's options: --help, --version, --mode, --headless, --gpu,
// --blender, --resume and --verbose, and a scene file to open; --submit with
// its settings, --jobs, --cancel and --retry-failed, sent to --server.
class CommandLine
{
public:
    enum class Outcome { Start, ShowHelp, ShowVersion, Fail };

    struct Parsed
    {
        Outcome outcome = Outcome::Start;
        StartOptions options;
        // What went wrong, for Fail.
        QString error;
    };

    static QStringList arguments(int argc, char *argv[]);
    // `arguments` starts with the program's name.
    static Parsed parse(const QStringList &arguments);
    static QString helpText();
    static QString versionText();
    // The window's title, which the mode's name goes before.
    static QString programTitle();
    // Prints the help, the version or the error; returns the exit code.
    static int report(const Parsed &parsed);

    // Turns the diagnostic lines on for --verbose: before the window is built,
    // so that the lines of its start show too.
    static void applyDiagnostics(const StartOptions &options);
    // Sets the window's controls as a user would click them, names the data
    // folder on both consoles and shows the window. A headless run has no
    // window: HeadlessNode applies the options there.
    static void apply(const StartOptions &options, Dialog &dialog);
};

#endif // COMMANDLINE_H
