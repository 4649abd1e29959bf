#include "app/headlessconsole.h"

#include <QDateTime>
#include <QFileDevice>
#include <QIODevice>
#include <QRegularExpression>

#include <sys/stat.h>

namespace {
// The formatted lines are the worker's own: spans and line breaks around
// escaped text. Their text is what remains without the tags.
QString plainTextOf(const QString &html)
{
    static const QRegularExpression lineBreak(QStringLiteral("<br\\s*/?>"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression tag(QStringLiteral("<[^>]*>"));
    QString text = html;
    text.replace(lineBreak, QStringLiteral("\n"));
    text.remove(tag);
    text.replace(QStringLiteral("&lt;"), QStringLiteral("<"));
    text.replace(QStringLiteral("&gt;"), QStringLiteral(">"));
    text.replace(QStringLiteral("&quot;"), QStringLiteral("\""));
    text.replace(QStringLiteral("&#39;"), QStringLiteral("'"));
    text.replace(QStringLiteral("&nbsp;"), QStringLiteral(" "));
    text.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    return text;
}

// systemd names the stream it connected to a service's standard output as
// "device:inode" in JOURNAL_STREAM; a child of the service that writes
// elsewhere inherits the name, so it counts only for that very stream.
bool isJournalStream(QIODevice &output)
{
    const QByteArray journalStream = qgetenv("JOURNAL_STREAM");
    auto *file = qobject_cast<QFileDevice *>(&output);
    if (journalStream.isEmpty() || !file || file->handle() < 0)
        return false;
    struct stat status;
    if (::fstat(file->handle(), &status) != 0)
        return false;
    return journalStream
           == QByteArray::number(static_cast<quint64>(status.st_dev)) + ':'
                  + QByteArray::number(static_cast<quint64>(status.st_ino));
}

// What changes from one call or answer to the next is left out of the key
// of a repeat: the port a caller sent from, which may be another each time,
// and the times of the server's list of free workers, which it prints at
// each call.
QString repeatKey(const QString &source, const QString &line)
{
    static const QRegularExpression senderPort(QStringLiteral("( from \\S+):\\d+( \\(UDP\\))$"));
    static const QRegularExpression listedTimes(QStringLiteral("^(\\d+\\. [CG]PU Times: last=)\\d+(, start=)\\d+$"));
    QString key = line;
    key.replace(senderPort, QStringLiteral("\\1\\2"));
    key.replace(listedTimes, QStringLiteral("\\1\\2"));
    return source + QLatin1Char('|') + key;
}
} // namespace

HeadlessConsole::HeadlessConsole(QIODevice &output, QObject *parent)
    : QObject(parent)
    , output(output)
    , ownStamps(!isJournalStream(output))
{
    repeatTimer.setInterval(repeatWindowMs);
    connect(&repeatTimer, &QTimer::timeout, this, &HeadlessConsole::flushRepeats);
}

HeadlessConsole::~HeadlessConsole()
{
    flushRepeats();
}

void HeadlessConsole::printServer(const QString &text)
{
    print(QStringLiteral("server"), text, true);
}

void HeadlessConsole::printWorker(const QString &text)
{
    print(QStringLiteral("worker"), text, true);
}

void HeadlessConsole::printWorkerHtml(const QString &html)
{
    print(QStringLiteral("worker"), plainTextOf(html), true);
}

void HeadlessConsole::printMode(const QString &title)
{
    if (title == printedTitle)
        return;
    printedTitle = title;
    print(QStringLiteral("mode"), title, false);
}

void HeadlessConsole::flushRepeats()
{
    QByteArray lines;
    QStringList repeating;
    for (const QString &key : qAsConst(repeatOrder)) {
        Repeat &repeat = repeats[key];
        if (repeat.count == 0) {
            repeats.remove(key);
            continue;
        }
        lines += stamped(repeat.source,
                         repeat.text + QStringLiteral(" (\u00d7%1 in the last minute)").arg(repeat.count));
        repeat.count = 0;
        repeating << key;
    }
    repeatOrder = repeating;
    if (repeatOrder.isEmpty())
        repeatTimer.stop();
    write(lines);
}

void HeadlessConsole::setRepeatWindow(int ms)
{
    repeatTimer.setInterval(ms);
}

void HeadlessConsole::print(const QString &source, const QString &text, bool folded)
{
    QByteArray lines;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        if (line.trimmed().isEmpty())
            continue;
        if (folded) {
            const QString key = repeatKey(source, line);
            const auto repeat = repeats.find(key);
            if (repeat != repeats.end()) {
                repeat->text = line;
                ++repeat->count;
                continue;
            }
            if (repeats.size() < trackedLinesLimit) {
                repeats.insert(key, Repeat{source, line, 0});
                repeatOrder << key;
                if (!repeatTimer.isActive())
                    repeatTimer.start();
            }
        }
        lines += stamped(source, line);
    }
    write(lines);
}

QByteArray HeadlessConsole::stamped(const QString &source, const QString &line) const
{
    const QString sourced = source + QStringLiteral("| ") + line + QLatin1Char('\n');
    if (!ownStamps)
        return sourced.toUtf8();
    return (QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")) + QLatin1Char(' ') + sourced)
        .toUtf8();
}

void HeadlessConsole::write(const QByteArray &lines)
{
    if (lines.isEmpty())
        return;
    output.write(lines);
    // A service's journal shows each line when it happens.
    if (auto *file = qobject_cast<QFileDevice *>(&output))
        file->flush();
}
