// The server's discovery: answers from small datagram peers on loopback to a
// started server engine, the roster's free lists they fill, and the window's
// lists of the free workers.
#include <QDateTime>
#include <QListWidget>
#include <QNetworkDatagram>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include "common/apppaths.h"
#include "app/dialog.h"
#include "common/farmports.h"
#include "discovery/workerroster.h"
#include "server/serversettings.h"
#include "support/loopbackfarm.h"

using RenderNode::Node;

namespace {
const QString abcDigest = QStringLiteral("900150983cd24fb0d6963f7d28e17f72");
const QByteArray holdsAbc = "#900150983cd24fb0d6963f7d28e17f72";
// Short to wait out, and still far longer than a datagram takes on loopback.
const qint64 shortOnlineAgeLimitMs = 500;

Node node(const QString &ip, int icon, bool cached = false)
{
    Node n;
    n.ip = ip;
    n.icon = icon;
    n.cached = cached;
    n.online = true;
    n.timeLast = QDateTime::currentMSecsSinceEpoch();
    n.timeStart = n.timeLast - 1000;
    return n;
}

// A worker (or another machine) on loopback: 127.0.0.x.
class Peer
{
public:
    explicit Peer(const QString &address, quint16 port = 0) { QVERIFY(socket.bind(QHostAddress(address), port)); }
    void send(const QByteArray &datagram, quint16 port = FarmPorts::serverUdp)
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

const Node *listedNode(const QQueue<Node> &list, const QString &ip)
{
    const auto found = std::find_if(list.begin(), list.end(), [&ip](const Node &n) { return n.ip == ip; });
    return found == list.end() ? nullptr : &*found;
}

bool listed(const QQueue<Node> &list, const QString &ip)
{
    return listedNode(list, ip) != nullptr;
}

int answersOf(const ServerEngine &engine, const QString &address)
{
    const WorkerRoster::Worker *known = engine.workers().worker(address);
    return known ? known->answers : 0;
}

// A busy answer from a marker address, which the roster then knows: the
// registry reads its datagrams in order, so every earlier one has been
// handled, and a free answer's listing, which follows it, too.
void waitUntilHandled(const ServerEngine &engine)
{
    static int marker = 200;
    const QString address = QStringLiteral("127.0.0.%1").arg(++marker);
    Peer(address).send("BLENDER0");
    QVERIFY(QTest::qWaitFor([&engine, &address] { return engine.workers().worker(address) != nullptr; }, 5000));
}

// A free answer handed to the engine as its socket would, and its listing.
bool answerFree(ServerEngine &engine, const QString &address, bool gpu)
{
    engine.handleDatagram(gpu ? "BLENDER2" : "BLENDER1", QHostAddress(address));
    return QTest::qWaitFor([&] { return listed(engine.freeWorkers(gpu), address); }, 5000);
}

// A free CPU answer of the worker, then a hash answer of `from`, both handed
// to the engine as its socket would: true once the hash answer's liveness
// pass came within the online limit of the worker's listing, so that the pass
// had to find it online. A stalled machine may take a few tries.
bool hashAnswerSoonAfterFreeAnswer(ServerEngine &engine, const QString &worker, const QString &from)
{
    const QQueue<Node> &cpu = engine.freeWorkers(false);
    for (int attempt = 0; attempt < 20; ++attempt) {
        const qint64 answeredAt = QDateTime::currentMSecsSinceEpoch();
        engine.handleDatagram("BLENDER1", QHostAddress(worker));
        const bool renewed = QTest::qWaitFor(
            [&] {
                const Node *listing = listedNode(cpu, worker);
                return listing && listing->timeLast >= answeredAt;
            },
            5000);
        if (!renewed)
            return false;
        const qint64 listedAt = listedNode(cpu, worker)->timeLast;
        engine.handleDatagram(holdsAbc, QHostAddress(from));
        if (QDateTime::currentMSecsSinceEpoch() - listedAt <= engine.settings().onlineAgeLimitMs)
            return true;
    }
    return false;
}

// Waits until the worker's listing is older than the engine's online limit.
bool waitUntilOutOfDate(const ServerEngine &engine, const QString &address, bool gpu)
{
    const Node *listing = listedNode(engine.freeWorkers(gpu), address);
    if (!listing)
        return false;
    const qint64 listedAt = listing->timeLast;
    const qint64 limitMs = engine.settings().onlineAgeLimitMs;
    return QTest::qWaitFor(
        [listedAt, limitMs] { return QDateTime::currentMSecsSinceEpoch() - listedAt > limitMs; }, limitMs + 5000);
}

QImage iconImage(const QIcon &icon)
{
    return icon.pixmap(16, 16).toImage();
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
        LoopbackFarm farm;
        QVERIFY(farm.isReady());
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        Peer(QStringLiteral("127.0.0.7")).send(answer);
        waitUntilHandled(farm.engine);
        QCOMPARE(farm.engine.freeWorkers(false).size(), cpuCount);
        QCOMPARE(farm.engine.freeWorkers(true).size(), gpuCount);
        const QQueue<Node> &list = farm.engine.freeWorkers(gpuCount > 0);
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
        LoopbackFarm farm;
        QVERIFY(farm.isReady());
        const QQueue<Node> &cpu = farm.engine.freeWorkers(false);
        Peer worker(QStringLiteral("127.0.0.7"));
        Peer other(QStringLiteral("127.0.0.8"));
        worker.send("BLENDER1");
        QTRY_COMPARE(cpu.size(), 1);
        const Node first = cpu.first();
        // The clock moves on before the worker answers again.
        QVERIFY(QTest::qWaitFor([&first] { return QDateTime::currentMSecsSinceEpoch() > first.timeLast; }, 1000));
        other.send("BLENDER1");
        worker.send("BLENDER1");
        waitUntilHandled(farm.engine);
        QCOMPARE(cpu.size(), 2);
        QCOMPARE(cpu.first().ip, QStringLiteral("127.0.0.7"));
        QVERIFY(cpu.first().timeLast > first.timeLast);
        QCOMPARE(cpu.first().timeStart, first.timeStart);
        QCOMPARE(cpu.at(1).ip, QStringLiteral("127.0.0.8"));
    }

    void hashAnswers_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("sceneDropped");
        QTest::addColumn<bool>("alreadyCached");
        QTest::addColumn<bool>("match");
        QTest::newRow("same digest") << holdsAbc << true << false << true;
        QTest::newRow("other digest") << QByteArray("#4911e516e5aa21d327512e0c8b197616") << true << false << false;
        QTest::newRow("mismatch clears the mark") << QByteArray("#4911e516e5aa21d327512e0c8b197616") << true << true
                                                  << false;
        QTest::newRow("last 32 characters") << QByteArray("#xx900150983cd24fb0d6963f7d28e17f72") << true << false
                                            << true;
        // Shorter than a digest: the whole text with its "#" is compared
        // with the 30 characters the calls carry before any scene.
        QTest::newRow("30 characters") << QByteArray("#--no-scene-file-dropped-yet---") << false << false << false;
    }

    void hashAnswers()
    {
        QFETCH(QByteArray, answer);
        QFETCH(bool, sceneDropped);
        QFETCH(bool, alreadyCached);
        QFETCH(bool, match);
        LoopbackFarm farm;
        QVERIFY(farm.isReady());
        ServerEngine &engine = farm.engine;
        if (sceneDropped) {
            engine.setScene(farm.sceneFile(QStringLiteral("abc.blend"), "abc"));
            QTRY_COMPARE(engine.sceneDigest(), abcDigest);
        }
        const QString address = QStringLiteral("127.0.0.7");
        const QQueue<Node> &cpu = engine.freeWorkers(false);
        const QQueue<Node> &gpu = engine.freeWorkers(true);
        Peer worker(address);
        Peer other(QStringLiteral("127.0.0.8"));
        worker.send("BLENDER1");
        QTRY_VERIFY(listed(cpu, address));
        other.send("BLENDER1");
        worker.send("BLENDER2");
        QTRY_VERIFY(listed(cpu, QStringLiteral("127.0.0.8")) && listed(gpu, address));
        if (alreadyCached) {
            worker.send(holdsAbc);
            QTRY_VERIFY(cpu.at(0).cached && gpu.at(0).cached);
        }

        const int answers = answersOf(engine, address);
        worker.send(answer);
        QTRY_COMPARE(answersOf(engine, address), answers + 1);
        // The mark follows the latest answer: a worker that moved on to
        // another scene no longer holds this one.
        QCOMPARE(cpu.at(0).cached, match);
        QCOMPARE(gpu.at(0).cached, match);
        QVERIFY(!cpu.at(1).cached);
        QVERIFY(cpu.at(0).online);
        QVERIFY(gpu.at(0).online);
        QCOMPARE(cpu.size(), 2);
        QCOMPARE(engine.workers().worker(address)->heldDigest, QString::fromLatin1(answer).right(32));
    }

    // Every hash answer renews all online marks, whoever sends it.
    void hashAnswerRenewsOnlineMarks()
    {
        ServerSettings settings;
        settings.onlineAgeLimitMs = shortOnlineAgeLimitMs;
        LoopbackFarm farm(settings);
        QVERIFY(farm.isReady());
        ServerEngine &engine = farm.engine;
        const QString stale = QStringLiteral("127.0.0.9");
        const QString fresh = QStringLiteral("127.0.0.8");
        const QString answering = QStringLiteral("127.0.0.7");
        const QQueue<Node> &cpu = engine.freeWorkers(false);
        QVERIFY(hashAnswerSoonAfterFreeAnswer(engine, stale, answering));
        QVERIFY(listedNode(cpu, stale)->online);

        QVERIFY(waitUntilOutOfDate(engine, stale, false));
        QVERIFY(listedNode(cpu, stale)->online);
        QVERIFY(hashAnswerSoonAfterFreeAnswer(engine, fresh, answering));
        QVERIFY(!listedNode(cpu, stale)->online);
        QVERIFY(listedNode(cpu, fresh)->online);
        QVERIFY(!listedNode(cpu, stale)->cached);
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

    // The farm's own limit, on a roster alone, which takes the time of each
    // answer and pass from its caller.
    void livenessBoundary()
    {
        QFETCH(qint64, age);
        QFETCH(bool, online);
        const qint64 limitMs = ServerSettings().onlineAgeLimitMs;
        WorkerRoster roster;
        const QQueue<Node> &list = roster.freeList(false);
        const qint64 listedAt = QDateTime::currentMSecsSinceEpoch();
        QVERIFY(roster.listFree(QStringLiteral("10.0.0.7"), false, listedAt));
        // A pass that finds the listing the other way first: the pass under
        // test must set the mark, not keep it.
        roster.updateLists(QStringLiteral("10.0.0.8"), true, online ? listedAt + limitMs + 1 : listedAt, limitMs);
        QCOMPARE(list.first().online, !online);
        roster.updateLists(QStringLiteral("10.0.0.8"), true, listedAt + age, limitMs);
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
        QTest::newRow("name counts 0") << QStringList({"farm-7.local", "10.0.0.5"}) << quint64(10005);
        QTest::newRow("no number at all") << QStringList({"worker"}) << quint64(0);
    }

    void addressSums()
    {
        QFETCH(QStringList, addresses);
        QFETCH(quint64, sum);
        QQueue<Node> list;
        for (const QString &address : addresses)
            list << node(address, 1);
        QCOMPARE(WorkerRoster::calculateSumOfIPAdresses(list), sum);
    }

    // The lists start afresh at the tick after five worker answers that came
    // while a list differed from what it was at the last fresh start.
    void fiveChangedAnswersThenReset()
    {
        LoopbackFarm farm;
        QVERIFY(farm.isReady());
        ServerEngine &engine = farm.engine;
        const QQueue<Node> &cpu = engine.freeWorkers(false);
        const QQueue<Node> &gpu = engine.freeWorkers(true);
        const QString address = QStringLiteral("127.0.0.7");
        Peer worker(address);
        int sent = 0;
        const auto answer = [&](const char *datagram) {
            worker.send(datagram);
            ++sent;
            return QTest::qWaitFor([&] { return answersOf(engine, address) == sent; }, 5000);
        };

        // The first answer finds both lists as they started: it does not count.
        QVERIFY(answer("BLENDER1"));
        QCOMPARE(cpu.size(), 1);
        for (const char *datagram : {"BLENDER1", "BLENDER0", "BLENDER2", "BLENDER1"})
            QVERIFY(answer(datagram));
        engine.tick();
        QCOMPARE(cpu.size(), 1);
        QCOMPARE(gpu.size(), 1);

        QVERIFY(answer("BLENDER1"));
        engine.tick();
        QVERIFY(cpu.isEmpty());
        QVERIFY(gpu.isEmpty());

        // The empty lists now differ from the lists at the fresh start (the
        // worker in both): the next answer counts, and so do the four after it
        // while the GPU list stays empty.
        QVERIFY(answer("BLENDER1"));
        QCOMPARE(cpu.size(), 1);
        for (int n = 0; n < 3; ++n)
            QVERIFY(answer("BLENDER1"));
        engine.tick();
        QCOMPARE(cpu.size(), 1);
        QVERIFY(answer("BLENDER1"));
        engine.tick();
        QVERIFY(cpu.isEmpty());

        // Lists back as they were at the fresh start count no answers.
        QVERIFY(answer("BLENDER1"));
        for (int n = 0; n < 5; ++n)
            QVERIFY(answer("BLENDER1"));
        engine.tick();
        QCOMPARE(cpu.size(), 1);
        QVERIFY(gpu.isEmpty());
    }

    // The window shows each free worker with its address, whether it holds
    // the scene and whether it answered lately, in green or red, with the
    // icon of its kind, as the hub reports the lists.
    void freeWorkerEntries()
    {
        QTemporaryDir folder;
        QFile sceneFile(folder.filePath(QStringLiteral("abc.blend")));
        QVERIFY(sceneFile.open(QIODevice::WriteOnly));
        sceneFile.write("abc");
        sceneFile.close();
        Dialog dialog;
        dialog.findChild<QRadioButton *>(QStringLiteral("rb_Server"))->setChecked(true);
        ServerEngine &engine = dialog.server();
        QVERIFY(engine.isRunning());
        engine.setScene(sceneFile.fileName());
        QTRY_COMPARE(engine.sceneDigest(), abcDigest);

        const QString cachedOffline = QStringLiteral("127.0.0.9");
        const QString freshOffline = QStringLiteral("127.0.0.8");
        const QString cachedOnline = QStringLiteral("127.0.0.7");
        const QString freshOnline = QStringLiteral("127.0.0.6");
        QVERIFY(answerFree(engine, cachedOffline, false));
        QVERIFY(answerFree(engine, freshOffline, true));
        engine.handleDatagram(holdsAbc, QHostAddress(cachedOffline));
        QVERIFY(waitUntilOutOfDate(engine, freshOffline, true));
        QVERIFY(answerFree(engine, cachedOnline, false));
        QVERIFY(answerFree(engine, freshOnline, true));
        engine.handleDatagram(holdsAbc, QHostAddress(cachedOnline));

        QListWidget *cpuEntries = dialog.findChild<QListWidget *>(QStringLiteral("listWidget_cpu"));
        QListWidget *gpuEntries = dialog.findChild<QListWidget *>(QStringLiteral("listWidget_gpu"));
        QVERIFY(cpuEntries && gpuEntries);
        cpuEntries->addItem(QStringLiteral("stale"));
        engine.tick();

        struct Entry
        {
            QListWidget *list;
            QString text;
            QColor colour;
        };
        const QList<Entry> expected{
            {cpuEntries, QStringLiteral("127.0.0.9 (cached, offline)"), QColor(Qt::red)},
            {cpuEntries, QStringLiteral("127.0.0.7 (cached, online)"), QColor(Qt::darkGreen)},
            {gpuEntries, QStringLiteral("127.0.0.8 (not cached, offline)"), QColor(Qt::red)},
            {gpuEntries, QStringLiteral("127.0.0.6 (not cached, online)"), QColor(Qt::darkGreen)},
        };
        QCOMPARE(cpuEntries->count(), 2);
        QCOMPARE(gpuEntries->count(), 2);
        const QImage cpuIcon = iconImage(QIcon(AppPaths::asset(QStringLiteral("cpu_icon.png"))));
        const QImage gpuIcon = iconImage(QIcon(AppPaths::asset(QStringLiteral("gpu_icon.png"))));
        QVERIFY(!cpuIcon.isNull() && !gpuIcon.isNull() && cpuIcon != gpuIcon);
        for (int i = 0; i < expected.size(); ++i) {
            const Entry &entry = expected.at(i);
            const QListWidgetItem *item = entry.list->item(i % 2);
            QCOMPARE(item->text(), entry.text);
            QCOMPARE(item->foreground().color(), entry.colour);
            QCOMPARE(iconImage(item->icon()), entry.list == cpuEntries ? cpuIcon : gpuIcon);
        }

        // The hub's report of the same lists ends the console.
        const QStringList console =
            dialog.findChild<QPlainTextEdit *>(QStringLiteral("txtConsole"))->toPlainText().split(QLatin1Char('\n'));
        QStringList report;
        for (const bool gpu : {false, true}) {
            const QQueue<Node> &list = engine.freeWorkers(gpu);
            for (int n = 0; n < list.size(); ++n) {
                report << QStringLiteral("%1. %2 Times: last=%3, start=%4")
                              .arg(n + 1)
                              .arg(gpu ? QStringLiteral("GPU") : QStringLiteral("CPU"))
                              .arg(list.at(n).timeLast)
                              .arg(list.at(n).timeStart);
            }
        }
        QCOMPARE(console.mid(console.size() - 4), report);
    }

    void callsAtServerStart()
    {
        Peer worker(QStringLiteral("0.0.0.0"), FarmPorts::workerUdp);
        LoopbackFarm farm;
        QVERIFY(farm.isReady());
        const QNetworkDatagram call = worker.receive();
        QCOMPARE(call.data(), QByteArray("BLENDER"));
        QCOMPARE(call.destinationAddress().toIPv4Address(), QHostAddress(QHostAddress::Broadcast).toIPv4Address());
        QCOMPARE(worker.receive().data(), QByteArray("#--no-scene-file-dropped-yet---"));
    }

    void periodicCalls_data()
    {
        QTest::addColumn<bool>("cpuWorker");
        QTest::addColumn<bool>("gpuWorker");
        QTest::addColumn<bool>("taskOut");
        QTest::addColumn<bool>("calls");
        QTest::newRow("no workers") << false << false << false << true;
        QTest::newRow("no GPU worker") << true << false << false << true;
        QTest::newRow("no CPU worker") << false << true << false << true;
        QTest::newRow("both kinds listed") << true << true << false << false;
        // Its busy answers tell that the worker with the task is still there.
        QTest::newRow("both kinds listed, a task out") << true << true << true << true;
    }

    void periodicCalls()
    {
        QFETCH(bool, cpuWorker);
        QFETCH(bool, gpuWorker);
        QFETCH(bool, taskOut);
        QFETCH(bool, calls);
        LoopbackFarm farm;
        QVERIFY(farm.isReady());
        ServerEngine &engine = farm.engine;
        engine.setScene(farm.sceneFile(QStringLiteral("abc.blend"), "abc"));
        QTRY_COMPARE(engine.sceneDigest(), abcDigest);
        if (taskOut) {
            QVERIFY(!farm.submit(QStringLiteral("job.blend"), 1, 1).isEmpty());
            QVERIFY(!farm.sendTo(QStringLiteral("127.0.0.9")).isEmpty());
        }
        if (cpuWorker)
            QVERIFY(answerFree(engine, QStringLiteral("127.0.0.7"), false));
        if (gpuWorker)
            QVERIFY(answerFree(engine, QStringLiteral("127.0.0.8"), true));
        Peer worker(QStringLiteral("0.0.0.0"), FarmPorts::workerUdp);
        engine.tick();
        if (calls) {
            const QNetworkDatagram call = worker.receive();
            QCOMPARE(call.data(), QByteArray("BLENDER"));
            QCOMPARE(call.destinationAddress().toIPv4Address(),
                     QHostAddress(QHostAddress::Broadcast).toIPv4Address());
            // The digest of the latest scene, dropped or submitted.
            QCOMPARE(worker.receive().data(), QByteArray("#") + engine.sceneDigest().toLatin1());
        }
        QVERIFY(worker.receive(300).isNull());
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
        LoopbackFarm farm;
        QVERIFY(farm.isReady());
        Peer machine(QStringLiteral("127.0.0.5"), FarmPorts::autoSelectUdp);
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
