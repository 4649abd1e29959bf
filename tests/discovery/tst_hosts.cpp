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
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>
#include <QtTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>

#include "app/dialog.h"
#include "common/farmports.h"

namespace {
// The server's address on the bridge. The script in initTestCase() gives w1 and w2 addresses in
// the same /24, and the lone machine one outside it.
const QString serverAddress = QStringLiteral("10.232.0.1");
const QByteArray sceneBytes = "abc";
// The MD5 of sceneBytes, so the two constants have to change together.
const QString sceneDigest = QStringLiteral("900150983cd24fb0d6963f7d28e17f72");
// Serves twice: as the longest time a machine may take to join, and as the expected distance
// between two queries of a machine that finds nobody.
const qint64 cycleMs = 12000;
const quint16 autoSelectPort = FarmPorts::autoSelectUdp;

QString runTag()
{
    // The process id keeps the names of concurrent runs apart. It also stays short enough for
    // interface names built from it, which Linux limits to 15 characters.
    return QString::number(QCoreApplication::applicationPid());
}

QString nsName(const QString &host)
{
    // Process 4321 and host w1 give farm4321w1. The setup script builds the same name from its own
    // pieces, so the pattern must match there.
    return QStringLiteral("farm%1%2").arg(runTag(), host);
}

bool runScript(const QString &script, int timeoutMs = 20000)
{
    QProcess shell;
    shell.setProcessChannelMode(QProcess::ForwardedChannels);
    shell.start(QStringLiteral("/bin/bash"), {QStringLiteral("-c"), script});
    // A script that runs too long is killed and reaped before the QProcess goes out of scope. One
    // that could not be started also ends here as a failure.
    if (!shell.waitForFinished(timeoutMs)) {
        shell.kill();
        shell.waitForFinished(2000);
        return false;
    }
    return shell.exitStatus() == QProcess::NormalExit && shell.exitCode() == 0;
}

bool listensForTasks(const QString &host)
{
    QProcess ss;
    // Runs inside the host's namespace, where its sockets are visible. Without a header line (-H),
    // any output at all means that a listening TCP socket has the worker's task port.
    ss.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), nsName(host), QStringLiteral("ss"),
                                    QStringLiteral("-Hltn"),
                                    QStringLiteral("sport = :%1").arg(FarmPorts::workerTask)});
    if (!ss.waitForFinished(3000)) {
        ss.kill();
        ss.waitForFinished(1000);
        return false;
    }
    // If the command itself fails it prints nothing to standard output, so that too reads as not
    // listening.
    return !ss.readAllStandardOutput().trimmed().isEmpty();
}

// The datagrams on port 6669 inside another host's namespace, seen from a
// thread that has entered it (sockets belong to their creator's namespace).
// It ends once it has heard `wanted` queries, or after `durationMs`.
class QueryListener : public QThread
{
public:
    QueryListener(const QString &ns, int wanted, int durationMs) : ns(ns), wanted(wanted), durationMs(durationMs) {}
    ~QueryListener() override
    {
        // The thread uses this object's members, so it has to end before they are destroyed. The
        // loop looks for the interruption at least every 200 ms, which keeps the wait short.
        requestInterruption();
        wait();
    }
    // Filled by the thread without a lock; read it once the thread has finished.
    QList<qint64> queryTimes;
    bool entered = false;

protected:
    void run() override
    {
        const int fd = ::open(QByteArray("/run/netns/" + ns.toLocal8Bit()).constData(), O_RDONLY | O_CLOEXEC);
        // Moves this one thread; the rest of the test stays in its own namespace. The descriptor
        // can be closed right after, as the thread itself now keeps the namespace.
        entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0)
            ::close(fd);
        if (!entered)
            return;
        // Created here and not as a member, since it must come into being after the thread has
        // changed namespace.
        QUdpSocket socket;
        if (!socket.bind(QHostAddress::AnyIPv4, FarmPorts::serverUdp)) {
            // Also cleared when the port cannot be bound, so a true value means that the thread
            // was really listening.
            entered = false;
            return;
        }
        const qint64 end = QDateTime::currentMSecsSinceEpoch() + durationMs;
        while (queryTimes.size() < wanted && QDateTime::currentMSecsSinceEpoch() < end && !isInterruptionRequested()) {
            // Short waits instead of one long one, so that the deadline and an interruption are
            // noticed while nothing arrives.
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
    int wanted;
    int durationMs;
};

// The UDP datagrams to one port that arrive at this namespace, read off its
// interfaces by a packet socket, whichever socket then takes them.
class WireWatch
{
public:
    struct Datagram
    {
        qint64 atMs = 0;
        QHostAddress from;
        QHostAddress to;
        QByteArray data;
    };

    // SOCK_DGRAM leaves out the link header, so each packet begins with its IP header. As the
    // socket is bound to no interface it hears them all, loopback included. Opening it takes the
    // right to use packet sockets; without that isOpen() is false.
    explicit WireWatch(quint16 port)
        : port(port)
        , descriptor(::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_IP)))
    {
        if (descriptor < 0)
            return;
        notifier = std::make_unique<QSocketNotifier>(descriptor, QSocketNotifier::Read);
        // The lambda holds this object's address, so a WireWatch has to stay where it was made.
        // Packets are read only while the event loop runs.
        QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(), [this] { readPackets(); });
    }
    ~WireWatch()
    {
        // The notifier goes first, as it must not watch a descriptor that is already closed.
        notifier.reset();
        if (descriptor >= 0)
            ::close(descriptor);
    }
    bool isOpen() const { return descriptor >= 0; }

    // When a datagram from the sender (any when null) to the address (any
    // when null) with matching bytes was first seen; 0 for never.
    qint64 firstSeen(const QHostAddress &from, const QHostAddress &to,
                     const std::function<bool(const QByteArray &)> &matches) const
    {
        // Kept in order of arrival, so the first match is the earliest.
        for (const Datagram &datagram : seen) {
            if ((from.isNull() || datagram.from == from) && (to.isNull() || datagram.to == to)
                && matches(datagram.data))
                return datagram.atMs;
        }
        return 0;
    }

private:
    // A bridged datagram passes two interfaces, one to a local address
    // leaves and enters the loopback: the first sighting counts.
    void readPackets()
    {
        // The socket does not block, so the loop normally ends when nothing is left to read. The
        // limit lets the event loop have its turn under a flood; the notifier fires again for the
        // rest.
        for (int packets = 0; packets < 1000; ++packets) {
            unsigned char packet[2048];
            sockaddr_ll link{};
            socklen_t linkLength = sizeof link;
            const ssize_t size = ::recvfrom(descriptor, packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&link),
                                            &linkLength);
            if (size < 0)
                return;
            // Dropping outgoing copies keeps a datagram that crosses the loopback from being taken
            // once on its way out and again on its way in.
            if (link.sll_pkttype != PACKET_OUTGOING)
                take(packet, size_t(size));
        }
    }

    void take(const unsigned char *packet, size_t size)
    {
        iphdr ip;
        if (size < sizeof ip)
            return;
        // Copied out because the buffer has no guaranteed alignment for the header types.
        std::memcpy(&ip, packet, sizeof ip);
        // The header length is counted in 32-bit words: 5 means 20 bytes. With IP options it is
        // longer and the UDP header starts later, so it cannot be taken as fixed.
        const size_t headerSize = size_t(ip.ihl) * 4;
        // The mask covers the more-fragments bit and the fragment offset but not the
        // don't-fragment bit. Fragments are skipped, since a later one has no UDP header to read.
        if (ip.version != 4 || ip.protocol != IPPROTO_UDP || (ntohs(ip.frag_off) & 0x3fff) != 0
            || size < headerSize + sizeof(udphdr))
            return;
        udphdr udp;
        std::memcpy(&udp, packet + headerSize, sizeof udp);
        if (ntohs(udp.uh_dport) != port)
            return;
        // The smaller of what was captured and what UDP declares, whose length counts its own 8
        // bytes. A two-byte datagram in a packet padded to 46 bytes leaves 46 - 20 - 8 = 18
        // captured, but 10 - 8 = 2 declared, so 2 are kept. The qMax guards against a declared
        // length below 8.
        const size_t payloadSize = qMin(size - headerSize - sizeof udp, size_t(qMax(0, ntohs(udp.uh_ulen) - 8)));
        Datagram datagram;
        datagram.atMs = QDateTime::currentMSecsSinceEpoch();
        // QHostAddress takes an IPv4 number in host byte order, the header holds it in network
        // order.
        datagram.from = QHostAddress(ntohl(ip.saddr));
        datagram.to = QHostAddress(ntohl(ip.daddr));
        datagram.data = QByteArray(reinterpret_cast<const char *>(packet + headerSize + sizeof udp), int(payloadSize));
        seen << datagram;
    }

    const quint16 port;
    const int descriptor;
    std::unique_ptr<QSocketNotifier> notifier;
    QList<Datagram> seen;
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
        // Emptied first: a scene from an earlier run would turn a machine meant to start without
        // one into one that holds it.
        QDir(dir).removeRecursively();
        QVERIFY(QDir().mkpath(dir));
        // The program keeps the scene beside its executable: a link of its own.
        QVERIFY(runScript(QStringLiteral("cp -r assets htdocs '%1'/ && ln -f \"$FARM_EXECUTABLE\" '%1'/").arg(dir)));
        if (holdsScene) {
            // The file closes at the end of this block, so the bytes are on disk before the
            // program starts.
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
        // Makes a second call harmless; the destructor calls this whether or not the machine was
        // ever started.
        if (process.state() == QProcess::NotRunning)
            return;
        process.kill();
        process.waitForFinished(5000);
    }

    const QString host;
    const QString address;
    QProcess process;
    // The three times are milliseconds since the epoch, with 0 for not yet. The program's start
    // stands in for heardAt when no query of the machine was seen.
    qint64 startedAt = 0;
    qint64 heardAt = 0;
    qint64 joinedAt = 0;
};

// Null when the address is not listed. The pointer is for immediate use; copy the node before
// events are processed again, as the list may change then.
const RenderNode::Node *listedNode(Dialog &server, const QString &address)
{
    for (const RenderNode::Node &node : server.server().freeWorkers(false)) {
        if (node.ip == address)
            return &node;
    }
    return nullptr;
}

QStringList entryTexts(const QListWidget *entries)
{
    QStringList texts;
    for (int i = 0; i < entries->count(); ++i)
        texts << entries->item(i)->text();
    return texts;
}
} // namespace

// Needs the rights to create network interfaces and namespaces, and FARM_EXECUTABLE set to the
// built program. The setup lays out the network once and the single test then runs all three
// machines side by side.
class TestHosts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(QFile::exists(QString::fromLocal8Bit(qgetenv("FARM_EXECUTABLE"))), "FARM_EXECUTABLE not set");
        // Also the process id that the detached shell below polls once a second. It clears the
        // namespaces when that process is gone or after 900 rounds, so a run has to stay under
        // about 15 minutes. Its own session keeps it alive when the test's is ended.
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
        // Processes are killed before their namespace is deleted, since a running one would keep
        // it alive. The final true lets the script succeed even if some namespaces are already
        // gone.
        runScript(QStringLiteral("for ns in %1; do for p in $(ip netns pids $ns 2>/dev/null); do kill -9 $p; done; "
                                 "ip netns del $ns 2>/dev/null; done; true")
                      .arg(names.join(QLatin1Char(' '))));
    }

    void machinesJoinTheServer()
    {
        // Opened before anything is started, so the first datagram of each machine is seen.
        WireWatch autoSelectDatagrams(autoSelectPort);
        QVERIFY(autoSelectDatagrams.isOpen());
        QTemporaryDir sceneFolder;
        const QString scenePath = sceneFolder.filePath(QStringLiteral("awesome.blend"));
        QFile scene(scenePath);
        QVERIFY(scene.open(QIODevice::WriteOnly));
        scene.write(sceneBytes);
        scene.close();

        Dialog server;
        // Taken before the role changes, because the running server puts a prefix in front of it.
        const QString titleBase = server.windowTitle();
        ServerEngine &engine = server.server();
        engine.setScene(scenePath);
        // The digest is not there as soon as setScene() returns, so the test waits for it before
        // any machine starts.
        QTRY_COMPARE(engine.sceneDigest(), sceneDigest);
        QRadioButton *serverButton = server.findChild<QRadioButton *>(QStringLiteral("rb_Server"));
        QListWidget *cpuEntries = server.findChild<QListWidget *>(QStringLiteral("listWidget_cpu"));
        QVERIFY(serverButton && cpuEntries);
        // Starts the server through the window's own control, as a user would.
        serverButton->setChecked(true);
        const qint64 serverStart = QDateTime::currentMSecsSinceEpoch();

        Machine lone(QStringLiteral("lone"), QStringLiteral("10.233.0.1"));
        // Two queries are enough to measure one gap. 30 seconds leave room for the program's start
        // and two cycles of 12. The listener starts before the machine so as not to miss the first
        // query.
        QueryListener loneQueries(nsName(lone.host), 2, 30000);
        loneQueries.start();
        lone.start(false);
        Machine cached(QStringLiteral("w1"), QStringLiteral("10.232.0.11"));
        Machine fresh(QStringLiteral("w2"), QStringLiteral("10.232.0.12"));
        // One machine starts with the scene and one without, which is the difference the lists
        // must show later.
        cached.start(true);
        fresh.start(false);

        // Called again and again while waiting. Each time is recorded once, at the first poll that
        // sees the event, so later polls do not move it.
        const auto everyoneJoined = [&] {
            for (Machine *machine : {&cached, &fresh}) {
                const qint64 now = QDateTime::currentMSecsSinceEpoch();
                if (!machine->heardAt)
                    machine->heardAt = autoSelectDatagrams.firstSeen(
                        QHostAddress(machine->address), QHostAddress(),
                        [](const QByteArray &data) { return data.startsWith("p#"); });
                // Seen from outside, the open task port is the sign that the machine has become a
                // worker.
                if (!machine->joinedAt && listensForTasks(machine->host))
                    machine->joinedAt = now;
            }
            return cached.joinedAt && fresh.joinedAt;
        };
        QVERIFY(QTest::qWaitFor(everyoneJoined, 25000));
        for (Machine *machine : {&cached, &fresh}) {
            // The limit runs from the machine's first own query, so a slow program start does not
            // count. Heard at 2000 and joined at 13500 makes 11500 ms, within the 12000 allowed.
            const qint64 cycleStart = machine->heardAt ? machine->heardAt : machine->startedAt;
            QVERIFY2(machine->joinedAt - cycleStart <= cycleMs,
                     qPrintable(QStringLiteral("%1 joined after %2 ms").arg(machine->host)
                                    .arg(machine->joinedAt - cycleStart)));
        }

        // The hub's calls list both workers; only the one holding the scene is cached.
        const auto bothListed = [&] {
            const RenderNode::Node *w1 = listedNode(server, cached.address);
            const RenderNode::Node *w2 = listedNode(server, fresh.address);
            // The null checks come first: until the server has listed both machines there is
            // nothing to look at.
            return w1 && w2 && w1->cached && w1->online && w2->online;
        };
        QVERIFY(QTest::qWaitFor(bothListed, 15000));
        // Copied, so the checks that follow do not depend on the list staying as it is.
        const RenderNode::Node w1 = *listedNode(server, cached.address);
        const RenderNode::Node w2 = *listedNode(server, fresh.address);
        QCOMPARE(w1.icon, 1);
        QCOMPARE(w2.icon, 1);
        QVERIFY(!w2.cached);
        // The window shows the lists as the hub reports them, once a tick.
        const QString w1Entry = QStringLiteral("10.232.0.11 (cached, online)");
        const QString w2Entry = QStringLiteral("10.232.0.12 (not cached, online)");
        // Waited for separately, since the engine's lists can be right before the window has
        // caught up.
        const auto bothShown = [&] {
            const QStringList texts = entryTexts(cpuEntries);
            return texts.contains(w1Entry) && texts.contains(w2Entry);
        };
        QVERIFY2(QTest::qWaitFor(bothShown, 10000), qPrintable(entryTexts(cpuEntries).join(", ")));
        for (int i = 0; i < cpuEntries->count(); ++i)
            QVERIFY(!cpuEntries->item(i)->icon().isNull());

        // The server's own query (its first priority phase still ends) must be answered by itself.
        const QHostAddress self(serverAddress);
        // Any sender will do; what counts is an exact "s#" addressed to the server's own address.
        // Such a datagram crosses the loopback, which the packet socket reads too.
        const auto selfAnswered = [&] {
            return autoSelectDatagrams.firstSeen(QHostAddress(), self, [](const QByteArray &data) { return data == "s#"; });
        };
        QVERIFY(QTest::qWaitFor([&] { return selfAnswered() != 0; }, 10000));
        QVERIFY(selfAnswered() >= serverStart);
        // Leaves time for the answer to take effect, so the checks below would notice if it had
        // moved the server out of its role.
        QTest::qWait(300);
        QVERIFY(engine.isRunning());
        QCOMPARE(server.windowTitle(), QStringLiteral("[Server] ") + titleBase);
        QCOMPARE(serverButton->text(), QStringLiteral("Server (running)"));
        QVERIFY(serverButton->isChecked());

        // The lone machine hears only itself: it asks again every cycle and stays in Auto Select.
        QVERIFY(QTest::qWaitFor([&loneQueries] { return loneQueries.isFinished(); }, 35000));
        // The thread has finished, so its results can be read without a lock. This check comes
        // first because a listener that never got in would also have heard nothing.
        QVERIFY(loneQueries.entered);
        QVERIFY2(loneQueries.queryTimes.size() >= 2, qPrintable(QString::number(loneQueries.queryTimes.size())));
        const qint64 gap = loneQueries.queryTimes.at(1) - loneQueries.queryTimes.at(0);
        // Accepts 11500 to 13500 ms. There is more room on the late side, where a busy machine
        // delays both the query and its time stamp.
        QVERIFY2(gap >= cycleMs - 500 && gap <= cycleMs + 1500, qPrintable(QString::number(gap)));
        QVERIFY(!listensForTasks(lone.host));
        // Still running, so the closed task port means that it has not become a worker and not
        // that it has crashed.
        QVERIFY(lone.process.state() == QProcess::Running);
        QVERIFY(!listedNode(server, lone.address));
    }
};

// The server here is a real Dialog with widgets, so this needs the full application and a display
// platform.
QTEST_MAIN(TestHosts)
#include "tst_hosts.moc"
