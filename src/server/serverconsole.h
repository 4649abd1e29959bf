#ifndef SERVERCONSOLE_H
#define SERVERCONSOLE_H

#include <QObject>
#include <QString>

// The server's voice: lines for its console, and the server log file that
// keeps a record of what went out, what was stored and what went wrong. Some
// lines are for one of the two only.
class ServerConsole : public QObject
{
    Q_OBJECT

public:
    explicit ServerConsole(const QString &logPath, QObject *parent = nullptr);

    void say(const QString &text);
    void log(const QString &text);
    void sayAndLog(const QString &text);
    QString logPath() const;

signals:
    void line(const QString &text);

private:
    QString path;
};

#endif // SERVERCONSOLE_H
