/*
 * Gathers the engine's console signal into a list from construction to destruction; lines said
 * earlier are missing.
 */
#ifndef CONSOLELINES_H
#define CONSOLELINES_H

#include <QObject>
#include <QString>
#include <QStringList>

#include "server/serverengine.h"

// Every line the engine has said on its console, as a window would show it.
class ConsoleLines
{
public:
    explicit ConsoleLines(ServerEngine &engine)
    {
        // With no context object, the lambda runs directly in the emitting thread.
        connection = QObject::connect(&engine, &ServerEngine::consoleLine,
                                      [this](const QString &line) { lines << line; });
    }
    // The lambda holds this, so an engine that outlives the object would otherwise append to a
    // destroyed list.
    ~ConsoleLines() { QObject::disconnect(connection); }
    // A copy's destructor would cut the original's connection.
    ConsoleLines(const ConsoleLines &) = delete;
    ConsoleLines &operator=(const ConsoleLines &) = delete;

    const QStringList &all() const { return lines; }
    QString last() const { return lines.isEmpty() ? QString() : lines.last(); }
    QString text() const { return lines.join(QLatin1Char('\n')); }
    // Matches whole lines: "job" does not count "job done".
    int count(const QString &line) const { return lines.count(line); }

private:
    QStringList lines;
    QMetaObject::Connection connection;
};

#endif // CONSOLELINES_H
