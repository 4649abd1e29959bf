#include "server/serverconsole.h"

#include <QFile>
#include <QTextStream>

ServerConsole::ServerConsole(const QString &logPath, QObject *parent)
    : QObject(parent)
    , path(logPath)
{
}

void ServerConsole::say(const QString &text)
{
    emit line(text);
}

// Opened for each line, so that a log moved or deleted while the server runs
// starts again at once.
void ServerConsole::log(const QString &text)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite | QIODevice::Append | QIODevice::Text))
        return;
    QTextStream stream(&file);
    stream << text << '\n';
}

void ServerConsole::sayAndLog(const QString &text)
{
    say(text);
    log(text);
}

QString ServerConsole::logPath() const
{
    return path;
}
