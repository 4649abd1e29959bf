// The headless window's output: both consoles, the mode in the title and
// message boxes, as time-stamped plain lines.
#include <QBuffer>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

#include "app/dialog.h"
#include "app/headlessconsole.h"
#include "ui_dialog.h"

class DialogTestAccess
{
public:
    static Ui::Dialog *ui(Dialog &d) { return d.ui; }
    static void workerConsole(Dialog &d, const QString &message) { d.onUpdateClientGUIConsole(message); }
    static void workerConsoleHtml(Dialog &d, const QString &html) { d.onUpdateClientGUIConsoleHtml(html); }
};
using A = DialogTestAccess;

namespace {
const QString titleBase = QStringLiteral("Brenvik Renderfarm (TALVE) 1.0 ALPHA");
// "2024-05-31 23:59:58 server| text"
const QRegularExpression stampedLine(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ([a-z]+)\\| (.*)$"));

// The printed lines as (source, text) pairs, each line checked for its stamp.
QList<QPair<QString, QString>> printed(const QBuffer &buffer)
{
    QList<QPair<QString, QString>> lines;
    for (const QString &line : QString::fromUtf8(buffer.data()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch match = stampedLine.match(line);
        if (!match.hasMatch())
            lines.append({QStringLiteral("UNSTAMPED"), line});
        else
            lines.append({match.captured(1), match.captured(2)});
    }
    return lines;
}

QPair<QString, QString> line(const char *source, const QString &text)
{
    return {QString::fromLatin1(source), text};
}
} // namespace

class TestHeadlessConsole : public QObject
{
    Q_OBJECT

private:
    QBuffer output;

private slots:
    void init()
    {
        output.close();
        output.setData(QByteArray());
        QVERIFY(output.open(QIODevice::WriteOnly));
    }

    void linesBeforeAndAfter()
    {
        Dialog dialog;
        Ui::Dialog *ui = A::ui(dialog);
        ui->txtConsole->appendPlainText(QStringLiteral("held before"));
        HeadlessConsole console(dialog, output);
        QCOMPARE(printed(output), (QList<QPair<QString, QString>>{
                                      line("mode", titleBase),
                                      line("server", QStringLiteral("Please drop your .blend file here!")),
                                      line("server", QStringLiteral("held before")),
                                  }));

        output.buffer().clear();
        output.seek(0);
        ui->txtConsole->appendPlainText(QStringLiteral("JobQueue: number of unfinished jobs 0"));
        A::workerConsoleHtml(dialog, QStringLiteral("<span style=\"color:red;\">Error creating file awesome.blend!</span>"));
        A::workerConsole(dialog, QStringLiteral("BytesAvailable:0\nBytesToWrite:0\n"));
        ui->txtConsole->appendPlainText(QStringLiteral("two\nlines"));
        ui->rb_Server->setChecked(true);
        ui->rb_Client->setChecked(true);

        const QList<QPair<QString, QString>> lines = printed(output);
        QCOMPARE(lines.size(), 8);
        QCOMPARE(lines.at(0), line("server", QStringLiteral("JobQueue: number of unfinished jobs 0")));
        // The worker console stamps its own lines "h:m:s|" as well.
        QCOMPARE(lines.at(1).first, QStringLiteral("worker"));
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d+:\\d+:\\d+\\|Error creating file awesome.blend!$"))
                     .match(lines.at(1).second)
                     .hasMatch(),
                 qPrintable(lines.at(1).second));
        QCOMPARE(lines.at(2).first, QStringLiteral("worker"));
        QVERIFY(lines.at(2).second.endsWith(QStringLiteral("|BytesAvailable:0")));
        QCOMPARE(lines.at(3), line("worker", QStringLiteral("BytesToWrite:0")));
        QCOMPARE(lines.at(4), line("server", QStringLiteral("two")));
        QCOMPARE(lines.at(5), line("server", QStringLiteral("lines")));
        QCOMPARE(lines.at(6), line("mode", QStringLiteral("[Server] ") + titleBase));
        QCOMPARE(lines.at(7), line("mode", QStringLiteral("[Client] ") + titleBase));
    }

    // Nobody could close a box on a machine without a display: it is printed
    // and answered, and the code that raised it goes on.
    void messageBoxAnswered()
    {
        Dialog dialog;
        HeadlessConsole console(dialog, output);
        bool returned = false;
        QTimer::singleShot(0, this, [&returned]() {
            QMessageBox::information(nullptr, QStringLiteral("Network error"),
                                     QStringLiteral("The following error occurred: Connection refused."));
            returned = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(returned, 5000);
        QVERIFY(printed(output).contains(
            line("message", QStringLiteral("Network error: The following error occurred: Connection refused."))));
    }
};

QTEST_MAIN(TestHeadlessConsole)
#include "tst_headlessconsole.moc"
