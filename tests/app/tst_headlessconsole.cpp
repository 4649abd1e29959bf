// A machine without a window: the printed consoles (stamped once, from
// where, the worker's formatted lines as text, the mode when it changes,
// repeats counted per minute), and the headless node, which runs its engines
// in a core application that could not even make a widget.
#include <QBuffer>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QtTest>

#include <sys/stat.h>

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
    // A line such as "2024-05-31 23:59:58 server| text" becomes the pair ("server", "text"). A
    // line without a stamp is kept under "UNSTAMPED", so that it fails the comparison visibly
    // instead of vanishing.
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

// What systemd puts in JOURNAL_STREAM for a stream: "device:inode".
QByteArray streamName(int descriptor)
{
    // Device 2049 and inode 77 would give "2049:77". When fstat fails the name is empty, which
    // stampLeftToTheJournal treats as no journal at all.
    struct stat status;
    if (::fstat(descriptor, &status) != 0)
        return QByteArray();
    return QByteArray::number(static_cast<quint64>(status.st_dev)) + ':'
           + QByteArray::number(static_cast<quint64>(status.st_ino));
}

// A step of a console's life: a line from "server" or "worker", or "flush",
// the end of a minute.
using Steps = QList<QPair<QString, QString>>;

// "flush" takes the place of a source, and play() calls flushRepeats() for it; the text is unused.
QPair<QString, QString> flush()
{
    return {QStringLiteral("flush"), QString()};
}

// In the two calls %1 is the caller's port, which changes from call to call; the answers go to a
// fixed port and repeat exactly.
const char idleCall[] = "Got \"BLENDER\" from 10.231.0.1:%1 (UDP)";
const char idleAnswer[] = "Sent \"BLENDER1\" to 10.231.0.1:6669 (UDP)";
const char idleHashCall[] = "Got \"#0123456789abcdef0123456789abcdef\" from 10.231.0.1:%1 (UDP)";
const char idleHashAnswer[] = "Sent \"#fedcba9876543210fedcba9876543210\" to 10.231.0.1:6669 (UDP)";

// The count covers the repeats alone, not the line already printed: three equal lines give "(×2 in
// the last minute)". arg() applies to the suffix only, so a % in the text is left as it is.
QString counted(const QString &text, int count)
{
    return text + QStringLiteral(" (\u00d7%1 in the last minute)").arg(count);
}

// An idle worker's share of a server's calls: each call, 2500 ms apart,
// comes from the port the server's socket had then.
Steps idleCalls(int calls, int firstPort)
{
    // 24 calls at 2500 ms make up one minute. Each adds four lines, and from port 40000 the last
    // call comes from 40023.
    Steps steps;
    for (int call = 0; call < calls; ++call) {
        const QString port = QString::number(firstPort + call);
        steps << qMakePair(QStringLiteral("worker"), QString::fromLatin1(idleCall).arg(port))
              << qMakePair(QStringLiteral("worker"), QString::fromLatin1(idleAnswer))
              << qMakePair(QStringLiteral("worker"), QString::fromLatin1(idleHashCall).arg(port))
              << qMakePair(QStringLiteral("worker"), QString::fromLatin1(idleHashAnswer));
    }
    return steps;
}

// Whatever is neither "flush" nor "server" goes to the worker's side. Nothing here waits or runs
// the event loop, so a minute ends only where a step says so.
void play(HeadlessConsole &console, const Steps &steps)
{
    for (const auto &step : steps) {
        if (step.first == QLatin1String("flush"))
            console.flushRepeats();
        else if (step.first == QLatin1String("server"))
            console.printServer(step.second);
        else
            console.printWorker(step.second);
    }
}
} // namespace

// The enum needs a metatype to be a column of test data. The macro must stand at global scope,
// hence after the unnamed namespace.
Q_DECLARE_METATYPE(StartOptions::Mode)

class TestHeadlessConsole : public QObject
{
    Q_OBJECT

private:
    // Shared by the tests and emptied before each one. A console writes into it, so it must
    // outlive every console, including the destructor that prints the last counts.
    QBuffer output;

private slots:
    void init()
    {
        // setData() does nothing on an open buffer, so the one used by the previous test or data
        // row is closed first.
        output.close();
        output.setData(QByteArray());
        QVERIFY(output.open(QIODevice::WriteOnly));
    }

    void printedLines_data()
    {
        // This column picks the print function. "html" is not a source of its own: its lines are
        // expected under "worker".
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("text");
        QTest::addColumn<Lines>("lines");

        QTest::newRow("server line") << "server" << "JobQueue: number of unfinished jobs 0"
                                     << Lines{line("server", QStringLiteral("JobQueue: number of unfinished jobs 0"))};
        // Each line of a text gets its own stamp, and the blank line between them is not printed.
        QTest::newRow("two lines, blank ones dropped")
            << "worker" << "BytesAvailable:0\n\nBytesToWrite:0\n"
            << Lines{line("worker", QStringLiteral("BytesAvailable:0")), line("worker", QStringLiteral("BytesToWrite:0"))};
        QTest::newRow("formatted worker line")
            << "html" << "<span style=\"color:red;\">Error creating file awesome.blend!</span>"
            << Lines{line("worker", QStringLiteral("Error creating file awesome.blend!"))};
        // Tags have to go before the escapes are decoded: decoded first, &lt;1&gt; would become
        // <1> and be lost as a tag. <br> starts a new printed line.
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
        // A title is compared with the one before it, not with all that were printed: the last
        // "[Auto Select] T" appears again because "[Client] T" came between, so five calls give
        // three lines.
        for (const char *title : {"[Auto Select] T", "[Auto Select] T", "[Client] T", "[Client] T", "[Auto Select] T"})
            console.printMode(QLatin1String(title));
        QCOMPARE(printed(output), (Lines{line("mode", QStringLiteral("[Auto Select] T")),
                                         line("mode", QStringLiteral("[Client] T")),
                                         line("mode", QStringLiteral("[Auto Select] T"))}));
    }

    // Every call and answer of a minute of an idle farm in the window; on
    // standard output each line once, then once with its count.
    void anIdleMinuteIsFolded()
    {
        {
            // The block ends the console, whose destructor prints the counts still held back; the
            // comparison below needs them.
            HeadlessConsole console(output);
            for (const auto &step : idleCalls(24, 40000))
                console.printWorker(step.second);
        }
        // Of 24 equal lines the first is printed and 23 are counted. A count carries the latest
        // form of its line, so the port there is 40000 + 23 = 40023, and the counts follow in the
        // order in which the lines first appeared.
        QCOMPARE(printed(output),
                 (Lines{line("worker", QString::fromLatin1(idleCall).arg(40000)),
                        line("worker", QString::fromLatin1(idleAnswer)),
                        line("worker", QString::fromLatin1(idleHashCall).arg(40000)),
                        line("worker", QString::fromLatin1(idleHashAnswer)),
                        line("worker", counted(QString::fromLatin1(idleCall).arg(40023), 23)),
                        line("worker", counted(QString::fromLatin1(idleAnswer), 23)),
                        line("worker", counted(QString::fromLatin1(idleHashCall).arg(40023), 23)),
                        line("worker", counted(QString::fromLatin1(idleHashAnswer), 23))}));
    }

    void repeatsFolded_data()
    {
        QTest::addColumn<Steps>("steps");
        QTest::addColumn<Lines>("lines");
        const QString a = QStringLiteral("JobQueue: number of unfinished jobs 0");
        const QString b = QStringLiteral("file in queue");
        const auto server = [](const QString &text) { return qMakePair(QStringLiteral("server"), text); };
        const auto worker = [](const QString &text) { return qMakePair(QStringLiteral("worker"), text); };

        // With no repeat to report, the end of the minute prints nothing.
        QTest::newRow("a line once: no count") << Steps{server(a), flush()} << Lines{line("server", a)};
        QTest::newRow("repeats counted until the minute ends")
            << Steps{server(a), server(a), server(a), flush()}
            << Lines{line("server", a), line("server", counted(a, 2))};
        // Lines are tracked side by side, so b does not end the run of a. After the first a and b,
        // two more of a and one of b are held back until the flush.
        QTest::newRow("another line printed at once, between repeats")
            << Steps{server(a), server(b), server(a), server(b), server(a), flush()}
            << Lines{line("server", a), line("server", b), line("server", counted(a, 2)),
                     line("server", counted(b, 1))};
        QTest::newRow("the same text from the other side is another line")
            << Steps{server(a), worker(a), flush()} << Lines{line("server", a), line("worker", a)};
        // A line that was repeated stays known after the flush, so its first return in the next
        // minute is counted rather than printed. That gives the counts 1, 3 and 1, with the bare
        // line once at the start.
        QTest::newRow("a line repeating minute after minute: one count each minute")
            << Steps{server(a), server(a), flush(), server(a), server(a), server(a), flush(), server(a), flush()}
            << Lines{line("server", a), line("server", counted(a, 1)), line("server", counted(a, 3)),
                     line("server", counted(a, 1))};
        // The second flush finds no repeats of the line and forgets it, so its return counts as
        // new.
        QTest::newRow("a line back after a quiet minute is printed at once")
            << Steps{server(a), server(a), flush(), flush(), server(a), flush()}
            << Lines{line("server", a), line("server", counted(a, 1)), line("server", a)};
        // The line was printed once and not repeated before the flush, so it is forgotten there
        // and then.
        QTest::newRow("a line back after a minute without its repeats is printed at once")
            << Steps{server(a), flush(), server(a), flush()} << Lines{line("server", a), line("server", a)};
        const QString fromOne = QStringLiteral("Got \"BLENDER\" from 10.231.0.1:%1 (UDP)");
        const QString fromTwo = QStringLiteral("Got \"BLENDER\" from 10.231.0.2:%1 (UDP)");
        QTest::newRow("the caller's port left out, its address not")
            << Steps{worker(fromOne.arg(1000)), worker(fromTwo.arg(1001)), worker(fromOne.arg(1002)), flush()}
            << Lines{line("worker", fromOne.arg(1000)), line("worker", fromTwo.arg(1001)),
                     line("worker", counted(fromOne.arg(1002), 1))};
        const QString listed = QStringLiteral("%1. %2 Times: last=%3, start=1797654707060");
        // Only the fourth line matches an earlier one once the times are left out: it repeats "1.
        // CPU" with a later last= value. A different number in the list or CPU against GPU keeps
        // lines apart.
        QTest::newRow("the server's list of workers at each call: its times left out")
            << Steps{server(listed.arg(1).arg(QStringLiteral("CPU")).arg(1797654709560LL)),
                     server(listed.arg(2).arg(QStringLiteral("CPU")).arg(1797654709561LL)),
                     server(listed.arg(1).arg(QStringLiteral("GPU")).arg(1797654709562LL)),
                     server(listed.arg(1).arg(QStringLiteral("CPU")).arg(1797654712059LL)), flush()}
            << Lines{line("server", listed.arg(1).arg(QStringLiteral("CPU")).arg(1797654709560LL)),
                     line("server", listed.arg(2).arg(QStringLiteral("CPU")).arg(1797654709561LL)),
                     line("server", listed.arg(1).arg(QStringLiteral("GPU")).arg(1797654709562LL)),
                     line("server", counted(listed.arg(1).arg(QStringLiteral("CPU")).arg(1797654712059LL), 1))};
        const QString failed = QStringLiteral("Frame %1 of job 1797654707060scene.blend failed after 3 attempts");
        // Ports and times are dropped only where their line has them; frame 1 and frame 2 must
        // both be reported.
        QTest::newRow("other numbers are the line's own")
            << Steps{server(failed.arg(1)), server(failed.arg(2)), flush()}
            << Lines{line("server", failed.arg(1)), line("server", failed.arg(2))};
        const QString datagram = QStringLiteral("Got \"%1\" from 10.231.0.1:4000 (UDP)");
        // The quoted text itself looks like the end of such a line. Dropping ports wherever the
        // pattern fits would make 5 and 6 equal and hide the second datagram.
        QTest::newRow("what a datagram says is never left out")
            << Steps{worker(datagram.arg(QStringLiteral("x from 1.2.3.4:5 (UDP)"))),
                     worker(datagram.arg(QStringLiteral("x from 1.2.3.4:6 (UDP)"))), flush()}
            << Lines{line("worker", datagram.arg(QStringLiteral("x from 1.2.3.4:5 (UDP)"))),
                     line("worker", datagram.arg(QStringLiteral("x from 1.2.3.4:6 (UDP)")))};
        // Folding works on lines, not on whole calls: "CPU? yes" is counted although the taskID
        // line printed with it is new.
        QTest::newRow("each line of a text on its own")
            << Steps{worker(QStringLiteral("taskID: 1\nCPU? yes")), worker(QStringLiteral("taskID: 2\nCPU? yes")),
                     flush()}
            << Lines{line("worker", QStringLiteral("taskID: 1")), line("worker", QStringLiteral("CPU? yes")),
                     line("worker", QStringLiteral("taskID: 2")),
                     line("worker", counted(QStringLiteral("CPU? yes"), 1))};
    }

    void repeatsFolded()
    {
        QFETCH(Steps, steps);
        QFETCH(Lines, lines);
        HeadlessConsole console(output);
        play(console, steps);
        // The console is still alive here, so its destructor has added nothing; every row ends
        // with a flush to bring out its counts.
        QCOMPARE(printed(output), lines);
    }

    // The counts of a minute cut short by the end of the program.
    void repeatsCountedAtTheEnd()
    {
        {
            HeadlessConsole console(output);
            play(console, {qMakePair(QStringLiteral("server"), QStringLiteral("a")),
                           qMakePair(QStringLiteral("server"), QStringLiteral("a"))});
            // The second "a" is held back while the console lives and shows up only as a count
            // once the block has ended it.
            QCOMPARE(printed(output), (Lines{line("server", QStringLiteral("a"))}));
        }
        QCOMPARE(printed(output), (Lines{line("server", QStringLiteral("a")),
                                         line("server", counted(QStringLiteral("a"), 1))}));
    }

    // The minute's end comes by itself.
    void repeatsCountedWhenTheMinuteEnds()
    {
        HeadlessConsole console(output);
        // A short window stands in for the minute. The three prints run before control returns to
        // the event loop, so the window cannot end between them and the count must be 2.
        console.setRepeatWindow(10);
        play(console, {qMakePair(QStringLiteral("worker"), QStringLiteral("a")),
                       qMakePair(QStringLiteral("worker"), QStringLiteral("a")),
                       qMakePair(QStringLiteral("worker"), QStringLiteral("a"))});
        // The comparison is repeated while the event loop runs, which is what lets the window end.
        QTRY_COMPARE(printed(output), (Lines{line("worker", QStringLiteral("a")),
                                             line("worker", counted(QStringLiteral("a"), 2))}));
    }

    // Lines from the network may all differ: beyond the lines a minute tells
    // apart, each is printed as it comes.
    void distinctLinesBeyondTheLimitPrinted()
    {
        HeadlessConsole console(output);
        // Fills the tracking to its limit with the texts "0" up to the limit less one, each
        // printed once.
        for (int number = 0; number < HeadlessConsole::trackedLinesLimit; ++number)
            console.printWorker(QString::number(number));
        // There is no room left to track this text, so both copies are printed in full and neither
        // is counted.
        for (int repeat = 0; repeat < 2; ++repeat)
            console.printWorker(QStringLiteral("one more"));
        // A line tracked before the limit was reached is still folded.
        console.printWorker(QStringLiteral("0"));
        console.flushRepeats();
        const Lines lines = printed(output);
        // The total is the tracked lines, two copies of "one more" and one count for "0".
        QCOMPARE(lines.size(), HeadlessConsole::trackedLinesLimit + 3);
        QCOMPARE(lines.mid(HeadlessConsole::trackedLinesLimit),
                 (Lines{line("worker", QStringLiteral("one more")), line("worker", QStringLiteral("one more")),
                        line("worker", counted(QStringLiteral("0"), 1))}));
    }

    // Under systemd the journal stamps every line: the console's own stamp
    // would be a second one. Only the very stream the journal gave counts.
    void stampLeftToTheJournal_data()
    {
        // "output" and "other" are keys that the test turns into the names of its two temporary
        // files, whose inodes are known only at run time. Other values are used as they are, and
        // an empty one removes the variable.
        QTest::addColumn<QString>("journalStream");
        QTest::addColumn<bool>("stamped");
        QTest::newRow("output is the journal's stream") << QStringLiteral("output") << false;
        QTest::newRow("the journal's stream is another") << QStringLiteral("other") << true;
        QTest::newRow("no journal") << QString() << true;
        QTest::newRow("not a stream's name") << QStringLiteral("journal") << true;
    }

    void stampLeftToTheJournal()
    {
        QFETCH(QString, journalStream);
        QFETCH(bool, stamped);
        const QString kept = QStringLiteral("Received scenes and Blender's images are kept in: /var/lib");
        QTemporaryFile file;
        QTemporaryFile other;
        // Both files stay open together, so their names in the device:inode form differ.
        QVERIFY(file.open());
        QVERIFY(other.open());
        QByteArray name = journalStream.toUtf8();
        if (journalStream == QLatin1String("output"))
            name = streamName(file.handle());
        else if (journalStream == QLatin1String("other"))
            name = streamName(other.handle());
        // Removing the variable also covers a test run that itself inherited one from the journal.
        if (name.isEmpty())
            qunsetenv("JOURNAL_STREAM");
        else
            qputenv("JOURNAL_STREAM", name);
        {
            // The variable is set before the console is built and removed only after it is gone,
            // so it holds for the console's whole life.
            HeadlessConsole console(file);
            console.printWorker(kept);
            console.printMode(QStringLiteral("[Client] T"));
        }
        qunsetenv("JOURNAL_STREAM");
        // Writing left the position at the end of the file, where readAll() would return nothing.
        QVERIFY(file.seek(0));
        const QByteArray written = file.readAll();
        if (stamped) {
            QBuffer copy;
            copy.setData(written);
            QCOMPARE(printed(copy), (Lines{line("worker", kept), line("mode", QStringLiteral("[Client] T"))}));
        } else {
            // Without the stamp the source stays in front, so a reader of the journal can still
            // tell the lines apart.
            QCOMPARE(written, QByteArray("worker| Received scenes and Blender's images are kept in: /var/lib\n"
                                         "mode| [Client] T\n"));
        }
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
        // Auto Select starts with neither engine running, and the empty mode line leaves its last
        // printed line unchecked.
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
        // If this program were given a GUI application, the test would prove nothing about running
        // without one, so that is ruled out first.
        QVERIFY(!qobject_cast<QGuiApplication *>(QCoreApplication::instance()));

        StartOptions options;
        options.headless = true;
        options.mode = mode;
        options.gpu = gpu;
        options.blenderPath = blender;
        // The constructor already enters the chosen mode: the engines are checked straight after
        // it, without running the event loop.
        HeadlessNode node(options, output);
        QCOMPARE(node.server().isRunning(), serverRuns);
        QCOMPARE(node.worker().isRunning(), workerRuns);
        QCOMPARE(node.worker().isGpuWorker(), gpu);
        // An empty path in the options means the plain command "blender"; a given path must reach
        // the worker unchanged.
        if (workerRuns)
            QCOMPARE(ClientTestAccess::blenderPath(node.worker()), blender.isEmpty() ? QStringLiteral("blender") : blender);
        const Lines lines = printed(output);
        // The title and the two folder lines are expected in every mode, even for an engine that
        // is not running. This check also guards first() and last(), which need a list that is not
        // empty.
        QVERIFY(lines.size() >= 3);
        QCOMPARE(lines.first(), line("mode", CommandLine::programTitle()));
        QVERIFY(lines.contains(line("server", QStringLiteral("Frames, thumbnail and server log are written to: ")
                                                  + AppPaths::dataDirectory())));
        QVERIFY(lines.contains(line("worker", QStringLiteral("Received scenes and Blender's images are kept in: ")
                                                  + AppPaths::dataDirectory())));
        // The mode comes last: for a server that is "[Server] " followed by the program title,
        // which on its own is the first line.
        if (!modeLine.isEmpty())
            QCOMPARE(lines.last(), line("mode", modeLine + CommandLine::programTitle()));
        for (const auto &printedLine : lines)
            QVERIFY2(printedLine.first != QLatin1String("UNSTAMPED"), qPrintable(printedLine.second));
    }
};

// This macro creates a QCoreApplication; QTEST_MAIN could bring in a GUI application, and
// nodeRunsWithoutAWindow would then fail at its first check.
QTEST_GUILESS_MAIN(TestHeadlessConsole)
#include "tst_headlessconsole.moc"
