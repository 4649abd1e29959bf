#include "app/workerconsole.h"

#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTime>

#include "worker/consolestamp.h"

WorkerConsole::WorkerConsole(QTextEdit *view, int lineLimit, QObject *parent)
    : QObject(parent)
    , view(view)
    , lineLimit(lineLimit)
{
    flushTimer.setSingleShot(true);
    flushTimer.setInterval(flushIntervalMs);
    connect(&flushTimer, &QTimer::timeout, this, &WorkerConsole::flush);
}

void WorkerConsole::appendText(const QString &text)
{
    appendHtml(text.toHtmlEscaped());
}

void WorkerConsole::appendHtml(const QString &html)
{
    add(ConsoleStamp::of(QTime::currentTime()) + html);
}

void WorkerConsole::appendUnstampedText(const QString &text)
{
    add(text.toHtmlEscaped());
}

// Line breaks and runs of blanks stay as sent, and no format of a line
// carries over to the next.
void WorkerConsole::add(const QString &html)
{
    pending << QStringLiteral("<span style=\"white-space:pre-wrap\">") + html + QStringLiteral("</span>");
    if (pending.size() >= batchLimit)
        flush();
    else if (!flushTimer.isActive())
        flushTimer.start();
}

// One edit block: the view lays out the whole batch once.
void WorkerConsole::flush()
{
    flushTimer.stop();
    if (pending.isEmpty())
        return;
    QScrollBar *scroll = view->verticalScrollBar();
    const bool following = scroll->value() == scroll->maximum();
    QTextCursor cursor(view->document());
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    for (const QString &line : qAsConst(pending)) {
        if (!view->document()->isEmpty())
            cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
        cursor.insertHtml(line);
    }
    cursor.endEditBlock();
    pending.clear();
    trim();
    if (following)
        scroll->setValue(scroll->maximum());
}

// A rich-text view lays out again all it holds whenever its first line goes:
// a full console drops its oldest lines a batch at a time, not one for every
// new line.
void WorkerConsole::trim()
{
    QTextDocument *document = view->document();
    if (document->blockCount() <= lineLimit)
        return;
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::Start);
    cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor,
                        document->blockCount() - lineLimit + qMin(trimLines, lineLimit - 1));
    cursor.removeSelectedText();
}
