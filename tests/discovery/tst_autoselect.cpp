// Auto Select against a small datagram peer on loopback: the AutoSelect
// object with short phases on ports of its own, then the window's part (its
// countdown, its mode switch on a server's answer) on the real ports.
#include <QDateTime>
#include <QNetworkDatagram>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTimer>
#include <QUdpSocket>
#include <QtTest>

#include "app/dialog.h"
#include "common/farmports.h"
#include "discovery/autoselect.h"
#include "discovery/modeswitch.h"
#include "worker/client.h"


// Runs the real sockets and timers against peers in the same thread, so each wait has to keep the
// event loop turning. The first tests build AutoSelect or ModeSwitch with short phases and a clock
// they move by hand; the later ones build a whole Dialog and look up its controls by name. This
// class opens private state of AutoSelect to both: closing the socket makes it deaf, while setting
// the deadline or the phase flag puts the window into a state that would otherwise take seconds to
// reach. Absence is checked only after a later event has shown that the earlier one was handled.
class AutoSelectTestAccess
{
public:
    static QUdpSocket &socket(AutoSelect &a) { return a.socket; }
    // A reference, so that a test can assign it. It is a time in milliseconds on the object's
    // clock, which for the window's object is the time since the epoch.
    static qint64 &deadline(AutoSelect &a) { return a.deadline; }
    static bool &priorityPhaseActive(AutoSelect &a) { return a.priorityPhaseActive; }
};

namespace {
const quint16 serverPort = FarmPorts::serverUdp;
const quint16 autoSelectPort = FarmPorts::autoSelectUdp;
// The object's own ports, apart from the window's.
const quint16 testPort = 26670;
// Apart from the real server port, so that queries of the object's tests do not reach a server
// running on the network.
const quint16 testServerPort = 26669;
const int shortPriorityPhaseMs = 300;
const int shortQueryWaitMs = 200;
// Far longer than any phase of these tests.
const int waitMs = 10000;
// The source address the machine's broadcasts must carry. Tests that compare a sender with it need
// a network interface set up with this address.
const QString vethAddress = QStringLiteral("10.231.0.1");

class Peer
{
public:
    // With port 0 the system picks a free one. A failed QVERIFY here leaves only this constructor:
    // the test is marked as failed but runs on with an unbound socket.
    explicit Peer(const QString &address, quint16 port = 0) { QVERIFY(socket.bind(QHostAddress(address), port)); }
    void send(const QByteArray &datagram, quint16 port = testPort,
              const QHostAddress &to = QHostAddress(QStringLiteral("127.0.0.1")))
    {
        socket.writeDatagram(datagram, to, port);
    }
    // Waits with the event loop running, so the timers and sockets of the object under test go on
    // meanwhile. A timeout gives an invalid datagram with empty data; a timeout of 0 asks only for
    // what has already come.
    QNetworkDatagram receive(int timeoutMs)
    {
        if (!QTest::qWaitFor([this] { return socket.hasPendingDatagrams(); }, timeoutMs))
            return QNetworkDatagram();
        return socket.receiveDatagram();
    }

private:
    QUdpSocket socket;
};

// Sends `datagram` from `sender` and waits until it has been handled: a
// socket's datagrams are handled in the order they came, and a priority sent
// after it is heard.
bool handled(AutoSelect &autoSelect, const QString &sender, const QByteArray &datagram, quint16 port)
{
    // Both datagrams leave from one socket, which keeps them in order on loopback. The marker
    // 77777 lies above 30000, the highest priority a machine gives itself, so it cannot be
    // mistaken for a real one. Use it once for each object: a marker still listed from an earlier
    // call would end the wait too soon.
    Peer peer(sender);
    peer.send(datagram, port);
    peer.send("p#77777", port);
    return QTest::qWaitFor([&autoSelect]() { return autoSelect.heardPriorities().contains(77777); }, waitMs);
}

// The window as a person finds it: its controls by name.
template <typename Control>
Control *control(Dialog &dialog, const char *name)
{
    // Null if no child has both this name and this type. A control renamed in the window therefore
    // breaks these tests when they run, not when they are compiled.
    return dialog.findChild<Control *>(QLatin1String(name));
}

QTimer *displayTimer(Dialog &dialog)
{
    return control<QTimer>(dialog, "autoSelectDisplayTimer");
}

// Calls the slot by name through the meta-object, so it need not be public. Within one thread the
// call is direct, and the label is up to date on return.
void refreshDisplay(Dialog &dialog)
{
    QMetaObject::invokeMethod(&dialog, "refreshAutoServerDisplay");
}

// The title of a fresh window, to which the tests add the prefix of a mode, as in "[Client] ".
QString titleBase()
{
    return Dialog().windowTitle();
}

QStringList tabTexts(QTabWidget *tabs)
{
    QStringList texts;
    for (int i = 0; i < tabs->count(); ++i)
        texts << tabs->tabText(i);
    return texts;
}

// Short phases on the test's own ports, on a clock the test moves.
AutoSelect::Settings shortSettings(qint64 *now)
{
    // The clock reads through the pointer, so `now` must outlive the object; the tests declare it
    // first. It serves only the remaining time: the phases themselves end by real timers, even
    // while `now` stands still.
    AutoSelect::Settings settings;
    settings.port = testPort;
    settings.serverPort = testServerPort;
    settings.priorityPhaseMs = shortPriorityPhaseMs;
    settings.serverQueryWaitMs = shortQueryWaitMs;
    settings.clock = [now]() { return *now; };
    return settings;
}

// Reads the first argument of each recorded signal as the phase, in the order of emission.
QList<AutoSelect::Phase> phasesOf(const QSignalSpy &spy)
{
    QList<AutoSelect::Phase> phases;
    for (const QList<QVariant> &arguments : spy)
        phases << arguments.first().value<AutoSelect::Phase>();
    return phases;
}
} // namespace

class TestAutoSelect : public QObject
{
    Q_OBJECT

private slots:
    // The spies keep signal arguments as QVariant, which needs the type known to the meta-type
    // system before the first spy is made.
    void initTestCase() { qRegisterMetaType<AutoSelect::Phase>(); }

    // AutoSelect on its own

    void ownPriorityHeard()
    {
        qint64 now = 1000000;
        AutoSelect autoSelect(shortSettings(&now));
        QVERIFY(autoSelect.priority() <= 30000);
        QVERIFY(!autoSelect.searching());
        autoSelect.startPriorityPhase();
        QVERIFY(autoSelect.searching());
        // The broadcast leaves through veth0 and comes back from its dotted address.
        QTRY_VERIFY(autoSelect.heardPriorities().contains(autoSelect.priority()));
        QCOMPARE(autoSelect.heardPriorities().value(autoSelect.priority()).toString(), vethAddress);
    }

    // One priority datagram when the phase starts, the query when it ends
    // having heard one, and the end of the query's wait after that.
    void phases()
    {
        qint64 now = 1000000;
        AutoSelect autoSelect(shortSettings(&now));
        // Another machine's priority makes the query due; then this test
        // takes the object's own port to see its priority datagram.
        Peer(QStringLiteral("127.0.0.7")).send("p#17");
        // The object must have heard the peer before its socket is closed. The 17 comes before the
        // phase starts and still counts when it ends, so starting a phase must not empty the list.
        QTRY_VERIFY(autoSelect.heardPriorities().contains(17));
        // Frees the port for the peer bound next. The object hears nothing from here on but can
        // still send, as the datagrams received below show.
        AutoSelectTestAccess::socket(autoSelect).close();
        Peer peers(QStringLiteral("0.0.0.0"), testPort);
        Peer server(QStringLiteral("0.0.0.0"), testServerPort);
        QSignalSpy phaseSpy(&autoSelect, &AutoSelect::phaseChanged);
        QSignalSpy queryWaitEnded(&autoSelect, &AutoSelect::queryWaitEnded);

        autoSelect.startPriorityPhase();
        // No event loop turn lies between the call and this check: the signal has to come from
        // within startPriorityPhase().
        QCOMPARE(phasesOf(phaseSpy), QList<AutoSelect::Phase>{AutoSelect::Phase::Priority});
        QVERIFY(autoSelect.searching());
        // Exact values are possible because the test's clock stands still: 300 at first, then 200
        // after it is moved by 100.
        QCOMPARE(autoSelect.remainingMs(), qint64(shortPriorityPhaseMs));
        now += 100;
        QCOMPARE(autoSelect.remainingMs(), qint64(shortPriorityPhaseMs - 100));

        const QNetworkDatagram priority = peers.receive(waitMs);
        QCOMPARE(priority.data(), QByteArray("p#") + QByteArray::number(autoSelect.priority()));
        // Plain decimal without leading zeros and at most five digits, which is enough for 30000.
        QVERIFY(QRegularExpression(QStringLiteral("^p#(0|[1-9][0-9]{0,4})$"))
                    .match(QString::fromLatin1(priority.data()))
                    .hasMatch());
        // Compared as numbers, so it does not matter whether the socket reports the address as
        // IPv4 or as mapped IPv6.
        QCOMPARE(priority.destinationAddress().toIPv4Address(),
                 QHostAddress(QHostAddress::Broadcast).toIPv4Address());
        QCOMPARE(priority.senderAddress(), QHostAddress(vethAddress));

        const QNetworkDatagram query = server.receive(waitMs);
        QCOMPARE(query.data(), QByteArray("TALVESERVER"));
        QCOMPARE(query.destinationAddress().toIPv4Address(), QHostAddress(QHostAddress::Broadcast).toIPv4Address());
        // No wait is needed: sender and receiver share a thread, so the handler that sent the
        // query has finished by the time it is received.
        QCOMPARE(phasesOf(phaseSpy), (QList<AutoSelect::Phase>{AutoSelect::Phase::Priority, AutoSelect::Phase::Query}));
        QVERIFY(!autoSelect.searching());
        // The deadline was set anew for the query's wait. The clock has not moved since the 100
        // above, so the full 200 are left.
        QCOMPARE(autoSelect.remainingMs(), qint64(shortQueryWaitMs));

        QTRY_COMPARE_WITH_TIMEOUT(queryWaitEnded.size(), 1, waitMs);
        // Whoever runs Auto Select starts the next phase.
        QVERIFY(!autoSelect.searching());
        // The end of the wait is announced by queryWaitEnded alone, without a third phase change.
        QCOMPARE(phaseSpy.size(), 2);
    }

    // Nothing heard, not even itself (its datagram lost, the network not up
    // yet): no query, but the end of a query's wait all the same, so that its
    // runner tries again; no phase of its own until a restart.
    void phaseWithoutPrioritiesEndsIdle()
    {
        qint64 now = 1000000;
        AutoSelect autoSelect(shortSettings(&now));
        // With its socket closed the object misses even its own broadcast, so the list of
        // priorities stays empty.
        AutoSelectTestAccess::socket(autoSelect).close();
        Peer server(QStringLiteral("0.0.0.0"), testServerPort);
        QSignalSpy phaseSpy(&autoSelect, &AutoSelect::phaseChanged);
        QSignalSpy queryWaitEnded(&autoSelect, &AutoSelect::queryWaitEnded);
        autoSelect.startPriorityPhase();
        QTRY_COMPARE_WITH_TIMEOUT(phaseSpy.size(), 2, waitMs);
        QCOMPARE(phasesOf(phaseSpy), (QList<AutoSelect::Phase>{AutoSelect::Phase::Priority, AutoSelect::Phase::Idle}));
        // Idle still counts as searching, although the time left is now that of a query's wait.
        QVERIFY(autoSelect.searching());
        QCOMPARE(autoSelect.remainingMs(), qint64(shortQueryWaitMs));
        // A plain start does nothing in the idle phase; only the restart() further down begins a
        // new one.
        autoSelect.startPriorityPhase();
        QCOMPARE(phaseSpy.size(), 2);

        QTRY_COMPARE_WITH_TIMEOUT(queryWaitEnded.size(), 1, waitMs);
        // Looking once is enough: the wait is over, so a query would have been sent long before.
        QVERIFY(!server.receive(0).isValid());
        autoSelect.restart();
        QCOMPARE(phasesOf(phaseSpy).last(), AutoSelect::Phase::Priority);
    }

    // A machine that heard nothing at first (here: its socket shut until
    // the network is "up") still joins the server in a later cycle.
    void emptyPhaseThenServerJoined()
    {
        qint64 now = 1000000;
        bool workerRunning = false;
        // Stands in for the window: the second callback only records whether the worker is to run.
        // The flag is declared before the object, since the callback refers to it.
        ModeSwitch modes(
            shortSettings(&now), [](bool) {}, [&workerRunning](bool run) { workerRunning = run; },
            [] { return false; });
        AutoSelect &autoSelect = modes.autoSelect();
        AutoSelectTestAccess::socket(autoSelect).close();
        QSignalSpy phaseSpy(&autoSelect, &AutoSelect::phaseChanged);
        modes.begin();
        QTRY_VERIFY_WITH_TIMEOUT(phasesOf(phaseSpy).contains(AutoSelect::Phase::Idle), waitMs);
        // From now on the object hears its own broadcast. The idle wait of 200 ms ends, a new
        // priority phase of 300 ms follows, and this time it ends with a query.
        QVERIFY(AutoSelectTestAccess::socket(autoSelect).bind(QHostAddress::Any, testPort));

        Peer server(QStringLiteral("0.0.0.0"), testServerPort);
        const QNetworkDatagram query = server.receive(waitMs);
        QCOMPARE(query.data(), QByteArray("TALVESERVER"));
        // The answer goes back to the address the query came from, to the port where Auto Select
        // listens. It comes after the priority phase, so it is acted on.
        server.send("s#", testPort, query.senderAddress());
        QTRY_COMPARE_WITH_TIMEOUT(modes.mode(), ModeSwitch::Mode::Client, waitMs);
        QVERIFY(workerRunning);
    }

    // A phase starts once, a held one only on restart; restarting keeps the priority.
    void startHoldRestart()
    {
        qint64 now = 1000000;
        AutoSelect::Settings settings = shortSettings(&now);
        // Ten seconds, so that no phase ends by itself here and each counted signal comes from a
        // call in this test.
        settings.priorityPhaseMs = waitMs;
        AutoSelect autoSelect(settings);
        AutoSelectTestAccess::socket(autoSelect).close();
        Peer peers(QStringLiteral("0.0.0.0"), testPort);
        QSignalSpy phaseSpy(&autoSelect, &AutoSelect::phaseChanged);
        const quint32 priority = autoSelect.priority();

        // While held, a plain start has no effect; restart() lifts the hold and starts at once.
        autoSelect.hold();
        autoSelect.startPriorityPhase();
        QCOMPARE(phaseSpy.size(), 0);
        autoSelect.restart();
        QCOMPARE(phaseSpy.size(), 1);
        autoSelect.startPriorityPhase();
        QCOMPARE(phaseSpy.size(), 1);
        now += 1000;
        autoSelect.restart();
        QCOMPARE(phaseSpy.size(), 2);
        // The full ten seconds again, not the nine that were left of the first phase.
        QCOMPARE(autoSelect.remainingMs(), qint64(waitMs));
        QCOMPARE(autoSelect.priority(), priority);

        const QByteArray sent = QByteArray("p#") + QByteArray::number(priority);
        // One datagram for each of the two phases that started. The refused starts sent none, or
        // the priority would have gone out more often.
        QCOMPARE(peers.receive(waitMs).data(), sent);
        QCOMPARE(peers.receive(waitMs).data(), sent);
    }

    // What one datagram on the port does; a machine whose own server runs
    // hears its own answer and stays put.
    void datagrams_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<bool>("ownServerRuns");
        QTest::addColumn<QList<quint32>>("priorities");
        QTest::addColumn<bool>("serverFound");
        QTest::newRow("priority") << QByteArray("p#123") << false << QList<quint32>{123} << false;
        QTest::newRow("largest") << QByteArray("p#30000") << false << QList<quint32>{30000} << false;
        // Text without a number counts as priority 0; the datagram is not dropped.
        QTest::newRow("no number") << QByteArray("p#abc") << false << QList<quint32>{0} << false;
        // Both marks are taken out and the rest is joined: "1" and "2" become 12.
        QTest::newRow("every p# removed") << QByteArray("p#1p#2") << false << QList<quint32>{12} << false;
        // The literal is split because "\06" would be read as a single character. The length 6
        // keeps the zero byte and the "6" in the datagram, and reading must stop at the zero byte.
        QTest::newRow("up to a zero byte") << QByteArray("p#45\0" "6", 6) << false << QList<quint32>{45} << false;
        QTest::newRow("priority not at the start") << QByteArray("xp#5") << false << QList<quint32>{} << false;
        QTest::newRow("priority in upper case") << QByteArray("P#6") << false << QList<quint32>{} << false;
        // A running server of its own silences only answers; priorities are still collected.
        QTest::newRow("priority, own server runs") << QByteArray("p#9") << true << QList<quint32>{9} << false;
        QTest::newRow("answer") << QByteArray("s#") << false << QList<quint32>{} << true;
        QTest::newRow("answer, own server runs") << QByteArray("s#") << true << QList<quint32>{} << false;
        QTest::newRow("answer with more") << QByteArray("s#x") << false << QList<quint32>{} << true;
        QTest::newRow("answer not at the start") << QByteArray("xs#") << false << QList<quint32>{} << false;
        QTest::newRow("answer in upper case") << QByteArray("S#") << false << QList<quint32>{} << false;
    }

    void datagrams()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(bool, ownServerRuns);
        QFETCH(QList<quint32>, priorities);
        QFETCH(bool, serverFound);
        qint64 now = 1000000;
        AutoSelect autoSelect(shortSettings(&now));
        autoSelect.setServerRunningCheck([ownServerRuns]() { return ownServerRuns; });
        QSignalSpy found(&autoSelect, &AutoSelect::serverFound);
        QVERIFY(handled(autoSelect, QStringLiteral("127.0.0.7"), datagram, testPort));
        QCOMPARE(found.size(), serverFound ? 1 : 0);
        // The marker sent by handled() is in the list too and has to go before the comparison.
        QList<quint32> heard = autoSelect.heardPriorities().keys();
        heard.removeOne(77777);
        QCOMPARE(heard, priorities);
        for (quint32 priority : priorities)
            QCOMPARE(autoSelect.heardPriorities().value(priority), QHostAddress(QStringLiteral("127.0.0.7")));
    }

    void samePriorityKeepsLaterSender()
    {
        qint64 now = 1000000;
        AutoSelect autoSelect(shortSettings(&now));
        Peer(QStringLiteral("127.0.0.7")).send("p#4242");
        // Waiting here proves that the first sender was stored, so the address seen below must
        // have replaced it.
        QTRY_VERIFY(autoSelect.heardPriorities().contains(4242));
        Peer(QStringLiteral("127.0.0.8")).send("p#4242");
        QTRY_COMPARE(autoSelect.heardPriorities().value(4242), QHostAddress(QStringLiteral("127.0.0.8")));
    }

    // The window

    void countdown_data()
    {
        // The extra 3 ms allow for the time between setting the deadline and drawing the text:
        // 6803 still shows 6.80 once 3 ms have passed.
        QTest::addColumn<bool>("searching");
        QTest::addColumn<qint64>("remainingMs");
        QTest::addColumn<QString>("text");
        QTest::newRow("priority phase") << true << qint64(6803) << "Auto Select [searching...] (6.80 sec remaining)";
        QTest::newRow("end of a priority phase")
            << true << qint64(203) << "Auto Select [searching...] (0.20 sec remaining)";
        QTest::newRow("query phase") << false << qint64(4503) << "Auto Select [waiting...] (4.50 sec remaining)";
    }

    void countdown()
    {
        QFETCH(bool, searching);
        QFETCH(qint64, remainingMs);
        QFETCH(QString, text);
        Dialog dialog;
        AutoSelect &autoSelect = dialog.modes().autoSelect();
        AutoSelectTestAccess::priorityPhaseActive(autoSelect) = searching;
        // The window's object runs on the real clock, so the deadline is set relative to the
        // current time.
        AutoSelectTestAccess::deadline(autoSelect) = QDateTime::currentMSecsSinceEpoch() + remainingMs;
        refreshDisplay(dialog);
        QCOMPARE(control<QRadioButton>(dialog, "rb_AutoSelect")->text(), text);
        QVERIFY(displayTimer(dialog)->isActive());
    }

    void countdownEnds()
    {
        Dialog dialog;
        // A deadline of now leaves nothing to count, so the refresh must write the final text and
        // stop its own timer.
        AutoSelectTestAccess::deadline(dialog.modes().autoSelect()) = QDateTime::currentMSecsSinceEpoch();
        refreshDisplay(dialog);
        QCOMPARE(control<QRadioButton>(dialog, "rb_AutoSelect")->text(), QStringLiteral("Auto Select (done)"));
        QVERIFY(!displayTimer(dialog)->isActive());
    }

    // A server's answer to the query makes the machine a worker; during the
    // priority phase it is ignored.
    void serverAnswerMakesWorker()
    {
        // Takes the port where a real server would listen, so that the window's query arrives
        // here.
        Peer server(QStringLiteral("0.0.0.0"), FarmPorts::serverUdp);
        Dialog dialog;
        
        AutoSelect *autoSelect = &dialog.modes().autoSelect();
        // Once this returns, the answer has been handled, so the checks that nothing changed do
        // not merely come too early.
        QVERIFY(handled(*autoSelect, QStringLiteral("127.0.0.9"), "s#", autoSelectPort));
        QCOMPARE(tabTexts(control<QTabWidget>(dialog, "tabWidget")), QStringList({QStringLiteral("Select")}));
        QVERIFY(!dialog.worker().isRunning());
        // The text is drawn by the display timer, so it may take a moment to appear.
        QTRY_VERIFY(control<QRadioButton>(dialog, "rb_AutoSelect")->text().startsWith(QStringLiteral("Auto Select [searching...] (")));

        // The phase ends at once instead of after its seven seconds.
        dialog.stopPriorityBroadcastSlot();
        const QNetworkDatagram query = server.receive(waitMs);
        QCOMPARE(query.data(), QByteArray("TALVESERVER"));
        QVERIFY(!autoSelect->searching());
        server.send("s#", autoSelectPort, query.senderAddress());

        // Waits for the switch by its tabs; the checks after it expect title, buttons and worker
        // to have changed along with them.
        QTRY_COMPARE(tabTexts(control<QTabWidget>(dialog, "tabWidget")), QStringList({QStringLiteral("Select"), QStringLiteral("Client")}));
        QCOMPARE(control<QTabWidget>(dialog, "tabWidget")->currentIndex(), 1);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("[Client] ") + titleBase());
        QCOMPARE(control<QRadioButton>(dialog, "rb_Client")->text(), QStringLiteral("Client (running)"));
        QVERIFY(control<QRadioButton>(dialog, "rb_Client")->isChecked());
        QCOMPARE(control<QRadioButton>(dialog, "rb_AutoSelect")->text(), QStringLiteral("Auto Select (done)"));
        QVERIFY(dialog.worker().isRunning());
        QVERIFY(!dialog.server().isRunning());
    }

    void serverIgnoresAnswers()
    {
        Dialog dialog;
        
        control<QRadioButton>(dialog, "rb_Server")->setChecked(true);
        // The wait for the marker makes sure the answer was read before the worker is found
        // stopped.
        QVERIFY(handled(dialog.modes().autoSelect(), QStringLiteral("127.0.0.7"), "s#", autoSelectPort));
        QVERIFY(dialog.server().isRunning());
        QVERIFY(!dialog.worker().isRunning());
        QCOMPARE(dialog.windowTitle(), QStringLiteral("[Server] ") + titleBase());
    }

    void reenteringKeepsPriority()
    {
        Dialog dialog;
        
        const quint32 priority = dialog.modes().autoSelect().priority();
        control<QRadioButton>(dialog, "rb_Server")->setChecked(true);
        // Shows that server mode was really entered, with its three tabs, before going back to
        // Auto Select.
        QCOMPARE(control<QTabWidget>(dialog, "tabWidget")->count(), 3);
        control<QRadioButton>(dialog, "rb_AutoSelect")->setChecked(true);
        QCOMPARE(dialog.modes().autoSelect().priority(), priority);
        QCOMPARE(tabTexts(control<QTabWidget>(dialog, "tabWidget")), QStringList({QStringLiteral("Select")}));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("[Auto Select] ") + titleBase());
        QCOMPARE(control<QRadioButton>(dialog, "rb_Client")->text(), QStringLiteral("Client (stopped)"));
        QCOMPARE(control<QRadioButton>(dialog, "rb_Server")->text(), QStringLiteral("Server (stopped)"));
        QVERIFY(!dialog.server().isRunning());
        // Choosing Auto Select again must start a new phase and the countdown display, not just
        // restore the labels.
        QVERIFY(dialog.modes().autoSelect().searching());
        QVERIFY(displayTimer(dialog)->isActive());
    }

    // The end of a query's wait starts the next cycle only while Auto Select
    // is still chosen.
    void queryWaitEnd_data()
    {
        QTest::addColumn<bool>("autoSelectChosen");
        QTest::newRow("Auto Select chosen") << true;
        QTest::newRow("Server chosen") << false;
    }

    void queryWaitEnd()
    {
        QFETCH(bool, autoSelectChosen);
        Dialog dialog;
        
        AutoSelect *autoSelect = &dialog.modes().autoSelect();
        if (autoSelectChosen)
            control<QRadioButton>(dialog, "rb_AutoSelect")->setChecked(true);
        else
            control<QRadioButton>(dialog, "rb_Server")->setChecked(true);
        const QString title = dialog.windowTitle();
        // Puts the object past its priority phase. If it is searching afterwards, the signal must
        // have started a new one.
        AutoSelectTestAccess::priorityPhaseActive(*autoSelect) = false;
        // Emitted by hand instead of waiting for the timer. The checks follow without a wait, so
        // the window has to react within this call.
        emit autoSelect->queryWaitEnded();
        QCOMPARE(autoSelect->searching(), autoSelectChosen);
        QCOMPARE(dialog.server().isRunning(), !autoSelectChosen);
        QCOMPARE(dialog.windowTitle(),
                 autoSelectChosen ? QStringLiteral("[Auto Select] ") + titleBase() : title);
    }
};

// Creates the application object that the windows need and whose event loop serves the sockets and
// timers.
QTEST_MAIN(TestAutoSelect)
#include "tst_autoselect.moc"
