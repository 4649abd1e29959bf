// A machine without a window: the printed consoles (stamped once, from
// where, the worker's formatted lines as text, the mode when it changes),
// and the headless node, which runs its engines in a core application that
// could not even make a widget.
#include <QBuffer>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QtTest>

#include "app/commandline.h"
#include "app/headlessconsole.h"
#include "app/headlessnode.h"
#include "common/apppaths.h"
#include "support/clienttestaccess.h"

namespace {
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

using Lines = QList<QPair<QString, QString>>;

QPair<QString, QString> line(const char *source, const QString &text)
{
    return {QString::fromLatin1(source), text};
}
} // namespace

Q_DECLARE_METATYPE(StartOptions::Mode)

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

    void printedLines_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("text");
        QTest::addColumn<Lines>("lines");

        QTest::newRow("server line") << "server" << "JobQueue: number of unfinished jobs 0"
                                     << Lines{line("server", QStringLiteral("JobQueue: number of unfinished jobs 0"))};
        QTest::newRow("two lines, blank ones dropped")
            << "worker" << "BytesAvailable:0\n\nBytesToWrite:0\n"
            << Lines{line("worker", QStringLiteral("BytesAvailable:0")), line("worker", QStringLiteral("BytesToWrite:0"))};
        QTest::newRow("formatted worker line")
            << "html" << "<span style=\"color:red;\">Error creating file awesome.blend!</span>"
            << Lines{line("worker", QStringLiteral("Error creating file awesome.blend!"))};
        QTest::newRow("formatted text keeps its escaped characters")
            << "html" << "<b>Saved: &quot;a&amp;b&lt;1&gt;.jpg&quot;</b><br>Time: 00:01"
            << Lines{line("worker", QStringLiteral("Saved: \"a&b<1>.jpg\"")), line("worker", QStringLiteral("Time: 00:01"))};
        QTest::newRow("mode") << "mode" << "[Server] Brenvik Renderfarm (TALVE) 1.0 ALPHA"
                              << Lines{line("mode", QStringLiteral("[Server] Brenvik Renderfarm (TALVE) 1.0 ALPHA"))};
    }

    void printedLines()
    {
        QFETCH(QString, source);
        QFETCH(QString, text);
        QFETCH(Lines, lines);
        HeadlessConsole console(output);
        if (source == QLatin1String("server"))
            console.printServer(text);
        else if (source == QLatin1String("worker"))
            console.printWorker(text);
        else if (source == QLatin1String("html"))
            console.printWorkerHtml(text);
        else
            console.printMode(text);
        QCOMPARE(printed(output), lines);
    }

    // Auto Select names its mode again at each cycle; it is printed once.
    void modePrintedWhenItChanges()
    {
        HeadlessConsole console(output);
        for (const char *title : {"[Auto Select] T", "[Auto Select] T", "[Client] T", "[Client] T", "[Auto Select] T"})
            console.printMode(QLatin1String(title));
        QCOMPARE(printed(output), (Lines{line("mode", QStringLiteral("[Auto Select] T")),
                                         line("mode", QStringLiteral("[Client] T")),
                                         line("mode", QStringLiteral("[Auto Select] T"))}));
    }

    void nodeRunsWithoutAWindow_data()
    {
        QTest::addColumn<StartOptions::Mode>("mode");
        QTest::addColumn<QString>("modeLine");
        QTest::addColumn<bool>("serverRuns");
        QTest::addColumn<bool>("workerRuns");
        QTest::addColumn<bool>("gpu");
        QTest::addColumn<QString>("blender");
        const QString portable = QDir::current().absoluteFilePath(QStringLiteral("portable-blender"));
        QTest::newRow("server") << StartOptions::Mode::Server << QStringLiteral("[Server] ") << true << false << false
                                << QString();
        QTest::newRow("client") << StartOptions::Mode::Client << QStringLiteral("[Client] ") << false << true << false
                                << QString();
        QTest::newRow("auto") << StartOptions::Mode::AutoSelect << QString() << false << false << false << QString();
        QTest::newRow("gpu worker with a portable blender")
            << StartOptions::Mode::Client << QStringLiteral("[Client] ") << false << true << true << portable;
    }

    // This program is a core application: a widget, a pixmap or a platform
    // would end it at once.
    void nodeRunsWithoutAWindow()
    {
        QFETCH(StartOptions::Mode, mode);
        QFETCH(QString, modeLine);
        QFETCH(bool, serverRuns);
        QFETCH(bool, workerRuns);
        QFETCH(bool, gpu);
        QFETCH(QString, blender);
        QVERIFY(!qobject_cast<QGuiApplication *>(QCoreApplication::instance()));

        StartOptions options;
        options.headless = true;
        options.mode = mode;
        options.gpu = gpu;
        options.blenderPath = blender;
        HeadlessNode node(options, output);
        QCOMPARE(node.server().isRunning(), serverRuns);
        QCOMPARE(node.worker().isRunning(), workerRuns);
        QCOMPARE(node.worker().isGpuWorker(), gpu);
        if (workerRuns)
            QCOMPARE(ClientTestAccess::blenderPath(node.worker()), blender.isEmpty() ? QStringLiteral("blender") : blender);
        const Lines lines = printed(output);
        QVERIFY(lines.size() >= 3);
        QCOMPARE(lines.first(), line("mode", CommandLine::programTitle()));
        QVERIFY(lines.contains(line("server", QStringLiteral("Frames, thumbnail and server log are written to: ")
                                                  + AppPaths::dataDirectory())));
        QVERIFY(lines.contains(line("worker", QStringLiteral("Received scenes and Blender's images are kept in: ")
                                                  + AppPaths::dataDirectory())));
        if (!modeLine.isEmpty())
            QCOMPARE(lines.last(), line("mode", modeLine + CommandLine::programTitle()));
        for (const auto &printedLine : lines)
            QVERIFY2(printedLine.first != QLatin1String("UNSTAMPED"), qPrintable(printedLine.second));
    }
};

QTEST_GUILESS_MAIN(TestHeadlessConsole)
#include "tst_headlessconsole.moc"
