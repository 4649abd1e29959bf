// The window's life: start-up state, the mode switch and closing.
#include <QButtonGroup>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTabWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

#include "app/dialog.h"
#include "support/jobfixture.h"
#include "support/testfiles.h"
#include "transport/client.h"
#include "ui_dialog.h"

class DialogTestAccess
{
public:
    static Ui::Dialog *ui(Dialog &d) { return d.ui; }
    static QTcpServer *resultServer(Dialog &d) { return d.tcpResultServer; }
    static QUdpSocket &serverSocket(Dialog &d) { return d.udpServerSocket; }
    static QTimer *hubTimer(Dialog &d) { return d.jobHubTimer; }
    static WebServer &webServer(Dialog &d) { return d.webServer; }
    static Client *client(Dialog &d) { return d.client; }
    static bool &priorityBroadcastActive(Dialog &d) { return d.priorityBroadcastActive; }
    static JobModel &jobModel(Dialog &d) { return d.jobModel; }
};
using A = DialogTestAccess;

namespace {
QStringList tabTexts(QTabWidget *tabs)
{
    QStringList texts;
    for (int i = 0; i < tabs->count(); ++i)
        texts << tabs->tabText(i);
    return texts;
}

} // namespace

class TestDialog : public QObject
{
    Q_OBJECT

private slots:
    void init() { QFile::remove(QStringLiteral("assets/out.txt")); }

    void formAsDesigned()
    {
        QDialog host;
        Ui::Dialog form;
        form.setupUi(&host);
        QCOMPARE(form.tabWidget->count(), 4);
        QCOMPARE(form.tabWidget->widget(3), form.JobsTab);
        QCOMPARE(form.tabWidget->currentWidget(), form.ServerTab);
        for (QRadioButton *selected : {form.rb_AutoSelect, form.rb_high, form.rb_CPU, form.rbCpuRender, form.rbInstalled})
            QVERIFY2(selected->isChecked(), qPrintable(selected->objectName()));
        QVERIFY(!form.rb_norml->isEnabled());
        form.rb_norml->click();
        QVERIFY(form.rb_high->isChecked());
        QCOMPARE(form.buttonGroup->buttons().size(), 3);
        QVERIFY(form.buttonGroup->exclusive());

        form.tcpProgressBar->setValue(42);
        QCOMPARE(form.tcpProgressBar->text(), QStringLiteral("incoming TCP data: 42%"));
        form.blenderProgressBar->setValue(7);
        QCOMPARE(form.blenderProgressBar->text(), QStringLiteral("Blender render progress: 7%"));
        QCOMPARE(form.sb_start->maximum(), 5000);
        QCOMPARE(form.sb_end->maximum(), 5000);
        QCOMPARE(form.txtConsole->font().family(), QStringLiteral("Nimbus Mono L"));
        QVERIFY(form.txtConsole->isReadOnly());
        QCOMPARE(form.webView->maximumHeight(), 325);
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
        Ui::Dialog *ui = A::ui(dialog);
        QCOMPARE(tabTexts(ui->tabWidget), QStringList{QStringLiteral("Select")});
        QVERIFY(ui->rb_AutoSelect->isChecked());
        QVERIFY(!ui->rb_Server->isChecked());
        QVERIFY(!ui->rb_Client->isChecked());
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Brenvik Renderfarm (TALVE) 1.0 ALPHA"));
        QVERIFY(A::resultServer(dialog)->isListening());
        QCOMPARE(A::resultServer(dialog)->serverPort(), quint16(6682));
        QVERIFY(!A::webServer(dialog).isListening());
        QVERIFY(!A::hubTimer(dialog)->isActive());
        QVERIFY(!A::client(dialog)->isRunning());
        QVERIFY(ui->txtConsole->toPlainText().contains(QStringLiteral("Please drop your .blend file here!")));
        QVERIFY(!ui->txtConsole->toPlainText().contains(QStringLiteral("ressources missing")));
        QVERIFY(!ui->lbl_cpu->pixmap(Qt::ReturnByValue).isNull());
        QVERIFY(ui->RenderOptionFrame->isHidden());
        QVERIFY(ui->txtConsole->isHidden());
        QVERIFY(ui->btn_simplemode->isHidden());

        // The result server accepts connections in Auto Select mode too.
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, 6682);
        QVERIFY(probe.waitForConnected(3000));
    }

    void serverClientServer()
    {
        Dialog dialog;
        Ui::Dialog *ui = A::ui(dialog);

        const QStringList serverTabs{QStringLiteral("Select"), QStringLiteral("Server"), QStringLiteral("Jobs")};
        ui->rb_Server->setChecked(true);
        QCOMPARE(tabTexts(ui->tabWidget), serverTabs);
        QCOMPARE(ui->tabWidget->currentIndex(), 1);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("[Server] Brenvik Renderfarm (TALVE) 1.0 ALPHA"));
        QCOMPARE(ui->rb_Server->text(), QStringLiteral("Server (running)"));
        QCOMPARE(ui->rb_Client->text(), QStringLiteral("Client (stopped)"));
        QCOMPARE(ui->rb_AutoSelect->text(), QStringLiteral("Auto Select (done)"));
        QVERIFY(A::webServer(dialog).isListening());
        QCOMPARE(A::serverSocket(dialog).state(), QAbstractSocket::BoundState);
        QCOMPARE(A::serverSocket(dialog).localPort(), quint16(6669));
        QVERIFY(A::hubTimer(dialog)->isActive());
        QVERIFY(!A::client(dialog)->isRunning());

        ui->rb_Client->setChecked(true);
        QCOMPARE(tabTexts(ui->tabWidget), (QStringList{QStringLiteral("Select"), QStringLiteral("Client")}));
        QCOMPARE(ui->tabWidget->currentIndex(), 1);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("[Client] Brenvik Renderfarm (TALVE) 1.0 ALPHA"));
        QCOMPARE(ui->rb_Server->text(), QStringLiteral("Server (stopped)"));
        QCOMPARE(ui->rb_Client->text(), QStringLiteral("Client (running)"));
        QVERIFY(!A::webServer(dialog).isListening());
        QCOMPARE(A::serverSocket(dialog).state(), QAbstractSocket::UnconnectedState);
        QVERIFY(!A::hubTimer(dialog)->isActive());
        QVERIFY(A::client(dialog)->isRunning());

        ui->rb_Server->setChecked(true);
        QCOMPARE(tabTexts(ui->tabWidget), serverTabs);
        QVERIFY(A::webServer(dialog).isListening());
        QCOMPARE(A::serverSocket(dialog).state(), QAbstractSocket::BoundState);
        QVERIFY(A::hubTimer(dialog)->isActive());
        QVERIFY(!A::client(dialog)->isRunning());

        const QString log = TestFiles::serverLog();
        QCOMPARE(log.count(QStringLiteral("Server running since: ")), 2);
        QCOMPARE(log.count(QStringLiteral("JobId: projectFileAddress: renderMethod: Stereo3D: ClientIP: \n")), 2);
    }

    void deselectionGuards()
    {
        Dialog dialog;
        Ui::Dialog *ui = A::ui(dialog);
        ui->rb_Client->setChecked(true);
        QVERIFY(A::priorityBroadcastActive(dialog));
        const QString titleInClientMode = dialog.windowTitle();

        // Deselecting Client while the flag is set runs nothing; Server's own
        // selection then takes over.
        ui->rb_Server->setChecked(true);
        QVERIFY(ui->rb_Server->isChecked());
        QVERIFY(!A::client(dialog)->isRunning());
        QVERIFY(dialog.windowTitle() != titleInClientMode);

        // Deselecting Server (by choosing Client) leaves the server alone
        // until setClient stops it; the Server slot itself does nothing.
        ui->rb_Client->setChecked(true);
        QVERIFY(ui->rb_Client->isChecked());
        QCOMPARE(ui->rb_Server->text(), QStringLiteral("Server (stopped)"));
        QVERIFY(A::client(dialog)->isRunning());
    }

    void missingGpuImage()
    {
        QVERIFY(QFile::rename(QStringLiteral("assets/gpu.jpg"), QStringLiteral("assets/gpu.jpg.away")));
        {
            Dialog dialog;
            Ui::Dialog *ui = A::ui(dialog);
            const QString console = ui->txtConsole->toPlainText();
            QCOMPARE(console.count(QStringLiteral("ressources missing, please check the /assets/ folder")), 1);
            QCOMPARE(ui->lbl_gpu->text(), QStringLiteral("no image"));
            QVERIFY(!ui->lbl_cpu->pixmap(Qt::ReturnByValue).isNull());
        }
        QVERIFY(QFile::rename(QStringLiteral("assets/gpu.jpg.away"), QStringLiteral("assets/gpu.jpg")));
    }

    void closingDumpsUnfinishedJobs()
    {
        {
            Dialog dialog;
            JobFixture::addJob(A::jobModel(dialog), QStringLiteral("1700000000100a.blend"), 1, 5);
            JobFixture::addJob(A::jobModel(dialog), QStringLiteral("1700000000200b.blend"), 1, 3);
            JobFixture::addJob(A::jobModel(dialog), QStringLiteral("1700000000300done.blend"), 1, 1);
            A::jobModel(dialog).cancelJob(QStringLiteral("1700000000300done.blend"), 0);
        }
        QCOMPARE(TestFiles::serverLog(),
                 QStringLiteral("Server dumped: \n1700000000100a.blend; \n1700000000200b.blend; \n\n"));
    }
};

QTEST_MAIN(TestDialog)
#include "tst_dialog.moc"
