// Auto Select against a small datagram peer on loopback.
#include <QDateTime>
#include <QNetworkDatagram>
#include <QRadioButton>
#include <QTabWidget>
#include <QTimer>
#include <QUdpSocket>
#include <QtTest>

#include "app/dialog.h"
#include "transport/client.h"
#include "ui_dialog.h"

class DialogTestAccess
{
public:
    static Ui::Dialog *ui(Dialog &d) { return d.ui; }
    static QMap<quint32, QHostAddress> &serverPriorities(Dialog &d) { return d.serverPriorities; }
    static quint32 serverPriority(Dialog &d) { return d.serverPriority; }
    static bool &priorityBroadcastActive(Dialog &d) { return d.priorityBroadcastActive; }
    static qint64 &autoSelectDeadline(Dialog &d) { return d.autoSelectDeadline; }
    static QTimer *displayTimer(Dialog &d) { return d.autoSelectDisplayTimer; }
    static void refreshDisplay(Dialog &d) { d.refreshAutoServerDisplay(); }
    static bool serverRunning(Dialog &d) { return d.serverRunning; }
    static Client *client(Dialog &d) { return d.client; }
    static QString windowTitleBase(Dialog &d) { return d.windowTitleBase; }
};
using A = DialogTestAccess;

namespace {
const quint16 serverPort = 6669;
const quint16 autoSelectPort = 6670;

class Peer
{
public:
    explicit Peer(const QString &address, quint16 port = 0) { QVERIFY(socket.bind(QHostAddress(address), port)); }
    void send(const QByteArray &datagram, const QHostAddress &to = QHostAddress(QStringLiteral("127.0.0.1")),
              quint16 port = autoSelectPort)
    {
        socket.writeDatagram(datagram, to, port);
    }
    QNetworkDatagram receive(int timeoutMs)
    {
        if (!QTest::qWaitFor([this] { return socket.hasPendingDatagrams(); }, timeoutMs))
            return QNetworkDatagram();
        return socket.receiveDatagram();
    }

private:
    QUdpSocket socket;
};

QStringList tabTexts(QTabWidget *tabs)
{
    QStringList texts;
    for (int i = 0; i < tabs->count(); ++i)
        texts << tabs->tabText(i);
    return texts;
}
} // namespace

class TestAutoSelect : public QObject
{
    Q_OBJECT

private slots:
    void ownPriorityHeard()
    {
        Dialog dialog;
        QVERIFY(A::serverPriority(dialog) <= 30000);
        QVERIFY(A::priorityBroadcastActive(dialog));
        // The broadcast leaves through veth0 and comes back from its dotted address.
        QTRY_VERIFY(A::serverPriorities(dialog).contains(A::serverPriority(dialog)));
        QCOMPARE(A::serverPriorities(dialog).value(A::serverPriority(dialog)).toString(),
                 QStringLiteral("10.231.0.1"));
    }

    void priorityDatagrams_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<bool>("recorded");
        QTest::addColumn<quint32>("priority");
        QTest::newRow("priority") << QByteArray("p#123") << true << quint32(123);
        QTest::newRow("largest") << QByteArray("p#30000") << true << quint32(30000);
        QTest::newRow("no number") << QByteArray("p#abc") << true << quint32(0);
        QTest::newRow("every p# removed") << QByteArray("p#1p#2") << true << quint32(12);
        QTest::newRow("not at the start") << QByteArray("xp#5") << false << quint32(5);
        QTest::newRow("upper case") << QByteArray("P#6") << false << quint32(6);
    }

    void priorityDatagrams()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(bool, recorded);
        QFETCH(quint32, priority);
        Dialog dialog;
        QMap<quint32, QHostAddress> &priorities = A::serverPriorities(dialog);
        QTRY_VERIFY(priorities.contains(A::serverPriority(dialog)));
        priorities.remove(priority);
        Peer peer(QStringLiteral("127.0.0.7"));
        peer.send(datagram);
        peer.send("p#77777");
        QTRY_VERIFY(priorities.contains(77777));
        QCOMPARE(priorities.contains(priority), recorded);
        if (recorded)
            QCOMPARE(priorities.value(priority), QHostAddress(QStringLiteral("127.0.0.7")));
    }

    void samePriorityKeepsLaterSender()
    {
        Dialog dialog;
        Peer(QStringLiteral("127.0.0.7")).send("p#4242");
        QTRY_VERIFY(A::serverPriorities(dialog).contains(4242));
        Peer(QStringLiteral("127.0.0.8")).send("p#4242");
        QTRY_COMPARE(A::serverPriorities(dialog).value(4242), QHostAddress(QStringLiteral("127.0.0.8")));
    }

    void countdown_data()
    {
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
        A::priorityBroadcastActive(dialog) = searching;
        A::autoSelectDeadline(dialog) = QDateTime::currentMSecsSinceEpoch() + remainingMs;
        A::refreshDisplay(dialog);
        QCOMPARE(A::ui(dialog)->rb_AutoSelect->text(), text);
        QVERIFY(A::displayTimer(dialog)->isActive());
    }

    void countdownEnds()
    {
        Dialog dialog;
        A::autoSelectDeadline(dialog) = QDateTime::currentMSecsSinceEpoch();
        A::refreshDisplay(dialog);
        QCOMPARE(A::ui(dialog)->rb_AutoSelect->text(), QStringLiteral("Auto Select (done)"));
        QVERIFY(!A::displayTimer(dialog)->isActive());
    }

    // A server's answer to the query makes the machine a worker; during the
    // priority phase it is ignored.
    void serverAnswerMakesWorker()
    {
        Peer server(QStringLiteral("0.0.0.0"), serverPort);
        Dialog dialog;
        Ui::Dialog *ui = A::ui(dialog);
        Peer early(QStringLiteral("127.0.0.9"));
        early.send("s#");
        QTest::qWait(500);
        QCOMPARE(tabTexts(ui->tabWidget), QStringList({QStringLiteral("Select")}));
        QVERIFY(!A::client(dialog)->isRunning());
        QVERIFY(ui->rb_AutoSelect->text().startsWith(QStringLiteral("Auto Select [searching...] (")));

        const QNetworkDatagram query = server.receive(9000);
        QCOMPARE(query.data(), QByteArray("TALVESERVER"));
        QVERIFY(!A::priorityBroadcastActive(dialog));
        server.send("s#", query.senderAddress(), autoSelectPort);

        QTRY_COMPARE(tabTexts(ui->tabWidget), QStringList({QStringLiteral("Select"), QStringLiteral("Client")}));
        QCOMPARE(ui->tabWidget->currentIndex(), 1);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("[Client] ") + A::windowTitleBase(dialog));
        QCOMPARE(ui->rb_Client->text(), QStringLiteral("Client (running)"));
        QVERIFY(ui->rb_Client->isChecked());
        QCOMPARE(ui->rb_AutoSelect->text(), QStringLiteral("Auto Select (done)"));
        QVERIFY(A::client(dialog)->isRunning());
        QVERIFY(!A::serverRunning(dialog));
    }

    void serverIgnoresAnswers()
    {
        Dialog dialog;
        Ui::Dialog *ui = A::ui(dialog);
        ui->rb_Server->setChecked(true);
        Peer peer(QStringLiteral("127.0.0.7"));
        peer.send("s#");
        peer.send("p#77777");
        QTRY_VERIFY(A::serverPriorities(dialog).contains(77777));
        QVERIFY(A::serverRunning(dialog));
        QVERIFY(!A::client(dialog)->isRunning());
        QCOMPARE(dialog.windowTitle(), QStringLiteral("[Server] ") + A::windowTitleBase(dialog));
    }

    void reenteringKeepsPriority()
    {
        Dialog dialog;
        Ui::Dialog *ui = A::ui(dialog);
        const quint32 priority = A::serverPriority(dialog);
        ui->rb_Server->setChecked(true);
        QCOMPARE(ui->tabWidget->count(), 3);
        ui->rb_AutoSelect->setChecked(true);
        QCOMPARE(A::serverPriority(dialog), priority);
        QCOMPARE(tabTexts(ui->tabWidget), QStringList({QStringLiteral("Select")}));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("[Auto Select] ") + A::windowTitleBase(dialog));
        QCOMPARE(ui->rb_Client->text(), QStringLiteral("Client (stopped)"));
        QCOMPARE(ui->rb_Server->text(), QStringLiteral("Server (stopped)"));
        QVERIFY(!A::serverRunning(dialog));
        QVERIFY(A::priorityBroadcastActive(dialog));
        QVERIFY(A::displayTimer(dialog)->isActive());
    }
};

QTEST_MAIN(TestAutoSelect)
#include "tst_autoselect.moc"
