// The server's worker registry: answers from a small datagram peer on loopback.
#include <QDateTime>
#include <QListWidget>
#include <QNetworkDatagram>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTimer>
#include <QUdpSocket>
#include <QtTest>

#include "app/dialog.h"
#include "ui_dialog.h"

class DialogTestAccess
{
public:
    static Ui::Dialog *ui(Dialog &d) { return d.ui; }
    static QQueue<RenderNode::Node> &cpuList(Dialog &d) { return d.cpuList; }
    static QQueue<RenderNode::Node> &gpuList(Dialog &d) { return d.gpuList; }
    static QString &projectFileHash(Dialog &d) { return d.projectFileHash; }
    static bool fileHashMatch(Dialog &d) { return d.fileHashMatch; }
    static quint64 cpuIpSum(Dialog &d) { return d.cpuIpSum; }
    static quint64 gpuIpSum(Dialog &d) { return d.gpuIpSum; }
    static qint16 listRefreshCountdown(Dialog &d) { return d.listRefreshCountdown; }
    static QUdpSocket &prioritySocket(Dialog &d) { return d.udpPrioritySocket; }
    static QTimer *hubTimer(Dialog &d) { return d.jobHubTimer; }
    static void updateIPLists(Dialog &d, QQueue<RenderNode::Node> &list, const QString &ip, bool cached)
    {
        d.updateIPLists(list, ip, cached);
    }
    static quint64 sum(Dialog &d, const QQueue<RenderNode::Node> &list) { return d.calculateSumOfIPAdresses(list); }
    static QListWidgetItem *entry(Dialog &d, const RenderNode::Node &node) { return d.createRenderNodeEntry(node); }
    static void callAvailableWorkers(Dialog &d) { d.callAvailableWorkers(); }
    static void callIntelligentWorkers(Dialog &d) { d.callIntelligentWorkers(); }
    static void callPeriodically(Dialog &d) { d.callAvailableWorkersPediodicly(); }
    static void refreshDisplay(Dialog &d) { d.refreshRenderNodeDisplay(); }
    static void resetIfDue(Dialog &d) { d.resetRenderNodeListsIfDue(); }
};
using A = DialogTestAccess;
using RenderNode::Node;

namespace {
const quint16 workerPort = 6668;
const quint16 serverPort = 6669;
const quint16 autoSelectPort = 6670;
const QString abcDigest = QStringLiteral("900150983cd24fb0d6963f7d28e17f72");

Node node(const QString &ip, int icon, bool cached = false, bool online = true, qint64 age = 0)
{
    Node n;
    n.ip = ip;
    n.icon = icon;
    n.cached = cached;
    n.online = online;
    n.timeLast = QDateTime::currentMSecsSinceEpoch() - age;
    n.timeStart = n.timeLast - 1000;
    return n;
}

// A worker (or another machine) on loopback: 127.0.0.x.
class Peer
{
public:
    explicit Peer(const QString &address, quint16 port = 0) { QVERIFY(socket.bind(QHostAddress(address), port)); }
    void send(const QByteArray &datagram, quint16 port = serverPort)
    {
        socket.writeDatagram(datagram, QHostAddress(QStringLiteral("127.0.0.1")), port);
    }
    QNetworkDatagram receive(int timeoutMs = 2000)
    {
        if (!QTest::qWaitFor([this] { return socket.hasPendingDatagrams(); }, timeoutMs))
            return QNetworkDatagram();
        return socket.receiveDatagram();
    }

private:
    QUdpSocket socket;
};

bool listed(const QQueue<Node> &list, const QString &ip)
{
    return std::any_of(list.begin(), list.end(), [&ip](const Node &n) { return n.ip == ip; });
}

// A server whose hub does not run: every list change in these tests is the datagrams'.
class Server
{
public:
    Server()
    {
        A::ui(dialog)->rb_Server->setChecked(true);
        A::hubTimer(dialog)->stop();
    }
    Dialog dialog;
};

// Answers from a marker worker come after every earlier datagram.
void waitUntilHandled(Dialog &dialog)
{
    static int marker = 200;
    const QString address = QStringLiteral("127.0.0.%1").arg(++marker);
    Peer(address).send("BLENDER2");
    QTRY_VERIFY(listed(A::gpuList(dialog), address));
    A::gpuList(dialog).removeLast();
}
} // namespace

class TestRegistry : public QObject
{
    Q_OBJECT

private slots:
    void workerAnswers_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("cpuCount");
        QTest::addColumn<int>("gpuCount");
        QTest::newRow("free CPU") << QByteArray("BLENDER1") << 1 << 0;
        QTest::newRow("free GPU") << QByteArray("BLENDER2") << 0 << 1;
        QTest::newRow("busy") << QByteArray("BLENDER0") << 0 << 0;
        QTest::newRow("no kind") << QByteArray("BLENDER") << 0 << 0;
        QTest::newRow("word inside") << QByteArray("xBLENDER1") << 1 << 0;
        QTest::newRow("lower case") << QByteArray("blender1") << 0 << 0;
        QTest::newRow("cut at zero byte") << QByteArray("BLENDER\0" "1", 9) << 0 << 0;
    }

    void workerAnswers()
    {
        QFETCH(QByteArray, answer);
        QFETCH(int, cpuCount);
        QFETCH(int, gpuCount);
        Server server;
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        Peer(QStringLiteral("127.0.0.7")).send(answer);
        waitUntilHandled(server.dialog);
        QCOMPARE(A::cpuList(server.dialog).size(), cpuCount);
        QCOMPARE(A::gpuList(server.dialog).size(), gpuCount);
        const QQueue<Node> &list = cpuCount ? A::cpuList(server.dialog) : A::gpuList(server.dialog);
        if (list.isEmpty())
            return;
        const Node &record = list.first();
        QCOMPARE(record.ip, QStringLiteral("127.0.0.7"));
        QCOMPARE(record.icon, cpuCount ? 1 : 2);
        QVERIFY(!record.cached);
        QVERIFY(record.online);
        QCOMPARE(record.timeStart, record.timeLast);
        QVERIFY(record.timeStart >= before);
    }

    void repeatedAnswerRenewsTime()
    {
        Server server;
        Peer worker(QStringLiteral("127.0.0.7"));
        Peer other(QStringLiteral("127.0.0.8"));
        worker.send("BLENDER1");
        QTRY_COMPARE(A::cpuList(server.dialog).size(), 1);
        Node &first = A::cpuList(server.dialog).first();
        first.timeStart -= 10000;
        first.timeLast -= 10000;
        const qint64 start = first.timeStart;
        other.send("BLENDER1");
        worker.send("BLENDER1");
        QTRY_VERIFY(A::cpuList(server.dialog).first().timeLast > start + 5000);
        waitUntilHandled(server.dialog);
        QCOMPARE(A::cpuList(server.dialog).size(), 2);
        QCOMPARE(A::cpuList(server.dialog).first().timeStart, start);
        QCOMPARE(A::cpuList(server.dialog).at(1).ip, QStringLiteral("127.0.0.8"));
    }

    void hashAnswers_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("serverHash");
        QTest::addColumn<bool>("alreadyCached");
        QTest::addColumn<bool>("match");
        QTest::newRow("same digest") << QByteArray("#900150983cd24fb0d6963f7d28e17f72") << abcDigest << false << true;
        QTest::newRow("other digest") << QByteArray("#4911e516e5aa21d327512e0c8b197616") << abcDigest << false << false;
        QTest::newRow("mismatch clears the mark")
            << QByteArray("#4911e516e5aa21d327512e0c8b197616") << abcDigest << true << false;
        QTest::newRow("last 32 characters") << QByteArray("#xx900150983cd24fb0d6963f7d28e17f72") << abcDigest << false
                                            << true;
        // Shorter than a digest: the whole text with its "#" is compared.
        QTest::newRow("30 characters") << QByteArray("#--no-scene-file-dropped-yet---")
                                       << QStringLiteral("--no-scene-file-dropped-yet---") << false << false;
    }

    void hashAnswers()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QString, serverHash);
        QFETCH(bool, alreadyCached);
        QFETCH(bool, match);
        Server server;
        A::projectFileHash(server.dialog) = serverHash;
        QQueue<Node> &cpu = A::cpuList(server.dialog);
        QQueue<Node> &gpu = A::gpuList(server.dialog);
        cpu << node(QStringLiteral("127.0.0.7"), 1, alreadyCached) << node(QStringLiteral("127.0.0.8"), 1)
            << node(QStringLiteral("127.0.0.9"), 1, false, true, 20000);
        gpu << node(QStringLiteral("127.0.0.7"), 2, alreadyCached, false);

        Peer(QStringLiteral("127.0.0.7")).send(answer);
        // Every hash answer renews all online marks: the stale worker going offline shows it was handled.
        QTRY_VERIFY(!cpu.at(2).online);
        QCOMPARE(A::fileHashMatch(server.dialog), match);
        // The mark follows the latest answer: a worker that moved on to
        // another scene no longer holds this one.
        QCOMPARE(cpu.at(0).cached, match);
        QCOMPARE(gpu.at(0).cached, match);
        QVERIFY(!cpu.at(1).cached);
        QVERIFY(cpu.at(0).online);
        QVERIFY(gpu.at(0).online);
        QCOMPARE(cpu.size(), 3);
    }

    void livenessBoundary_data()
    {
        QTest::addColumn<qint64>("age");
        QTest::addColumn<bool>("online");
        QTest::newRow("just answered") << qint64(0) << true;
        QTest::newRow("6000 ms") << qint64(6000) << true;
        QTest::newRow("6001 ms") << qint64(6001) << false;
        QTest::newRow("a minute") << qint64(60000) << false;
    }

    void livenessBoundary()
    {
        QFETCH(qint64, age);
        QFETCH(bool, online);
        Server server;
        QQueue<Node> list;
        list << node(QStringLiteral("10.0.0.7"), 1, false, !online);
        // The pass reads the clock itself: retry until it ran within one millisecond tick.
        bool exact = false;
        for (int attempt = 0; attempt < 200 && !exact; ++attempt) {
            const qint64 now = QDateTime::currentMSecsSinceEpoch();
            list.first().timeLast = now - age;
            list.first().online = !online;
            A::updateIPLists(server.dialog, list, QStringLiteral("10.0.0.8"), true);
            exact = QDateTime::currentMSecsSinceEpoch() == now;
        }
        QVERIFY(exact);
        QCOMPARE(list.first().online, online);
        QVERIFY(!list.first().cached);
    }

    void addressSums_data()
    {
        QTest::addColumn<QStringList>("addresses");
        QTest::addColumn<quint64>("sum");
        QTest::newRow("empty") << QStringList() << quint64(0);
        QTest::newRow("two workers") << QStringList({"192.168.0.12", "192.168.0.13"})
                                     << quint64(192168012ULL + 192168013ULL);
        QTest::newRow("largest address") << QStringList({"255.255.255.255"}) << quint64(255255255255ULL);
        QTest::newRow("IPv6 counts 0") << QStringList({"fe80::1", "10.0.0.5"}) << quint64(10005);
    }

    void addressSums()
    {
        QFETCH(QStringList, addresses);
        QFETCH(quint64, sum);
        Server server;
        QQueue<Node> list;
        for (const QString &address : addresses)
            list << node(address, 1);
        QCOMPARE(A::sum(server.dialog, list), sum);
    }

    void fiveChangedAnswersThenReset()
    {
        Server server;
        Dialog &d = server.dialog;
        Peer worker(QStringLiteral("127.0.0.7"));
        worker.send("BLENDER1");
        QTRY_COMPARE(A::cpuList(d).size(), 1);
        QCOMPARE(A::listRefreshCountdown(d), qint16(5));

        for (const char *answer : {"BLENDER1", "BLENDER0", "BLENDER2", "BLENDER1"})
            worker.send(answer);
        QTRY_COMPARE(A::listRefreshCountdown(d), qint16(1));
        A::resetIfDue(d);
        QCOMPARE(A::cpuList(d).size(), 1);
        QCOMPARE(A::gpuList(d).size(), 1);

        worker.send("BLENDER1");
        QTRY_COMPARE(A::listRefreshCountdown(d), qint16(0));
        A::resetIfDue(d);
        QVERIFY(A::cpuList(d).isEmpty());
        QVERIFY(A::gpuList(d).isEmpty());
        QCOMPARE(A::cpuIpSum(d), quint64(127007));
        QCOMPARE(A::gpuIpSum(d), quint64(127007));
        QCOMPARE(A::listRefreshCountdown(d), qint16(5));

        // The empty lists now differ from their snapshots: the next answer counts.
        worker.send("BLENDER1");
        QTRY_COMPARE(A::listRefreshCountdown(d), qint16(4));
        QTRY_COMPARE(A::cpuList(d).size(), 1);
    }

    void entries_data()
    {
        QTest::addColumn<bool>("cached");
        QTest::addColumn<bool>("online");
        QTest::addColumn<int>("icon");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("cached online CPU") << true << true << 1 << "10.0.0.7 (cached, online)" << QColor(Qt::darkGreen);
        QTest::newRow("fresh offline GPU") << false << false << 2 << "10.0.0.7 (not cached, offline)" << QColor(Qt::red);
        QTest::newRow("cached offline") << true << false << 1 << "10.0.0.7 (cached, offline)" << QColor(Qt::red);
        QTest::newRow("unknown kind") << false << true << 3 << "10.0.0.7 (not cached, online)" << QColor(Qt::darkGreen);
    }

    void entries()
    {
        QFETCH(bool, cached);
        QFETCH(bool, online);
        QFETCH(int, icon);
        QFETCH(QString, text);
        QFETCH(QColor, colour);
        Server server;
        std::unique_ptr<QListWidgetItem> entry(A::entry(server.dialog, node(QStringLiteral("10.0.0.7"), icon, cached, online)));
        QCOMPARE(entry->text(), text);
        QCOMPARE(entry->foreground().color(), colour);
        QCOMPARE(entry->icon().isNull(), icon != 1 && icon != 2);
        QVERIFY(!entry->listWidget());
    }

    void displayRefresh()
    {
        Server server;
        Dialog &d = server.dialog;
        Ui::Dialog *ui = A::ui(d);
        ui->listWidget_cpu->addItem(QStringLiteral("stale"));
        A::cpuList(d) << node(QStringLiteral("10.0.0.7"), 1, true) << node(QStringLiteral("10.0.0.8"), 1);
        A::gpuList(d) << node(QStringLiteral("10.0.0.9"), 2, false, false);
        A::refreshDisplay(d);
        QCOMPARE(ui->listWidget_cpu->count(), 2);
        QCOMPARE(ui->listWidget_cpu->item(0)->text(), QStringLiteral("10.0.0.7 (cached, online)"));
        QCOMPARE(ui->listWidget_cpu->item(1)->text(), QStringLiteral("10.0.0.8 (not cached, online)"));
        QCOMPARE(ui->listWidget_gpu->count(), 1);
        QCOMPARE(ui->listWidget_gpu->item(0)->text(), QStringLiteral("10.0.0.9 (not cached, offline)"));

        const QStringList console = ui->txtConsole->toPlainText().split(QLatin1Char('\n'));
        const Node &c1 = A::cpuList(d).at(0);
        const Node &c2 = A::cpuList(d).at(1);
        const Node &g1 = A::gpuList(d).at(0);
        QCOMPARE(console.mid(console.size() - 3),
                 QStringList({QStringLiteral("1. CPU Times: last=%1, start=%2").arg(c1.timeLast).arg(c1.timeStart),
                              QStringLiteral("2. CPU Times: last=%1, start=%2").arg(c2.timeLast).arg(c2.timeStart),
                              QStringLiteral("1. GPU Times: last=%1, start=%2").arg(g1.timeLast).arg(g1.timeStart)}));
    }

    void callsAtServerStart()
    {
        Peer worker(QStringLiteral("0.0.0.0"), workerPort);
        Server server;
        QCOMPARE(worker.receive().data(), QByteArray("BLENDER"));
        QCOMPARE(worker.receive().data(), QByteArray("#--no-scene-file-dropped-yet---"));
    }

    void periodicCalls_data()
    {
        QTest::addColumn<bool>("cpuWorker");
        QTest::addColumn<bool>("gpuWorker");
        QTest::addColumn<bool>("calls");
        QTest::newRow("no workers") << false << false << true;
        QTest::newRow("no GPU worker") << true << false << true;
        QTest::newRow("no CPU worker") << false << true << true;
        QTest::newRow("both kinds listed") << true << true << false;
    }

    void periodicCalls()
    {
        QFETCH(bool, cpuWorker);
        QFETCH(bool, gpuWorker);
        QFETCH(bool, calls);
        Server server;
        A::projectFileHash(server.dialog) = abcDigest;
        if (cpuWorker)
            A::cpuList(server.dialog) << node(QStringLiteral("10.0.0.7"), 1);
        if (gpuWorker)
            A::gpuList(server.dialog) << node(QStringLiteral("10.0.0.8"), 2);
        Peer worker(QStringLiteral("0.0.0.0"), workerPort);
        A::callPeriodically(server.dialog);
        if (calls) {
            QCOMPARE(worker.receive().data(), QByteArray("BLENDER"));
            QCOMPARE(worker.receive().data(), QByteArray("#900150983cd24fb0d6963f7d28e17f72"));
        }
        QVERIFY(worker.receive(300).isNull());

        A::callAvailableWorkers(server.dialog);
        A::callIntelligentWorkers(server.dialog);
        const QNetworkDatagram call = worker.receive();
        QCOMPARE(call.data(), QByteArray("BLENDER"));
        QCOMPARE(call.destinationAddress().toIPv4Address(), QHostAddress(QHostAddress::Broadcast).toIPv4Address());
        QCOMPARE(worker.receive().data(), QByteArray("#900150983cd24fb0d6963f7d28e17f72"));
    }

    void serverQueryAnswered_data()
    {
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<bool>("answered");
        QTest::newRow("query") << QByteArray("TALVESERVER") << true;
        QTest::newRow("ends with the word") << QByteArray("xTALVESERVER") << true;
        QTest::newRow("with a worker answer") << QByteArray("BLENDER1TALVESERVER") << true;
        QTest::newRow("word not at the end") << QByteArray("TALVESERVERx") << false;
        QTest::newRow("lower case") << QByteArray("talveserver") << false;
    }

    void serverQueryAnswered()
    {
        QFETCH(QByteArray, query);
        QFETCH(bool, answered);
        Server server;
        // This test takes the window's Auto Select port to see the answer.
        A::prioritySocket(server.dialog).close();
        Peer machine(QStringLiteral("127.0.0.5"), autoSelectPort);
        machine.send(query);
        const QNetworkDatagram answer = machine.receive(answered ? 2000 : 400);
        QCOMPARE(answer.isNull(), !answered);
        if (answered)
            QCOMPARE(answer.data(), QByteArray("s#"));
    }

    void nodeDebugForm()
    {
        QString text;
        QDebug(&text) << node(QStringLiteral("10.0.0.7"), 2, true);
        QCOMPARE(text.trimmed(), QStringLiteral("\"10.0.0.7\"(cached=true, icon=2)"));
    }
};

QTEST_MAIN(TestRegistry)
#include "tst_registry.moc"
