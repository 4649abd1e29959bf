#ifndef FARMCOMMAND_H
#define FARMCOMMAND_H

#include <QTextStream>

#include "app/commandline.h"

// One request of the command line to a running server (--submit, --jobs,
// --cancel, --retry-failed): what it printed goes to `out`, why it failed to
// `err`. Exit code 0 once the server has done what was asked.
class FarmCommand
{
public:
    static int run(const StartOptions &options, QTextStream &out, QTextStream &err);
    // The jobs of the status snapshot (/status.json), one line each.
    static QString jobLines(const QByteArray &statusJson);
};

#endif // FARMCOMMAND_H
