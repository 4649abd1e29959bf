#include "app/headlessconsole.h"

#include <QApplication>
#include <QDateTime>
#include <QEvent>
#include <QIODevice>
#include <QFileDevice>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextEdit>
#include <QTimer>

HeadlessConsole::HeadlessConsole(QWidget &window, QIODevice &output)
    : window(window)
    , output(output)
{
    printTitle();
    if (auto *server = window.findChild<QPlainTextEdit *>(QStringLiteral("txtConsole")))
        follow(server->document(), QStringLiteral("server"));
    if (auto *worker = window.findChild<QTextEdit *>(QStringLiteral("txtConsoleClient")))
        follow(worker->document(), QStringLiteral("worker"));
    window.installEventFilter(this);
    qApp->installEventFilter(this);
}

HeadlessConsole::~HeadlessConsole()
{
    qApp->removeEventFilter(this);
}

// What the console already holds comes first; after that each change
// carries the text it inserted.
void HeadlessConsole::follow(QTextDocument *document, const QString &source)
{
    print(source, document->toPlainText());
    connect(document, &QTextDocument::contentsChange, this,
            [this, document, source](int position, int /*removed*/, int added) {
                if (added <= 0)
                    return;
                QTextCursor inserted(document);
                inserted.setPosition(position);
                inserted.setPosition(qMin(position + added, document->characterCount() - 1), QTextCursor::KeepAnchor);
                print(source, inserted.selection().toPlainText());
            });
}

bool HeadlessConsole::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == &window && event->type() == QEvent::WindowTitleChange) {
        printTitle();
    } else if (event->type() == QEvent::Show) {
        if (auto *box = qobject_cast<QMessageBox *>(watched)) {
            print(QStringLiteral("message"), box->windowTitle() + QStringLiteral(": ") + box->text());
            QPointer<QMessageBox> answered(box);
            QTimer::singleShot(0, this, [answered]() {
                if (answered)
                    answered->done(QMessageBox::Ok);
            });
        }
    }
    return QObject::eventFilter(watched, event);
}

void HeadlessConsole::printTitle()
{
    if (window.windowTitle() == printedTitle)
        return;
    printedTitle = window.windowTitle();
    print(QStringLiteral("mode"), printedTitle);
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
