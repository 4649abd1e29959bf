/*
 * Chooses from the parsed command line how the process runs: a report that ends it, a single
 * request, a node without a window, or the dialog. Parsing comes before an application object
 * exists, because its outcome decides which kind to build. Each path then creates exactly one, and
 * its result becomes the exit code.
 */
#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

#include <cstdio>

#include "app/commandline.h"
#include "app/dialog.h"
#include "app/farmcommand.h"
#include "app/headlessnode.h"
#include "app/stopsignals.h"

namespace {
// No window, no display, no widget: the engines and their consoles on
// standard output.
int runHeadless(int argc, char *argv[], const StartOptions &options)
{
    QCoreApplication application(argc, argv);
    CommandLine::applyDiagnostics(options);
    StopSignals stopSignals;
    QFile standardOutput;
    if (!standardOutput.open(stdout, QIODevice::WriteOnly))
        return 1;
    // Declared after the file it is given, so it is destroyed first and the file outlives it.
    HeadlessNode node(options, standardOutput);
    return application.exec();
}

int runWindow(int argc, char *argv[], const StartOptions &options)
{
    QApplication application(argc, argv);
    CommandLine::applyDiagnostics(options);
    StopSignals stopSignals;
    Dialog dialog;
    dialog.setWindowFlags(Qt::WindowCloseButtonHint);
    CommandLine::apply(options, dialog);
    return application.exec();
}
} // namespace

int main(int argc, char *argv[])
{
    // Also names the user's data folder.
    QCoreApplication::setApplicationName(QStringLiteral("brenvik-renderfarm"));
    QCoreApplication::setApplicationVersion(QStringLiteral(FARM_VERSION));

    const CommandLine::Parsed parsed = CommandLine::parse(CommandLine::arguments(argc, argv));
    if (parsed.outcome != CommandLine::Outcome::Start) {
        QCoreApplication application(argc, argv);
        return CommandLine::report(parsed);
    }
    // A request is carried out on the standard streams and returns its own exit code, so a core
    // application is enough and no display is needed.
    if (parsed.options.request != StartOptions::Request::None) {
        QCoreApplication application(argc, argv);
        QTextStream out(stdout);
        QTextStream err(stderr);
        return FarmCommand::run(parsed.options, out, err);
    }
    return parsed.options.headless ? runHeadless(argc, argv, parsed.options) : runWindow(argc, argv, parsed.options);
}
