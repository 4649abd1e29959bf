#include "app/headlessconsole.h"

#include <QDateTime>
#include <QFileDevice>
#include <QIODevice>
#include <QRegularExpression>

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
} // namespace

HeadlessConsole::HeadlessConsole(QIODevice &output, QObject *parent)
    : QObject(parent)
    , output(output)
{
}

void HeadlessConsole::printServer(const QString &text)
{
    print(QStringLiteral("server"), text);
}

void HeadlessConsole::printWorker(const QString &text)
{
    print(QStringLiteral("worker"), text);
}

void HeadlessConsole::printWorkerHtml(const QString &html)
{
    print(QStringLiteral("worker"), plainTextOf(html));
}

void HeadlessConsole::printMode(const QString &title)
{
    if (title == printedTitle)
        return;
    printedTitle = title;
    print(QStringLiteral("mode"), title);
}

void HeadlessConsole::print(const QString &source, const QString &text)
{
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    QByteArray lines;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        if (!line.trimmed().isEmpty())
            lines += (stamp + QLatin1Char(' ') + source + QStringLiteral("| ") + line + QLatin1Char('\n')).toUtf8();
    }
    if (lines.isEmpty())
        return;
    output.write(lines);
    // A service's journal shows each line when it happens.
    if (auto *file = qobject_cast<QFileDevice *>(&output))
        file->flush();
}
