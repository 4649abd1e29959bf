// What the Server tab tells of the farm in both views: the current job's
// progress, the workers at work, the line a job's end leaves (and the
// desktop's notification of it), the status page or why there is none.
#include <QBuffer>
#include <QDBusConnection>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWebFrame>
#include <QWebView>
#include <QtTest>

#include "app/dialog.h"
#include "app/headlessnode.h"
#include "common/farmports.h"
#include "support/enginefixture.h"
#include "support/enginejobs.h"
#include "support/standinworkers.h"
#include "support/windowwidget.h"

namespace {
// Loopback addresses: the tasks the window's server sends them stay on this
// machine.
const QString w1 = QStringLiteral("127.0.0.5");
const QString w2 = QStringLiteral("127.0.0.6");
const QString pageTaken = QStringLiteral("Status page not served: port 8080 is already in use by another program");
const QUrl ownPage(QStringLiteral("http://127.0.0.1:%1/").arg(FarmPorts::statusPage));

// Another program on the status page's port, answering with a page of its own.
class PortSquatter
{
public:
    PortSquatter()
    {
        listening = server.listen(QHostAddress::Any, FarmPorts::statusPage);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            while (QTcpSocket *visitor = server.nextPendingConnection()) {
                ++visitors;
                visitor->write("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<p>another program</p>");
                visitor->disconnectFromHost();
                QObject::connect(visitor, &QTcpSocket::disconnected, visitor, &QObject::deleteLater);
            }
        });
    }

    void leave() { server.close(); }

    QTcpServer server;
    bool listening = false;
    int visitors = 0;
};

QWebView *pageView(const Dialog &dialog)
{
    return windowWidget<QWebView>(dialog, "webView");
}

QLabel *pageArea(const Dialog &dialog)
{
    return windowWidget<QLabel>(dialog, "lbl_pageUnavailable");
}

void chooseMode(Dialog &dialog, const char *button)
{
    windowWidget<QRadioButton>(dialog, button)->setChecked(true);
}

// A session bus of the test's own on a socket in its folder; no service can
// be started on it.
class PrivateSessionBus
{
public:
    ~PrivateSessionBus()
    {
        daemon.terminate();
        daemon.waitForFinished(5000);
    }

    // Empty when dbus-daemon is not installed or would not start.
    QString start(const QString &folder)
    {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        QFile config(folder + QStringLiteral("/session.conf"));
        if (program.isEmpty() || !config.open(QIODevice::WriteOnly))
            return QString();
        config.write(QStringLiteral("<busconfig><type>session</type><listen>unix:path=%1/bus</listen>"
                                    "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                    "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                         .arg(folder)
                         .toUtf8());
        config.close();
        daemon.start(program, {QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                               QStringLiteral("--print-address")});
        if (!QTest::qWaitFor([this] { return daemon.canReadLine() || daemon.state() == QProcess::NotRunning; }, 10000))
            return QString();
        return QString::fromUtf8(daemon.readLine()).trimmed();
    }

private:
    QProcess daemon;
};

// The desktop's notification service, as the test plays it.
class NotificationService : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    QStringList received;

public slots:
    uint Notify(const QString &application, uint, const QString &, const QString &summary, const QString &body,
                const QStringList &, const QVariantMap &, int)
    {
        received << application + QLatin1Char('|') + summary + QLatin1Char('|') + body;
        return uint(received.size());
    }
};

// A job as the window names it: its scene and when it was submitted.
QString shownName(Dialog &dialog, const QString &jobID)
{
    const JobModel::Job *job = dialog.server().jobs().job(jobID);
    return job ? job->displayName() : QString();
}

// The current job as the Server tab names it, and its bar.
QString progressShown(const Dialog &dialog)
{
    return windowWidget<QLabel>(dialog, "lbl_job")->text() + QStringLiteral(" | ")
           + windowWidget<QProgressBar>(dialog, "pb_job")->text();
}

// Whether the widget shows in the Server tab as it is now, in either view.
bool shownInServerTab(const Dialog &dialog, const char *name)
{
    return windowWidget<QWidget>(dialog, name)->isVisibleTo(windowWidget<QWidget>(dialog, "ServerTab"));
}

// The view's button hides once the view is there; its slot runs queued.
bool switchView(Dialog &dialog, const char *button)
{
    QPushButton *chosen = windowWidget<QPushButton>(dialog, button);
    chosen->click();
    return QTest::qWaitFor([chosen] { return chosen->isHidden(); }, 10000);
}
} // namespace

class TestServerTab : public QObject
{
    Q_OBJECT

    QTemporaryDir scenes;
    QTemporaryDir busFolder;
    PrivateSessionBus sessionBus;
    QString busAddress;

    QString submit(Dialog &dialog, const QString &name, int startFrame, int endFrame)
    {
        const QString path = scenes.filePath(name);
        return EngineJobs::writeScene(path) ? EngineJobs::submit(dialog.server(), path, startFrame, endFrame)
                                            : QString();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(scenes.isValid() && busFolder.isValid());
        // No job's end here reaches the desktop of whoever runs the tests.
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        qunsetenv("XDG_RUNTIME_DIR");
        busAddress = sessionBus.start(busFolder.path());
    }

    // The bar counts the stored frames of the job and, once a frame has
    // taken its time, shows when the rest should be done; the label counts
    // the workers that have a task. Both show in either view.
    void progressOfTheCurrentJob()
    {
        Dialog dialog;
        ServerEngine &server = dialog.server();
        StandInWorkers workers(server.settings().workerTaskPort);
        QVERIFY(workers.isListening());
        QProgressBar *bar = windowWidget<QProgressBar>(dialog, "pb_job");
        QLabel *atWork = windowWidget<QLabel>(dialog, "lbl_workersAtWork");

        const QString jobID = submit(dialog, QStringLiteral("progress.blend"), 1, 4);
        QVERIFY(!jobID.isEmpty());
        QCOMPARE(progressShown(dialog), shownName(dialog, jobID) + QStringLiteral(": waiting | 0 of 4 frames stored"));
        QCOMPARE(bar->maximum(), 4);
        const QString first = workers.sendNextTo(server, w1);
        const QString second = workers.sendNextTo(server, w2);
        QVERIFY(!first.isEmpty() && !second.isEmpty());
        QCOMPARE(atWork->text(), QStringLiteral("Workers at work: 2"));
        QCOMPARE(progressShown(dialog), shownName(dialog, jobID) + QStringLiteral(": rendering | 0 of 4 frames stored"));

        QVERIFY(EngineFixture::deliver(server, first, w1));
        QVERIFY(EngineFixture::deliver(server, second, w2));
        QCOMPARE(bar->value(), 2);
        const QRegularExpression withEta(QLatin1Char('^') + QRegularExpression::escape(shownName(dialog, jobID))
                                         + QStringLiteral(": rendering \\| 2 of 4 frames stored, ETA \\d+:\\d\\d:\\d\\d$"));
        QVERIFY2(withEta.match(progressShown(dialog)).hasMatch(), qPrintable(progressShown(dialog)));
        QCOMPARE(atWork->text(), QStringLiteral("Workers at work: 0"));

        for (const char *view : {"btn_expertmode", "btn_simplemode"}) {
            for (const char *name : {"lbl_job", "pb_job", "lbl_workersAtWork"})
                QVERIFY2(shownInServerTab(dialog, name), name);
            QVERIFY(switchView(dialog, view));
        }
    }

    // A job that ends hands the bar on to the job behind it; its end line
    // stays.
    void barMovesOnToTheNextJob()
    {
        Dialog dialog;
        ServerEngine &server = dialog.server();
        StandInWorkers workers(server.settings().workerTaskPort);
        QVERIFY(workers.isListening());
        const QString first = submit(dialog, QStringLiteral("first.blend"), 1, 1);
        const QString second = submit(dialog, QStringLiteral("second.blend"), 1, 3);
        QVERIFY(!first.isEmpty() && !second.isEmpty());
        QCOMPARE(progressShown(dialog), shownName(dialog, first) + QStringLiteral(": waiting | 0 of 1 frames stored"));

        QVERIFY(EngineFixture::deliver(server, workers.sendNextTo(server, w1), w1));
        QCOMPARE(progressShown(dialog), shownName(dialog, second) + QStringLiteral(": waiting | 0 of 3 frames stored"));
        QCOMPARE(windowWidget<QProgressBar>(dialog, "pb_job")->maximum(), 3);
        QCOMPARE(windowWidget<QLabel>(dialog, "lbl_jobEnd")->text(),
                 QStringLiteral("Job %1 finished: 1 of 1 frames stored").arg(shownName(dialog, first)));
    }

    void lineAtTheJobsEnd_data()
    {
        QTest::addColumn<int>("startFrame");
        QTest::addColumn<int>("endFrame");
        QTest::addColumn<int>("failingAttempts");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("bar");

        QTest::newRow("every frame stored") << 1 << 2 << 0 << QStringLiteral("Job %1 finished: 2 of 2 frames stored")
                                            << QStringLiteral("%1: finished | 2 of 2 frames stored");
        QTest::newRow("a frame failed on its worker three times")
            << 7 << 7 << 3
            << QStringLiteral("Job %1 finished with 1 of 1 frames failed. Frame 7: 127.0.0.5: no picture (Blender "
                              "failed on the worker).")
            << QStringLiteral("%1: failed | 0 of 1 frames stored, 1 failed");
        // A failed frame goes out again first: its three failures in a row
        // bar the only worker, and the frames left fail with the same reason,
        // named together.
        QTest::newRow("the only worker barred")
            << 1 << 3 << 3
            << QStringLiteral("Job %1 finished with 3 of 3 frames failed. Frame 1: 127.0.0.5: no picture (Blender "
                              "failed on the worker). Frames 2, 3: every worker is barred from the job.")
            << QStringLiteral("%1: failed | 0 of 3 frames stored, 3 failed");
    }

    // Finished or failed, the end stays in the Server tab, in either view,
    // with the frames that failed and why.
    void lineAtTheJobsEnd()
    {
        QFETCH(int, startFrame);
        QFETCH(int, endFrame);
        QFETCH(int, failingAttempts);
        QFETCH(QString, line);
        QFETCH(QString, bar);

        Dialog dialog;
        ServerEngine &server = dialog.server();
        StandInWorkers workers(server.settings().workerTaskPort);
        QVERIFY(workers.isListening());
        QSignalSpy ended(&server, &ServerEngine::jobEnded);
        QLabel *endLine = windowWidget<QLabel>(dialog, "lbl_jobEnd");
        QVERIFY(!shownInServerTab(dialog, "lbl_jobEnd"));

        const QString jobID = submit(dialog, QStringLiteral("end.blend"), startFrame, endFrame);
        QVERIFY(!jobID.isEmpty());
        const JobModel::Job *job = server.jobs().job(jobID);
        // A barred worker gets no task; the hub's next tick fails what it left.
        for (int send = 0; !job->ended() && send < 3 * (endFrame - startFrame + 1); ++send) {
            if (server.workers().worker(w1) && server.workers().worker(w1)->barredJobs.contains(jobID)) {
                server.tick();
                break;
            }
            const QString taskID = workers.sendNextTo(server, w1);
            QVERIFY(!taskID.isEmpty());
            QVERIFY(EngineFixture::deliver(server, taskID, w1, send >= failingAttempts));
        }
        QVERIFY(job->ended());

        QCOMPARE(ended.size(), 1);
        QCOMPARE(endLine->text(), line.arg(shownName(dialog, jobID)));
        QVERIFY(shownInServerTab(dialog, "lbl_jobEnd"));
        QCOMPARE(progressShown(dialog), bar.arg(shownName(dialog, jobID)));
        QVERIFY(switchView(dialog, "btn_expertmode"));
        QVERIFY(shownInServerTab(dialog, "lbl_jobEnd"));
    }

    void desktopNotification_data()
    {
        QTest::addColumn<bool>("bus");
        QTest::addColumn<bool>("service");
        QTest::newRow("no session bus") << false << false;
        QTest::newRow("a bus without the notification service") << true << false;
        QTest::newRow("the notification service") << true << true;
    }

    // A job's end reaches the desktop where it has a notification service,
    // its texts as plain text; elsewhere the window goes on without.
    void desktopNotification()
    {
        QFETCH(bool, bus);
        QFETCH(bool, service);
        if (bus && busAddress.isEmpty())
            QSKIP("dbus-daemon is not installed");
        if (bus)
            qputenv("DBUS_SESSION_BUS_ADDRESS", busAddress.toUtf8());
        NotificationService notifications;
        const QString serviceConnection = QStringLiteral("notification service");
        if (service) {
            QDBusConnection serviceBus = QDBusConnection::connectToBus(busAddress, serviceConnection);
            QVERIFY(serviceBus.isConnected());
            QVERIFY(serviceBus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &notifications,
                                              QDBusConnection::ExportAllSlots));
            QVERIFY(serviceBus.registerService(QStringLiteral("org.freedesktop.Notifications")));
        }

        {
            Dialog dialog;
            ServerEngine &server = dialog.server();
            StandInWorkers workers(server.settings().workerTaskPort);
            QVERIFY(workers.isListening());
            const QString jobID = submit(dialog, QStringLiteral("ends&<b>.blend"), 1, 1);
            QVERIFY(!jobID.isEmpty());
            QVERIFY(EngineFixture::deliver(server, workers.sendNextTo(server, w1), w1));
            const QString line = QStringLiteral("Job %1 finished: 1 of 1 frames stored").arg(shownName(dialog, jobID));
            QCOMPARE(windowWidget<QLabel>(dialog, "lbl_jobEnd")->text(), line);
            if (service) {
                QTRY_COMPARE(notifications.received,
                             QStringList{QStringLiteral("Brenvik Renderfarm|Render job finished|") + line.toHtmlEscaped()});
            }
        }
        QCOMPARE(notifications.received.size(), service ? 1 : 0);
        QDBusConnection::disconnectFromBus(serviceConnection);
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

    // The window says so on its console and where the page would be, and its
    // view stays off the other program's page; once the port is free the
    // next server start shows this server's page.
    void statusPagePortTaken()
    {
        PortSquatter squatter;
        QVERIFY(squatter.listening);
        Dialog dialog;
        chooseMode(dialog, "rb_Server");
        QVERIFY(dialog.server().isRunning());
        QVERIFY2(serverConsoleLines(dialog).contains(pageTaken), qPrintable(serverConsoleText(dialog)));
        QCOMPARE(dialog.server().statusPageFailure(), pageTaken);
        QVERIFY(!pageArea(dialog)->isHidden());
        QCOMPARE(pageArea(dialog)->text(), pageTaken);
        QVERIFY(pageView(dialog)->isHidden());
        QCOMPARE(pageView(dialog)->page()->mainFrame()->requestedUrl(), QUrl(QStringLiteral("about:blank")));

        // Expert Mode shows the console in place of the page area, Simple
        // Mode the message again.
        QVERIFY(switchView(dialog, "btn_expertmode"));
        QVERIFY(pageArea(dialog)->isHidden());
        QVERIFY(pageView(dialog)->isHidden());
        QVERIFY(switchView(dialog, "btn_simplemode"));
        QVERIFY(!pageArea(dialog)->isHidden());
        QVERIFY(pageView(dialog)->isHidden());

        squatter.leave();
        chooseMode(dialog, "rb_Client");
        chooseMode(dialog, "rb_Server");
        QCOMPARE(dialog.server().statusPageFailure(), QString());
        QVERIFY(pageArea(dialog)->isHidden());
        QVERIFY(!pageView(dialog)->isHidden());
        QTRY_COMPARE(pageView(dialog)->page()->mainFrame()->requestedUrl(), ownPage);
        QCOMPARE(squatter.visitors, 0);
    }

    // Without a window the line goes to standard output with the others.
    void statusPagePortTakenHeadless()
    {
        PortSquatter squatter;
        QVERIFY(squatter.listening);
        QBuffer output;
        QVERIFY(output.open(QIODevice::WriteOnly));
        StartOptions options;
        options.headless = true;
        options.mode = StartOptions::Mode::Server;
        HeadlessNode node(options, output);
        QVERIFY(node.server().isRunning());
        const QString printed = QString::fromUtf8(output.data());
        QVERIFY2(printed.contains(QStringLiteral("server| ") + pageTaken), qPrintable(printed));
    }
};

QTEST_MAIN(TestServerTab)
#include "tst_servertab.moc"
