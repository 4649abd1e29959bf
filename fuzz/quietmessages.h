#ifndef QUIETMESSAGES_H
#define QUIETMESSAGES_H

#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>

// Hostile input makes the code under test and Qt's decoders report every
// refusal (a debug line for each datagram, a libpng warning for each broken
// picture): millions of lines that would only slow a run down. Critical
// messages are still shown, and a fatal one still ends the program.
inline void quietMessages(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtDebugMsg || type == QtInfoMsg || type == QtWarningMsg)
        return;
    std::fprintf(stderr, "%s\n", qPrintable(message));
    if (type == QtFatalMsg)
        std::abort();
}

inline void installQuietMessages()
{
    qInstallMessageHandler(quietMessages);
}

#endif // QUIETMESSAGES_H
