// The window's life: start-up state, the mode switch and closing.
#include <QButtonGroup>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include "app/dialog.h"
#include "common/farmports.h"
#include "support/enginejobs.h"
#include "support/testfiles.h"
#include "support/windowwidget.h"
#include "worker/client.h"
#include "ui_dialog.h"

namespace {
// Labels are read by index from the tab widget as it stands, so comparing the result checks both
// which tabs are in the window and their order.
QStringList tabTexts(const Dialog &dialog)
{
    const QTabWidget *tabs = windowWidget<QTabWidget>(dialog, "tabWidget");
    QStringList texts;
    for (int i = 0; i < tabs->count(); ++i)
        texts << tabs->tabText(i);
    return texts;
}

// The name is the button's object name in the form. Tests act on the button returned, so checking
// it runs the dialog's own mode switch, just as a choice in the window does.
QRadioButton *radio(const Dialog &dialog, const char *name)
{
    return windowWidget<QRadioButton>(dialog, name);
}

QString serverConsole(const Dialog &dialog)
{
    return windowWidget<QPlainTextEdit>(dialog, "txtConsole")->toPlainText();
}

// The worker side of the window.
Client *worker(const Dialog &dialog)
{
    // findChild searches the whole tree below the dialog and gives null when it holds no Client;
    // callers use the result without a check.
    return dialog.findChild<Client *>();
}

// Blocks for at most three seconds. The probe is local, so a connection that did open is closed
// again on return.
bool accepts(quint16 port)
{
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    return probe.waitForConnected(3000);
}

// Someone holds the UDP port: a socket of its own cannot have it.
bool udpPortTaken(quint16 port)
{
    QUdpSocket probe;
    // UDP has no connection to try, so the test binds the port itself. DontShareAddress makes the
    // bind exclusive, and a bind that succeeds is undone when the probe leaves scope, leaving the
    // port free for the server.
    return !probe.bind(QHostAddress::Any, port, QUdpSocket::DontShareAddress);
}

} // namespace

// Apart from the check of the bare form, each test builds a Dialog of its own on the stack. Its
// destructor therefore runs before the next test, which can then expect closed ports and the
// start-up state again.
class TestDialog : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function, so nothing an earlier test left in the file
    // reaches the next one. The result is ignored because the file may not exist.
    void init() { QFile::remove(QStringLiteral("assets/out.txt")); }

    void formAsDesigned()
    {
        // The form is set up on a plain QDialog, without any of Dialog's logic, so these values
        // are the form's own. It has four tabs here, while startUpState finds only "Select" in the
        // finished window.
        QDialog host;
        Ui::Dialog form;
        form.setupUi(&host);
        QCOMPARE(form.tabWidget->count(), 4);
        QCOMPARE(form.tabWidget->widget(3), form.JobsTab);
        QCOMPARE(form.tabWidget->currentWidget(), form.ServerTab);
        // All five can be checked at once only because no two of them share an exclusive group.
        // The object name in the message tells which one failed.
        for (QRadioButton *selected : {form.rb_AutoSelect, form.rb_high, form.rb_CPU, form.rbCpuRender, form.rbInstalled})
            QVERIFY2(selected->isChecked(), qPrintable(selected->objectName()));
        // A disabled button ignores click(), so the selection must stay on rb_high.
        QVERIFY(!form.rb_norml->isEnabled());
        form.rb_norml->click();
        QVERIFY(form.rb_high->isChecked());
        QCOMPARE(form.buttonGroup->buttons().size(), 3);
        QVERIFY(form.buttonGroup->exclusive());

        // text() fills in the bar's format, so a value of 42 checks the wording around the number
        // as well as the number.
        form.tcpProgressBar->setValue(42);
        QCOMPARE(form.tcpProgressBar->text(), QStringLiteral("incoming TCP data: 42%"));
        form.blenderProgressBar->setValue(7);
        QCOMPARE(form.blenderProgressBar->text(), QStringLiteral("Blender render progress: 7%"));
        QCOMPARE(form.sb_start->maximum(), 5000);
        QCOMPARE(form.sb_end->maximum(), 5000);
        QCOMPARE(form.txtConsole->font().family(), QStringLiteral("Nimbus Mono L"));
        QVERIFY(form.txtConsole->isReadOnly());
        QCOMPARE(form.webView->maximumHeight(), 325);
        // The line break and the indentation are part of the form's property; the comparison is
        // exact.
        QCOMPARE(form.lblConnected->styleSheet(),
                 QStringLiteral("background-color: rgb(255, 0, 0);\n            color: rgb(255, 255, 255);"));
        QCOMPARE(form.cb_stereo3D->toolTip(), QStringLiteral("Please ensure your nodes are named \"left\" and \"right\""));
        QCOMPARE(form.rbInstalled->text(), QStringLiteral("Blender installed (check command \"blender\" in terminal)"));
        QVERIFY(host.acceptDrops());
        QCOMPARE(host.size(), QSize(870, 646));
    }

    void startUpState()
    {
        Dialog dialog;
        QCOMPARE(tabTexts(dialog), QStringList{QStringLiteral("Select")});
        QVERIFY(radio(dialog, "rb_AutoSelect")->isChecked());
        QVERIFY(!radio(dialog, "rb_Server")->isChecked());
        QVERIFY(!radio(dialog, "rb_Client")->isChecked());
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Brenvik Renderfarm (TALVE) 1.0 ALPHA"));
        // The server's ports open with Server mode, the result port too.
        QVERIFY(!accepts(dialog.server().settings().resultPort));
        QVERIFY(!accepts(FarmPorts::statusPage));
        // The ports come from this server's settings rather than from fixed numbers, so the checks
        // follow the configuration in use.
        QVERIFY(!udpPortTaken(dialog.server().settings().serverUdpPort));
        QVERIFY(!dialog.server().isRunning());
        QVERIFY(!worker(dialog)->isRunning());
        QVERIFY(serverConsole(dialog).contains(QStringLiteral("Please drop your .blend file here!")));
        QVERIFY(!serverConsole(dialog).contains(QStringLiteral("ressources missing")));
        QVERIFY(!windowWidget<QLabel>(dialog, "lbl_cpu")->pixmap(Qt::ReturnByValue).isNull());
        // The dialog is never shown, so isVisible() would be false for every child. isHidden() is
        // true for a child only when it was hidden itself, which is what these lines check.
        QVERIFY(windowWidget<QFrame>(dialog, "RenderOptionFrame")->isHidden());
        QVERIFY(windowWidget<QPlainTextEdit>(dialog, "txtConsole")->isHidden());
        QVERIFY(windowWidget<QPushButton>(dialog, "btn_simplemode")->isHidden());
    }

    void serverClientServer()
    {
        Dialog dialog;
        QTabWidget *tabs = windowWidget<QTabWidget>(dialog, "tabWidget");
        const quint16 serverUdpPort = dialog.server().settings().serverUdpPort;

        const QStringList serverTabs{QStringLiteral("Select"), QStringLiteral("Server"), QStringLiteral("Jobs")};
        // setChecked runs the connected slots before it returns, so tabs, title and button texts
        // are compared at once. The status page is polled instead: QTRY_VERIFY keeps the event
        // loop running between attempts.
        radio(dialog, "rb_Server")->setChecked(true);
        QCOMPARE(tabTexts(dialog), serverTabs);
        QCOMPARE(tabs->currentIndex(), 1);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("[Server] Brenvik Renderfarm (TALVE) 1.0 ALPHA"));
        QCOMPARE(radio(dialog, "rb_Server")->text(), QStringLiteral("Server (running)"));
        QCOMPARE(radio(dialog, "rb_Client")->text(), QStringLiteral("Client (stopped)"));
        QCOMPARE(radio(dialog, "rb_AutoSelect")->text(), QStringLiteral("Auto Select (done)"));
        QTRY_VERIFY(accepts(FarmPorts::statusPage));
        QVERIFY(udpPortTaken(serverUdpPort));
        QVERIFY(accepts(dialog.server().settings().resultPort));
        QVERIFY(dialog.server().isRunning());
        QVERIFY(!worker(dialog)->isRunning());

        radio(dialog, "rb_Client")->setChecked(true);
        // The extra parentheses keep the commas inside the braces from being taken as separators
        // of the macro's arguments.
        QCOMPARE(tabTexts(dialog), (QStringList{QStringLiteral("Select"), QStringLiteral("Client")}));
        QCOMPARE(tabs->currentIndex(), 1);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("[Client] Brenvik Renderfarm (TALVE) 1.0 ALPHA"));
        QCOMPARE(radio(dialog, "rb_Server")->text(), QStringLiteral("Server (stopped)"));
        QCOMPARE(radio(dialog, "rb_Client")->text(), QStringLiteral("Client (running)"));
        QTRY_VERIFY(!accepts(FarmPorts::statusPage));
        // Leaving Server mode must give the UDP port back; otherwise the return to Server below
        // could not bind it again.
        QVERIFY(!udpPortTaken(serverUdpPort));
        QVERIFY(!dialog.server().isRunning());
        QVERIFY(worker(dialog)->isRunning());

        radio(dialog, "rb_Server")->setChecked(true);
        QCOMPARE(tabTexts(dialog), serverTabs);
        QTRY_VERIFY(accepts(FarmPorts::statusPage));
        QVERIFY(udpPortTaken(serverUdpPort));
        QVERIFY(dialog.server().isRunning());
        QVERIFY(!worker(dialog)->isRunning());

        const QString log = TestFiles::serverLog();
        // The server was started twice in this test, so each of these texts must be in the log
        // exactly twice.
        QCOMPARE(log.count(QStringLiteral("Server running since: ")), 2);
        QCOMPARE(log.count(QStringLiteral("JobId: projectFileAddress: renderMethod: Stereo3D: ClientIP: \n")), 2);
    }

    void deselectionGuards()
    {
        Dialog dialog;
        radio(dialog, "rb_Client")->setChecked(true);
        // searching() is true here even though Client was chosen by hand.
        QVERIFY(dialog.modes().autoSelect().searching());
        const QString titleInClientMode = dialog.windowTitle();

        // Choosing Client set the flag: deselecting Client then runs nothing;
        // Server's own selection takes over.
        radio(dialog, "rb_Server")->setChecked(true);
        QVERIFY(radio(dialog, "rb_Server")->isChecked());
        QVERIFY(!worker(dialog)->isRunning());
        // The title is compared with the one saved in Client mode to show that the selection of
        // Server really ran, and did not merely move the check mark.
        QVERIFY(dialog.windowTitle() != titleInClientMode);

        // Deselecting Server (by choosing Client) leaves the server alone
        // until setClient stops it; the Server slot itself does nothing.
        radio(dialog, "rb_Client")->setChecked(true);
        QVERIFY(radio(dialog, "rb_Client")->isChecked());
        QCOMPARE(radio(dialog, "rb_Server")->text(), QStringLiteral("Server (stopped)"));
        QVERIFY(worker(dialog)->isRunning());
    }

    void missingGpuImage()
    {
        // The rename comes before the Dialog is built because its constructor is what reports the
        // missing image. The inner block ends that Dialog before the file gets its name back.
        QVERIFY(QFile::rename(QStringLiteral("assets/gpu.jpg"), QStringLiteral("assets/gpu.jpg.away")));
        {
            Dialog dialog;
            // One missing image gives one message and a text in its own label; the CPU image must
            // still load.
            QCOMPARE(serverConsole(dialog).count(QStringLiteral("ressources missing, please check the /assets/ folder")),
                     1);
            QCOMPARE(windowWidget<QLabel>(dialog, "lbl_gpu")->text(), QStringLiteral("no image"));
            QVERIFY(!windowWidget<QLabel>(dialog, "lbl_cpu")->pixmap(Qt::ReturnByValue).isNull());
        }
        QVERIFY(QFile::rename(QStringLiteral("assets/gpu.jpg.away"), QStringLiteral("assets/gpu.jpg")));
    }

    void closingDumpsUnfinishedJobs()
    {
        // The folder, the job ids and the expected line are declared outside the block: the scenes
        // must exist while the Dialog closes, and the ids are needed after it is gone.
        QTemporaryDir scenes;
        QVERIFY(scenes.isValid());
        QStringList jobs;
        QString cancelLine;
        {
            Dialog dialog;
            const QList<QPair<QString, int>> scenesAndEnds{
                {QStringLiteral("a.blend"), 5}, {QStringLiteral("b.blend"), 3}, {QStringLiteral("done.blend"), 1}};
            for (const auto &[name, endFrame] : scenesAndEnds) {
                const QString scene = scenes.filePath(name);
                QVERIFY(EngineJobs::writeScene(scene));
                // Each job covers frames 1 to endFrame. An empty id would mean that the submission
                // failed.
                jobs << EngineJobs::submit(dialog.server(), scene, 1, endFrame);
                QVERIFY(!jobs.last().isEmpty());
            }
            // done.blend has the single frame 1 and no worker has taken it, so cancelling removes
            // 1 waiting task and leaves 0 results out.
            QVERIFY(dialog.server().cancel(jobs.at(2)));
            cancelLine = QStringLiteral("project %1 cancelled: 1 waiting tasks removed, 0 results still out will be "
                                        "dropped\n")
                             .arg(jobs.at(2));
        }
        // The log is compared whole, after the destructor has written the dump. The cancelled job
        // must be missing from it, and the other two follow in the order of submission, each
        // ending in "; " and a line break, with one more line break at the end.
        QCOMPARE(TestFiles::serverLog(),
                 cancelLine + QStringLiteral("Server dumped: \n") + jobs.at(0) + QStringLiteral("; \n") + jobs.at(1)
                     + QStringLiteral("; \n\n"));
    }
};

// Widgets need a QApplication, which this macro creates. The moc output is included below because
// the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestDialog)
#include "tst_dialog.moc"
