// Auto Select and discovery across hosts: machines in network namespaces of
// their own on one bridge, running the real program, join a server that runs
// in this test. The bridge lives in the test's own network namespace.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QNetworkDatagram>
#include <QProcess>
#include <QRadioButton>
#include <QThread>
#include <QUdpSocket>
#include <QtTest>

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/dialog.h"
#include "ui_dialog.h"

class DialogTestAccess
{
public:
    static Ui::Dialog *ui(Dialog &d) { return d.ui; }
    static QQueue<RenderNode::Node> &cpuList(Dialog &d) { return d.cpuList; }
    static QMap<quint32, QHostAddress> &serverPriorities(Dialog &d) { return d.serverPriorities; }
    static QString &projectFileHash(Dialog &d) { return d.projectFileHash; }
    static QUdpSocket &prioritySocket(Dialog &d) { return d.udpPrioritySocket; }
    static bool serverRunning(Dialog &d) { return d.serverRunning; }
    static QString windowTitleBase(Dialog &d) { return d.windowTitleBase; }
    static void refreshDisplay(Dialog &d) { d.refreshRenderNodeDisplay(); }
};
using A = DialogTestAccess;

namespace {
const QString serverAddress = QStringLiteral("10.232.0.1");
const QByteArray sceneBytes = "abc";
const QString sceneDigest = QStringLiteral("900150983cd24fb0d6963f7d28e17f72");
const qint64 cycleMs = 12000;

QString runTag()
{
    return QString::number(QCoreApplication::applicationPid());
}

QString nsName(const QString &host)
{
    return QStringLiteral("farm%1%2").arg(runTag(), host);
}

bool runScript(const QString &script, int timeoutMs = 20000)
{
    QProcess shell;
    shell.setProcessChannelMode(QProcess::ForwardedChannels);
    shell.start(QStringLiteral("/bin/bash"), {QStringLiteral("-c"), script});
    if (!shell.waitForFinished(timeoutMs)) {
        shell.kill();
        shell.waitForFinished(2000);
        return false;
    }
    return shell.exitStatus() == QProcess::NormalExit && shell.exitCode() == 0;
}

bool listensOn6667(const QString &host)
{
    QProcess ss;
    ss.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), nsName(host), QStringLiteral("ss"),
                                    QStringLiteral("-Hltn"), QStringLiteral("sport = :6667")});
    if (!ss.waitForFinished(3000)) {
        ss.kill();
        ss.waitForFinished(1000);
        return false;
    }
    return !ss.readAllStandardOutput().trimmed().isEmpty();
}

// The datagrams on port 6669 inside another host's namespace, seen from a
// thread that has entered it (sockets belong to their creator's namespace).
class QueryListener : public QThread
{
public:
    QueryListener(const QString &ns, int durationMs) : ns(ns), durationMs(durationMs) {}
    ~QueryListener() override
    {
        requestInterruption();
        wait();
    }
    QList<qint64> queryTimes;
    bool entered = false;

protected:
    void run() override
    {
        const int fd = ::open(QByteArray("/run/netns/" + ns.toLocal8Bit()).constData(), O_RDONLY | O_CLOEXEC);
        entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0)
            ::close(fd);
        if (!entered)
            return;
        QUdpSocket socket;
        if (!socket.bind(QHostAddress::AnyIPv4, 6669)) {
            entered = false;
            return;
        }
        const qint64 end = QDateTime::currentMSecsSinceEpoch() + durationMs;
        while (QDateTime::currentMSecsSinceEpoch() < end && !isInterruptionRequested()) {
            if (!socket.waitForReadyRead(200))
                continue;
            while (socket.hasPendingDatagrams()) {
                if (socket.receiveDatagram().data() == "TALVESERVER")
                    queryTimes << QDateTime::currentMSecsSinceEpoch();
            }
        }
    }

private:
    QString ns;
    int durationMs;
};

// One machine of the farm: the real program in its own namespace.
class Machine
{
public:
    Machine(const QString &host, const QString &address) : host(host), address(address) {}
    ~Machine() { stop(); }

    void start(bool holdsScene)
    {
        const QString dir = QDir::current().absoluteFilePath(host);
        QDir(dir).removeRecursively();
        QVERIFY(QDir().mkpath(dir));
        // The program keeps the scene beside its executable: a link of its own.
        QVERIFY(runScript(QStringLiteral("cp -r assets htdocs '%1'/ && ln -f \"$FARM_EXECUTABLE\" '%1'/").arg(dir)));
        if (holdsScene) {
            QFile scene(dir + QStringLiteral("/awesome.blend"));
            QVERIFY(scene.open(QIODevice::WriteOnly));
            scene.write(sceneBytes);
        }
        process.setWorkingDirectory(dir);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.setStandardOutputFile(QProcess::nullDevice());
        process.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), nsName(host),
                                             dir + QStringLiteral("/brenvik-renderfarm")});
        QVERIFY(process.waitForStarted(5000));
        startedAt = QDateTime::currentMSecsSinceEpoch();
    }

    void stop()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.kill();
        process.waitForFinished(5000);
    }

    const QString host;
    const QString address;
    QProcess process;
    qint64 startedAt = 0;
    qint64 heardAt = 0;
    qint64 joinedAt = 0;
};

const RenderNode::Node *listedNode(Dialog &server, const QString &address)
{
    for (const RenderNode::Node &node : A::cpuList(server)) {
        if (node.ip == address)
            return &node;
    }
    return nullptr;
}
} // namespace

class TestHosts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(QFile::exists(QString::fromLocal8Bit(qgetenv("FARM_EXECUTABLE"))), "FARM_EXECUTABLE not set");
        const QString tag = runTag();
        // Should this test die before its cleanup, the namespaces go with it.
        QVERIFY(QProcess::startDetached(
            QStringLiteral("setsid"),
            {QStringLiteral("/bin/bash"), QStringLiteral("-c"),
             QStringLiteral("for i in $(seq 900); do kill -0 %1 2>/dev/null || break; sleep 1; done; "
                            "for ns in %2 %3 %4; do for p in $(ip netns pids $ns 2>/dev/null); do kill -9 $p; done; "
                            "ip netns del $ns 2>/dev/null; done; true")
                 .arg(tag, nsName(QStringLiteral("w1")), nsName(QStringLiteral("w2")),
                      nsName(QStringLiteral("lone")))}));
        QVERIFY(runScript(QStringLiteral(R"(
set -e
br=br%1
ip link add $br type bridge
ip addr add %2/24 dev $br
ip link set $br up
ip route replace default dev $br
for host in w1:11 w2:12; do
    name=${host%%:*}; ns=%3$name; outside=v%1$name
    ip netns add $ns
    ip link add $outside type veth peer name eth0 netns $ns
    ip link set $outside master $br up
    ip -n $ns link set lo up
    ip -n $ns addr add 10.232.0.${host##*:}/24 dev eth0
    ip -n $ns link set eth0 up
    ip -n $ns route add default dev eth0
done
ns=%3lone
ip netns add $ns
ip -n $ns link set lo up
ip -n $ns link add veth0 type veth peer name veth1
ip -n $ns addr add 10.233.0.1/24 dev veth0
ip -n $ns link set veth0 up
ip -n $ns link set veth1 up
ip -n $ns route add default dev veth0
)")
                                .arg(tag, serverAddress, QStringLiteral("farm") + tag)));
    }

    void cleanupTestCase()
    {
        QStringList names;
        for (const char *host : {"w1", "w2", "lone"})
            names << nsName(QString::fromLatin1(host));
        runScript(QStringLiteral("for ns in %1; do for p in $(ip netns pids $ns 2>/dev/null); do kill -9 $p; done; "
                                 "ip netns del $ns 2>/dev/null; done; true")
                      .arg(names.join(QLatin1Char(' '))));
    }

    void machinesJoinTheServer()
    {
        Dialog server;
        Ui::Dialog *ui = A::ui(server);
        A::projectFileHash(server) = sceneDigest;
        ui->rb_Server->setChecked(true);
        const qint64 serverStart = QDateTime::currentMSecsSinceEpoch();

        // The server's own query (its first priority phase still ends) must be answered by itself.
        QList<qint64> selfAnswers;
        QUdpSocket &prioritySocket = A::prioritySocket(server);
        connect(&prioritySocket, &QUdpSocket::readyRead, this, [&prioritySocket, &selfAnswers] {
            char bytes[8];
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            const ssize_t size = ::recvfrom(static_cast<int>(prioritySocket.socketDescriptor()), bytes, sizeof bytes,
                                            MSG_PEEK | MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fromLength);
            if (size == 2 && bytes[0] == 's' && bytes[1] == '#')
                selfAnswers << QDateTime::currentMSecsSinceEpoch();
        });

        Machine lone(QStringLiteral("lone"), QStringLiteral("10.233.0.1"));
        QueryListener loneQueries(nsName(lone.host), 30000);
        loneQueries.start();
        lone.start(false);
        Machine cached(QStringLiteral("w1"), QStringLiteral("10.232.0.11"));
        Machine fresh(QStringLiteral("w2"), QStringLiteral("10.232.0.12"));
        cached.start(true);
        fresh.start(false);

        const auto everyoneJoined = [&] {
            for (Machine *machine : {&cached, &fresh}) {
                const qint64 now = QDateTime::currentMSecsSinceEpoch();
                if (!machine->heardAt) {
                    for (const QHostAddress &peer : A::serverPriorities(server))
                        if (peer.toString() == machine->address)
                            machine->heardAt = now;
                }
                if (!machine->joinedAt && listensOn6667(machine->host))
                    machine->joinedAt = now;
            }
            return cached.joinedAt && fresh.joinedAt;
        };
        QVERIFY(QTest::qWaitFor(everyoneJoined, 25000));
        for (Machine *machine : {&cached, &fresh}) {
            const qint64 cycleStart = machine->heardAt ? machine->heardAt : machine->startedAt;
            QVERIFY2(machine->joinedAt - cycleStart <= cycleMs,
                     qPrintable(QStringLiteral("%1 joined after %2 ms").arg(machine->host)
                                    .arg(machine->joinedAt - cycleStart)));
        }

        // The hub's calls list both workers; only the one holding the scene is cached.
        const auto bothListed = [&] {
            const RenderNode::Node *w1 = listedNode(server, cached.address);
            const RenderNode::Node *w2 = listedNode(server, fresh.address);
            return w1 && w2 && w1->cached && w1->online && w2->online;
        };
        QVERIFY(QTest::qWaitFor(bothListed, 15000));
        const RenderNode::Node *w1 = listedNode(server, cached.address);
        const RenderNode::Node *w2 = listedNode(server, fresh.address);
        QCOMPARE(w1->icon, 1);
        QCOMPARE(w2->icon, 1);
        QVERIFY(!w2->cached);
        A::refreshDisplay(server);
        QStringList entries;
        for (int i = 0; i < ui->listWidget_cpu->count(); ++i) {
            entries << ui->listWidget_cpu->item(i)->text();
            QVERIFY(!ui->listWidget_cpu->item(i)->icon().isNull());
        }
        QVERIFY2(entries.contains(QStringLiteral("10.232.0.11 (cached, online)")), qPrintable(entries.join(", ")));
        QVERIFY2(entries.contains(QStringLiteral("10.232.0.12 (not cached, online)")), qPrintable(entries.join(", ")));

        QVERIFY(QTest::qWaitFor([&selfAnswers] { return !selfAnswers.isEmpty(); }, 10000));
        QVERIFY(selfAnswers.first() >= serverStart);
        QTest::qWait(300);
        QVERIFY(A::serverRunning(server));
        QCOMPARE(server.windowTitle(), QStringLiteral("[Server] ") + A::windowTitleBase(server));
        QCOMPARE(ui->rb_Server->text(), QStringLiteral("Server (running)"));
        QVERIFY(ui->rb_Server->isChecked());

        // The lone machine hears only itself: it asks again every cycle and stays in Auto Select.
        QVERIFY(QTest::qWaitFor([&loneQueries] { return loneQueries.isFinished(); }, 35000));
        QVERIFY(loneQueries.entered);
        QVERIFY2(loneQueries.queryTimes.size() >= 2, qPrintable(QString::number(loneQueries.queryTimes.size())));
        const qint64 gap = loneQueries.queryTimes.at(1) - loneQueries.queryTimes.at(0);
        QVERIFY2(gap >= cycleMs - 500 && gap <= cycleMs + 1500, qPrintable(QString::number(gap)));
        QVERIFY(!listensOn6667(lone.host));
        QVERIFY(lone.process.state() == QProcess::Running);
        QVERIFY(!listedNode(server, lone.address));
    }
};

QTEST_MAIN(TestHosts)
#include "tst_hosts.moc"
