// The Client tab of the window: its controls and its status display, down to
// a real Cycles render shown on it.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QThread>
#include <QTime>
#include <QTimer>
#include <QUdpSocket>
#include <QtTest>

#include "app/dialog.h"
#include "common/farmports.h"
#include "render/blenderrenderengine.h"
#include "support/clienttestaccess.h"
#include "support/servercalls.h"
#include "support/windowwidget.h"
#include "transport/processprobe.h"
#include "worker/consolestamp.h"

// The Client tab's widgets, found by the names the window's form gives them.
struct WorkerTab {
    // The names are looked up once, here. The pointers belong to the dialog's widgets, so they
    // stay valid after a temporary WorkerTab is gone, but not after the dialog is.
    explicit WorkerTab(const Dialog &dialog)
        : ClientTab(windowWidget<QWidget>(dialog, "ClientTab"))
        , blenderProgressBar(windowWidget<QProgressBar>(dialog, "blenderProgressBar"))
        , btnPath(windowWidget<QPushButton>(dialog, "btnPath"))
        , btnStartStopClient(windowWidget<QPushButton>(dialog, "btnStartStopClient"))
        , cb_allowScripts(windowWidget<QCheckBox>(dialog, "cb_allowScripts"))
        , lblThumbnailImage(windowWidget<QLabel>(dialog, "lblThumbnailImage"))
        , lblWorking(windowWidget<QLabel>(dialog, "lblWorking"))
        , rbCpuRender(windowWidget<QRadioButton>(dialog, "rbCpuRender"))
        , rbGpuRender(windowWidget<QRadioButton>(dialog, "rbGpuRender"))
        , rbInstalled(windowWidget<QRadioButton>(dialog, "rbInstalled"))
        , rbPortable(windowWidget<QRadioButton>(dialog, "rbPortable"))
        , tcpProgressBar(windowWidget<QProgressBar>(dialog, "tcpProgressBar"))
        , txtBlenderPath(windowWidget<QLineEdit>(dialog, "txtBlenderPath"))
        , txtConsoleClient(windowWidget<QTextEdit>(dialog, "txtConsoleClient"))
    {
    }

    QWidget *ClientTab;
    QProgressBar *blenderProgressBar;
    QPushButton *btnPath;
    QPushButton *btnStartStopClient;
    QCheckBox *cb_allowScripts;
    QLabel *lblThumbnailImage;
    QLabel *lblWorking;
    QRadioButton *rbCpuRender;
    QRadioButton *rbGpuRender;
    QRadioButton *rbInstalled;
    QRadioButton *rbPortable;
    QProgressBar *tcpProgressBar;
    QLineEdit *txtBlenderPath;
    QTextEdit *txtConsoleClient;
};

namespace {
// Compared word for word with the label's style sheet, so a change of even a blank in the window's
// styles has to be made here too.
const QString lampGreen = QStringLiteral("color: black; background-color: green;");
const QString lampRed = QStringLiteral("color: white; background-color: red;");

// The window stops its client right after building it; starting it again at
// once must leave the engine with a running thread.
bool startClient(Dialog &dialog)
{
    Client *client = &dialog.worker();
    client->start();
    // The engine works on a thread of its own, so a running client does not by itself prove that
    // the engine can take calls; this thread is what gets checked.
    return ClientTestAccess::engineThread(*client)->isRunning();
}

// Asks the engine's side and not the checkbox, so a test sees whether the setting got through and
// not just that the widget changed.
bool engineAllowsScripts(Dialog &dialog)
{
    return ClientTestAccess::scriptsAllowed(dialog.worker());
}

QString engineBlenderPath(Dialog &dialog)
{
    return ClientTestAccess::blenderPath(dialog.worker());
}

// Filled from a timer while the chooser is open, and read after it has closed. found stays false
// when no chooser came up, which tells a missing chooser from one with empty properties.
struct ChooserSeen {
    QString title;
    QString directory;
    QStringList filters;
    bool found = false;
};

// Answers the modal file chooser once it is up: picks `file`, or cancels when
// `file` is empty.
void answerChooser(ChooserSeen &seen, const QString &file)
{
    // A modal chooser keeps the click that opened it from returning, so the answer has to come
    // from a timer inside the chooser's own event loop. Call this before the click, and keep
    // `seen` alive until the timer has ended, as it is held by reference.
    auto *poll = new QTimer(qApp);
    // The count has to last over many calls of the timer, long after this function has returned,
    // so it is shared with the lambda and freed along with it.
    auto attempts = std::make_shared<int>(0);
    QObject::connect(poll, &QTimer::timeout, [poll, attempts, &seen, file]() {
        // Null while no modal widget is up, or while it is of another kind; the timer then tries
        // again at its next tick.
        auto *chooser = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (chooser) {
            seen.found = true;
            seen.title = chooser->windowTitle();
            seen.directory = chooser->directory().absolutePath();
            seen.filters = chooser->nameFilters();
            if (file.isEmpty()) {
                chooser->reject();
            } else {
                // The name field has the focus, so type the name as a user would.
                chooser->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText(file);
                // QFileDialog::accept is protected, while in QDialog it is public. The call is
                // virtual, so the chooser's own handling of the typed name still runs.
                static_cast<QDialog *>(chooser)->accept();
                // A chooser that does not take the name stays open. Rejecting it lets the click
                // return, so the test fails on its checks instead of hanging.
                if (chooser->isVisible())
                    chooser->reject();
            }
        }
        // A tick that found the chooser is the last one. Otherwise the timer gives up at the 101st
        // tick, about five seconds at 50 ms each, so it cannot answer a chooser of a later test.
        if (chooser || ++*attempts > 100)
            poll->deleteLater();
    });
    poll->start(50);
}
} // namespace

class TestWorkerTab : public QObject
{
    Q_OBJECT

private slots:
    void transferProgressByAmount_data()
    {
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("amount");
        QTest::addColumn<int>("expected");
        // 105 is past the bar's maximum of 100, and QProgressBar ignores a value outside its
        // range, so the bar keeps the 95 and does not stop at 100.
        QTest::newRow("95 + 10 is out of range") << 95 << 10 << 95;
        QTest::newRow("90 + 10") << 90 << 10 << 100;
        QTest::newRow("at 100 nothing moves") << 100 << 5 << 100;
        QTest::newRow("0 + 42") << 0 << 42 << 42;
        // The sum is kept in eight bits: 99 + 200 = 299, and 299 - 256 = 43, which is in range and
        // is therefore shown.
        QTest::newRow("99 + 200 wraps at 256") << 99 << 200 << 43;
        // A reset QProgressBar has the value one below its minimum, here -1. Amounts must not
        // bring it back to life.
        QTest::newRow("reset bar stays reset") << -1 << 10 << -1;
    }

    void transferProgressByAmount()
    {
        QFETCH(int, start);
        QFETCH(int, amount);
        QFETCH(int, expected);
        Dialog dialog;
        QProgressBar *bar = WorkerTab(dialog).tcpProgressBar;
        // setValue(-1) would be ignored as out of range, so the reset state has to be reached
        // through reset().
        if (start < 0)
            bar->reset();
        else
            bar->setValue(start);
        // The amounts in the table all fit into eight bits, 200 included, so the wrap comes from
        // the sum in the window and not from this cast.
        quint8 emitted = static_cast<quint8>(amount);
        emit dialog.worker().updateClientTCPProgressBarByAmount(emitted);
        // The bar is read right after the signal, without waiting, so the window has to handle it
        // within the emit. The console tests below poll instead.
        QCOMPARE(bar->value(), expected);
    }

    void renderStatus_data()
    {
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("expected");
        QTest::addColumn<int>("cursor");
        QTest::addColumn<QString>("lamp");
        // The earlier status of 40 sets the bar and the wait cursor. A row whose status is ignored
        // therefore still shows 40 and the wait cursor, and 200 alone brings the arrow, the red
        // lamp and the reset bar.
        QTest::newRow("99") << 40 << 99 << 99 << int(Qt::WaitCursor) << lampGreen;
        QTest::newRow("5") << 40 << 5 << 5 << int(Qt::WaitCursor) << lampGreen;
        QTest::newRow("100 changes nothing") << 40 << 100 << 40 << int(Qt::WaitCursor) << lampGreen;
        QTest::newRow("150 changes nothing") << 40 << 150 << 40 << int(Qt::WaitCursor) << lampGreen;
        QTest::newRow("255 changes nothing") << 40 << 255 << 40 << int(Qt::WaitCursor) << lampGreen;
        QTest::newRow("200 ends the render") << 40 << 200 << -1 << int(Qt::ArrowCursor) << lampRed;
    }

    void renderStatus()
    {
        QFETCH(int, before);
        QFETCH(int, status);
        QFETCH(int, expected);
        QFETCH(int, cursor);
        QFETCH(QString, lamp);
        Dialog dialog;
        const WorkerTab ui(dialog);
        // The lamp starts out green so that both outcomes can be seen: it turns red at 200 and is
        // left alone by the other statuses.
        ui.lblWorking->setStyleSheet(lampGreen);
        emit dialog.worker().updateClientRenderStatus(static_cast<quint8>(before));
        emit dialog.worker().updateClientRenderStatus(static_cast<quint8>(status));
        QCOMPARE(ui.blenderProgressBar->value(), expected);
        QCOMPARE(int(dialog.cursor().shape()), cursor);
        QCOMPARE(ui.lblWorking->styleSheet(), lamp);
    }

    void resetEmptiesBothBars()
    {
        Dialog dialog;
        const WorkerTab ui(dialog);
        // Both bars get a value first, as an untouched bar could read -1 without any reset.
        ui.tcpProgressBar->setValue(70);
        ui.blenderProgressBar->setValue(30);
        emit dialog.worker().resetClientProgressBars();
        QCOMPARE(ui.tcpProgressBar->value(), -1);
        QCOMPARE(ui.blenderProgressBar->value(), -1);
    }

    void consoleStamp_data()
    {
        QTest::addColumn<QTime>("time");
        QTest::addColumn<QString>("stamp");
        // Each field has two digits, with a leading zero where needed, and the bar character
        // closes the stamp. Other tests split console lines at that character.
        QTest::newRow("every field below ten") << QTime(9, 5, 7) << "09:05:07|";
        QTest::newRow("midnight") << QTime(0, 0, 0) << "00:00:00|";
        QTest::newRow("only the seconds below ten") << QTime(22, 42, 0) << "22:42:00|";
        QTest::newRow("the last second of a day") << QTime(23, 59, 59) << "23:59:59|";
    }

    void consoleStamp()
    {
        QFETCH(QTime, time);
        QFETCH(QString, stamp);
        QCOMPARE(ConsoleStamp::of(time), stamp);
    }

    // The engine's own coloured lines are the only markup the console takes.
    void consoleLineIsTimeStamped()
    {
        Dialog dialog;
        QTextEdit *console = WorkerTab(dialog).txtConsoleClient;
        // The clock may move on to the next second during the emit, so the time is taken on both
        // sides and either one is accepted.
        const QTime before = QTime::currentTime();
        emit dialog.worker().updateClientGUIConsoleHtml(QStringLiteral("render <span style=\"color:red; font-weight:bold;\">failed</span>"));
        const QTime after = QTime::currentTime();

        QTRY_VERIFY(console->toPlainText().endsWith(QStringLiteral("|render failed")));
        const QString lastLine = console->toPlainText().split(QLatin1Char('\n')).last();
        const QRegularExpression stamp(QStringLiteral("^(\\d\\d):(\\d\\d):(\\d\\d)\\|render failed$"));
        const QRegularExpressionMatch match = stamp.match(lastLine);
        QVERIFY2(match.hasMatch(), qPrintable(lastLine));
        const QTime shown(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
        // The stamp has no milliseconds, so they are dropped before comparing. With 10:00:00.999
        // before and 10:00:01.001 after, both 10:00:00 and 10:00:01 are right.
        QVERIFY(shown == QTime(before.hour(), before.minute(), before.second())
                || shown == QTime(after.hour(), after.minute(), after.second()));
        // Plain text alone would not show that the markup was understood; Qt writes bold text as
        // weight 600 in its HTML, and that proves it.
        QVERIFY(console->toHtml().contains(QStringLiteral("font-weight:600")));
    }

    void consoleShowsOutsideTextAsText_data()
    {
        QTest::addColumn<QString>("message");
        // Each row would change if it were read as HTML: tags would vanish, "&lt;" would turn into
        // "<", and line breaks and double blanks would collapse.
        QTest::newRow("image of an endless file") << QStringLiteral("Got \"<img src=\"/dev/zero\">\" from 10.0.0.9:4000 (UDP)");
        QTest::newRow("bold") << QStringLiteral("taskID: <b>1#2#3#x.blend</b>");
        QTest::newRow("entity") << QStringLiteral("a &lt; b &amp; c");
        QTest::newRow("line breaks and blanks") << QStringLiteral("one\ntwo  three\n\tfour");
    }

    void consoleShowsOutsideTextAsText()
    {
        QFETCH(QString, message);
        Dialog dialog;
        QTextEdit *console = WorkerTab(dialog).txtConsoleClient;
        // A known line on either side fixes where the message begins, and shows that it neither
        // swallows nor restyles what follows.
        emit dialog.worker().updateClientGUIConsole(QStringLiteral("first"));
        emit dialog.worker().updateClientGUIConsole(message);
        emit dialog.worker().updateClientGUIConsole(QStringLiteral("last"));

        QTRY_VERIFY(console->toPlainText().endsWith(QStringLiteral("|last")));
        const QStringList lines = console->toPlainText().split(QLatin1Char('\n'));
        const QStringList sent = message.split(QLatin1Char('\n'));
        // The last row has two line breaks, so three parts, and gives five lines with "first" and
        // "last". Just the first part carries a stamp; it is cut off at the first bar character,
        // and the other parts are compared whole.
        QCOMPARE(lines.size(), 2 + sent.size());
        QCOMPARE(lines.at(1).section(QLatin1Char('|'), 1), sent.first());
        QCOMPARE(lines.mid(2, sent.size() - 1), sent.mid(1));
        QVERIFY(lines.last().endsWith(QStringLiteral("|last")));
        const QString html = console->toHtml();
        QVERIFY(!html.contains(QStringLiteral("<img")));
        QVERIFY(!html.contains(QStringLiteral("font-weight:600")));
    }

    // Datagrams reach the console as text: a picture of /dev/zero would make
    // the console read without end.
    void markupDatagramsKeepMemoryFlat()
    {
        Dialog dialog;
        QVERIFY(startClient(dialog));
        QTextEdit *console = WorkerTab(dialog).txtConsoleClient;
        const QString bigFile = QDir::current().absoluteFilePath(QStringLiteral("big.bin"));
        QFile big(bigFile);
        QVERIFY(big.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Gives the file its size without writing any data. Loading it as a picture would add far
        // more than the growth allowed below.
        QVERIFY(big.resize(512LL * 1024 * 1024));
        big.close();
        QUdpSocket peer;
        QVERIFY(peer.bind(QHostAddress(QHostAddress::LocalHost), 0));
        const QList<QByteArray> datagrams{"<img src=\"/dev/zero\">", "<img src=\"/dev/zero\">",
                                          "<img src=\"/dev/zero\">", "<img src=\"" + bigFile.toUtf8() + "\">"};
        // The pause lets the start of the client settle, so that less of its own memory use falls
        // after the first measurement.
        QTest::qWait(200);
        const qint64 before = probe::residentBytes();
        for (const QByteArray &datagram : datagrams)
            peer.writeDatagram(datagram, QHostAddress::LocalHost, FarmPorts::workerUdp);
        // Waits until each datagram has its own console line. Measuring sooner could miss the
        // effect of the last one, the one that names the big file.
        QTRY_COMPARE_WITH_TIMEOUT(console->toPlainText().count(QStringLiteral("|Got \"<img src=\"")), datagrams.size(),
                                  20000);
        // A text document fetches its pictures when it is laid out and drawn, so the console has
        // to be shown before memory is measured again.
        console->resize(400, 300);
        console->show();
        QTest::qWait(300);
        const qint64 grown = probe::residentBytes() - before;
        qDebug() << "resident memory grew by" << grown / 1024 << "KiB";
        // 64 MiB leaves room for normal growth, yet is an eighth of the big file, so reading that
        // file in would go past it.
        QVERIFY2(grown < 64LL * 1024 * 1024, qPrintable(QString::number(grown)));
        QVERIFY(console->toPlainText().contains(QStringLiteral("|Got \"<img src=\"/dev/zero\">\" from 127.0.0.1:")));
        QVERIFY(!console->toHtml().contains(QStringLiteral("<img")));
    }

    void consoleKeepsItsLatestLines_data()
    {
        QTest::addColumn<int>("lines");
        QTest::newRow("just past the limit") << 20100;
        QTest::newRow("past it several times over") << 26500;
    }

    // Any host may make a worker write a line: the console keeps the latest,
    // up to its limit, and drops the oldest in batches.
    void consoleKeepsItsLatestLines()
    {
        QFETCH(int, lines);
        const int limit = 20000;
        Dialog dialog;
        QTextEdit *console = WorkerTab(dialog).txtConsoleClient;
        for (int line = 0; line < lines; ++line)
            emit dialog.worker().updateClientGUIConsole(QStringLiteral("line %1").arg(line));
        // Looks at the last block alone, as building the whole text at every poll would be slow
        // with this many lines.
        QTRY_VERIFY(console->document()->lastBlock().text().endsWith(QStringLiteral("|line %1").arg(lines - 1)));
        const int kept = console->document()->blockCount();
        // Each message is a single line, so blocks count messages. Since lines are dropped in
        // batches, the number kept is a range, from half the limit up to the limit, and not one
        // fixed value.
        QVERIFY2(kept <= limit && kept >= limit / 2, qPrintable(QString::number(kept)));
        QVERIFY(console->document()->lastBlock().text().endsWith(QStringLiteral("|line %1").arg(lines - 1)));
        QVERIFY(console->document()->firstBlock().text().endsWith(QStringLiteral("|line %1").arg(lines - kept)));
        // An undo history would hold on to the dropped lines, and the limit would then no longer
        // bound the memory.
        QVERIFY(!console->document()->isUndoAvailable());
    }

    void scriptsCheckbox()
    {
        Dialog dialog;
        const WorkerTab ui(dialog);
        QVERIFY(startClient(dialog));
        QCheckBox *box = ui.cb_allowScripts;
        // Scripts must be off until the user allows them, in the box and in the engine alike; both
        // are checked before the first change.
        QVERIFY(!box->isChecked());
        QCOMPARE(box->text(), QStringLiteral("Allow scripts in scene files (drivers)"));
        QVERIFY(ui.ClientTab->isAncestorOf(box));
        QVERIFY(!engineAllowsScripts(dialog));
        box->setChecked(true);
        QVERIFY(engineAllowsScripts(dialog));
        box->setChecked(false);
        QVERIFY(!engineAllowsScripts(dialog));
    }

    void thumbnailShownAndDescribed()
    {
        Dialog dialog;
        const WorkerTab ui(dialog);
        ui.lblThumbnailImage->resize(100, 100);
        // This format has 32 bits to a pixel and no colour table, which is what the note on the
        // picture reports as depth:32 and colorcount=0.
        QImage frame(64, 36, QImage::Format_RGB32);
        frame.fill(Qt::darkCyan);
        emit dialog.worker().updateClientGUIThumbnail(frame);

        const QPixmap shown = ui.lblThumbnailImage->pixmap(Qt::ReturnByValue);
        // The picture is fitted into the 100 by 100 label with its proportions kept: the width
        // grows from 64 to 100, and the height is 36 * 100 / 64 = 56.25, cut to 56.
        QCOMPARE(shown.size(), QSize(100, 56));
        QTRY_VERIFY(ui.txtConsoleClient->toPlainText().contains(QStringLiteral("Pixmap updated!")));
        const QString text = ui.txtConsoleClient->toPlainText();
        // The note on the picture carries no time stamp.
        QCOMPARE(text.split(QLatin1Char('\n')).last(),
                 QStringLiteral("Pixmap updated! colorcount=0 depth:32height: 36 width:64"));
    }

    void blenderPathControls()
    {
        Dialog dialog;
        const WorkerTab ui(dialog);
        QVERIFY(startClient(dialog));
        QCOMPARE(engineBlenderPath(dialog), QStringLiteral("blender"));

        // The text is set while the installed Blender is still selected, so it is the radio button
        // that hands the path to the engine.
        ui.txtBlenderPath->setText(QStringLiteral("/opt/my blender/blender"));
        ui.rbPortable->setChecked(true);
        QCOMPARE(engineBlenderPath(dialog), QStringLiteral("/opt/my blender/blender"));

        // A new text alone does not reach the engine, not even with the portable Blender selected.
        // It is taken when that button is selected anew, as the last step shows.
        ui.txtBlenderPath->setText(QStringLiteral("/opt/other/blender"));
        QCOMPARE(engineBlenderPath(dialog), QStringLiteral("/opt/my blender/blender"));

        ui.rbInstalled->setChecked(true);
        QCOMPARE(engineBlenderPath(dialog), QStringLiteral("blender"));
        ui.rbPortable->setChecked(true);
        QCOMPARE(engineBlenderPath(dialog), QStringLiteral("/opt/other/blender"));
    }

    void fileChooser_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("cancelled") << QString();
        QTest::newRow("chosen") << QDir::current().absoluteFilePath(QStringLiteral("tools/blender.run"));
    }

    void fileChooser()
    {
        QFETCH(QString, file);
        if (!file.isEmpty()) {
            QVERIFY(QDir::current().mkpath(QStringLiteral("tools")));
            // Opening for writing creates an empty file, so the chooser is given a name that
            // exists.
            QFile program(file);
            QVERIFY(program.open(QIODevice::WriteOnly));
        }
        Dialog dialog;
        const WorkerTab ui(dialog);
        QVERIFY(startClient(dialog));
        // The field starts with another path and the other button selected, so the checks at the
        // end can pass only through what the click did.
        ui.txtBlenderPath->setText(QStringLiteral("/opt/earlier/blender"));
        QVERIFY(ui.rbInstalled->isChecked());

        ChooserSeen seen;
        // Has to come before the click, which does not return while the chooser is open.
        answerChooser(seen, file);
        ui.btnPath->click();

        QVERIFY(seen.found);
        QCOMPARE(seen.title, QStringLiteral("Choose Application"));
        QCOMPARE(seen.directory, QDir::currentPath());
        QCOMPARE(seen.filters, (QStringList{QStringLiteral("Applications (*.app *.exe *.run)"),
                                            QStringLiteral("All files (*.*)")}));
        QCOMPARE(ui.txtBlenderPath->text(), file);
        QVERIFY(ui.rbPortable->isChecked());
        QCOMPARE(engineBlenderPath(dialog), file);
    }

    // Switching fires both radios' slots, the deselected one's too.
    void workerKindRadios()
    {
        Dialog dialog;
        const WorkerTab ui(dialog);
        QVERIFY(startClient(dialog));
        ServerCalls server;
        QCOMPARE(server.call(), QStringLiteral("BLENDER1"));
        // The call must name the button selected now, whichever of the two slots ran last:
        // BLENDER2 for the GPU, BLENDER1 for the CPU.
        ui.rbGpuRender->setChecked(true);
        QCOMPARE(server.call(), QStringLiteral("BLENDER2"));
        ui.rbCpuRender->setChecked(true);
        QCOMPARE(server.call(), QStringLiteral("BLENDER1"));
    }

    // What the worker has to show arrives through the Client alone.
    void workerSignalsReachTheTab()
    {
        Dialog dialog;
        const WorkerTab ui(dialog);
        Client *client = &dialog.worker();
        // Three signals feed one console. The first two carry plain text, so their tags must stay
        // visible; the third carries markup, so its tags must be gone.
        emit client->updateClientConsole(QStringLiteral("worker <b>line</b>"));
        emit client->updateClientGUIConsole(QStringLiteral("endpoint <b>line</b>"));
        emit client->updateClientGUIConsoleHtml(QStringLiteral("engine <span style=\"font-weight:bold;\">line</span>"));
        QTRY_VERIFY(ui.txtConsoleClient->toPlainText().endsWith(QStringLiteral("|engine line")));
        const QStringList lines = ui.txtConsoleClient->toPlainText().split(QLatin1Char('\n'));
        // The lines are counted from the end, so others already in the console do not disturb the
        // check.
        QVERIFY(lines.size() >= 3);
        QVERIFY(lines.at(lines.size() - 3).endsWith(QStringLiteral("|worker <b>line</b>")));
        QVERIFY(lines.at(lines.size() - 2).endsWith(QStringLiteral("|endpoint <b>line</b>")));
        QVERIFY(lines.last().endsWith(QStringLiteral("|engine line")));

        ui.lblWorking->setStyleSheet(lampGreen);
        emit client->updateClientRenderStatus(42);
        QCOMPARE(ui.blenderProgressBar->value(), 42);
        emit client->updateClientRenderStatus(200);
        QCOMPARE(ui.lblWorking->styleSheet(), lampRed);

        QImage frame(64, 36, QImage::Format_RGB32);
        frame.fill(Qt::darkCyan);
        emit client->updateClientGUIThumbnail(frame);
        QVERIFY(!ui.lblThumbnailImage->pixmap(Qt::ReturnByValue).isNull());
        QTRY_VERIFY(ui.txtConsoleClient->toPlainText().endsWith(QStringLiteral("height: 36 width:64")));
    }

    void startStopButton()
    {
        Dialog dialog;
        const WorkerTab ui(dialog);
        Client *client = &dialog.worker();
        QVERIFY(!client->isRunning());

        // The clicks form one sequence, and each check depends on the clicks before it, so none
        // can be moved or left out. The client's state and the label are checked together each
        // time, as either could change without the other.
        ui.btnStartStopClient->click();
        QVERIFY(client->isRunning());
        QCOMPARE(ui.btnStartStopClient->text(), QStringLiteral("stop Client"));

        ui.btnStartStopClient->click();
        QVERIFY(client->isRunning());
        QCOMPARE(ui.btnStartStopClient->text(), QStringLiteral("stop Client"));

        ui.btnStartStopClient->click();
        QVERIFY(!client->isRunning());
        QCOMPARE(ui.btnStartStopClient->text(), QStringLiteral("start Client"));

        ui.btnStartStopClient->click();
        QVERIFY(client->isRunning());
        QCOMPARE(ui.btnStartStopClient->text(), QStringLiteral("stop Client"));
    }

    // One sample of sixteen is reported while Cycles still renders the rest
    // (single-threaded, large enough to take a moment).
    void realRenderMovesTheBar()
    {
        // The variable has to be set in the test's environment. Without it the path begins at the
        // root directory, and no scene is made.
        const QString script = qEnvironmentVariable("PROJECT_SOURCE_DIR") + QStringLiteral("/tests/scenes/make_scene.py");
        QProcess maker;
        maker.setStandardOutputFile(QProcess::nullDevice());
        maker.start(QStringLiteral("blender"),
                    {QStringLiteral("-b"), QStringLiteral("--factory-startup"), QStringLiteral("--python"), script,
                     QStringLiteral("--"), QStringLiteral("--output"), QDir::current().absoluteFilePath(QStringLiteral("progress.blend")),
                     QStringLiteral("--width"), QStringLiteral("320"), QStringLiteral("--height"), QStringLiteral("180"),
                     QStringLiteral("--samples"), QStringLiteral("16"), QStringLiteral("--threads"), QStringLiteral("1")});
        // This says that Blender has ended, not that it made the scene; opening the file right
        // after checks that.
        QVERIFY(maker.waitForFinished(120000));
        QFile sceneFile(QStringLiteral("progress.blend"));
        QVERIFY(sceneFile.open(QIODevice::ReadOnly));

        Dialog dialog;
        const WorkerTab ui(dialog);
        Client *client = &dialog.worker();
        QVERIFY(startClient(dialog));
        BlenderRenderEngine *engine = ClientTestAccess::engine(*client);
        // Only the tab is under test here, not the upload.
        QObject::disconnect(engine, &BlenderRenderEngine::sendResultBack, client, &Client::onSendResultBack);
        // The bar is reset at the end, so its progress can be proved just from a record of its
        // values. The connection must be made before the task is opened.
        QList<int> shown;
        connect(ui.blenderProgressBar, &QProgressBar::valueChanged, this, [&shown](int value) { shown << value; });
        ui.lblWorking->setStyleSheet(lampGreen);

        Task_Client task;
        task.jobID = QStringLiteral("1700000000000progress.blend");
        // The second and third fields repeat startFrame and totalFrames, 12 and 24, so change them
        // together.
        task.taskID = QStringLiteral("1700000000001#12#24#progress.blend");
        task.startFrame = 12;
        task.totalFrames = 24;
        task.blendFile = sceneFile.readAll();
        // The engine lives on its own thread, so the call is queued to run there and the test goes
        // on to watch the window. The lambda holds its own copy of the task, since it runs later.
        QMetaObject::invokeMethod(
            engine,
            [engine, task]() {
                // What a lambda captures by value is const unless it is mutable, so open gets a
                // copy it may change.
                Task_Client copy = task;
                engine->open(copy);
            },
            Qt::QueuedConnection);

        // The red lamp marks the end of the render. While this polls, the window's events are
        // handled, and that is how the progress gets to the bar.
        QTRY_COMPARE_WITH_TIMEOUT(ui.lblWorking->styleSheet(), lampRed, 120000);
        // One sample of sixteen is 6.25 percent, so a limit of 5 lets the very first report count.
        // Staying below 100 shows that the bar moved before the render was over.
        QVERIFY2(std::any_of(shown.begin(), shown.end(), [](int value) { return value > 5 && value < 100; }),
                 qPrintable(QString::number(shown.size())));
        QCOMPARE(ui.blenderProgressBar->value(), -1);
        QCOMPARE(dialog.cursor().shape(), Qt::ArrowCursor);
        // The picture is polled for, as it need not be there yet when the lamp turns red.
        QTRY_VERIFY(!ui.lblThumbnailImage->pixmap(Qt::ReturnByValue).isNull());
        QTRY_VERIFY(ui.txtConsoleClient->toPlainText().contains(QStringLiteral("Pixmap updated!")));
        const QString console = ui.txtConsoleClient->toPlainText();
        QVERIFY(console.contains(QStringLiteral("Pixmap updated! colorcount=0 depth:32height: 180 width:320")));
        QVERIFY(console.contains(QStringLiteral("|Command = blender -b")));
    }
};

QTEST_MAIN(TestWorkerTab)
#include "tst_workertab.moc"
