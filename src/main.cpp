#include <QApplication>
#include <QFile>

#include <cstdio>
#include <memory>

#include "app/commandline.h"
#include "app/dialog.h"
#include "app/headlessconsole.h"
#include "app/stopsignals.h"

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
    if (parsed.options.headless && !qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    QApplication application(argc, argv);
    StopSignals stopSignals;
    QFile standardOutput;
    int exitCode = 0;
    {
        Dialog dialog;
        dialog.setWindowFlags(Qt::WindowCloseButtonHint);
        std::unique_ptr<HeadlessConsole> console;
        if (parsed.options.headless && standardOutput.open(stdout, QIODevice::WriteOnly))
            console = std::make_unique<HeadlessConsole>(dialog, standardOutput);
        CommandLine::apply(parsed.options, dialog);
        exitCode = application.exec();
    }
    return exitCode;
}
