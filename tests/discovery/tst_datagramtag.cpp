// The farm key's tag on datagrams, against hand-built bytes, and what a keyed
// worker endpoint and a keyed server make of tagged and untagged datagrams;
// and a worker that names its server.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QNetworkDatagram>
#include <QSignalSpy>
#include <QUdpSocket>
#include <QtTest>

#include "common/farmkey.h"
#include "common/farmports.h"
#include "discovery/datagramtag.h"
#include "discovery/udpmanager.h"
#include "support/loopbackfarm.h"

// Both types have to travel inside a QVariant: the spy on setServerAddress records a QHostAddress
// and namedServer() reads it back with value(), and open_data() has a column of verdicts.
Q_DECLARE_METATYPE(QHostAddress)
Q_DECLARE_METATYPE(DatagramTag::Verdict)

namespace {
// Used in two ways: through FarmKey::fromSecret() for the code under test, and as the raw HMAC key
// in handBuilt(). The tests hold only while the farm key uses these bytes unchanged.
const QByteArray secret = "correct-horse-battery-staple";
const qint64 sentMs = 1766140800123; // 2025-12-19 10:40:00.123 UTC
// The same moment as sentMs in eight bytes, highest first. It is written out rather than computed,
// so a wrong byte order in the sealing code cannot cancel itself out here.
const QByteArray sentMsBigEndian = QByteArray::fromHex("0000019b3631ec7b");
// Fixed on purpose: two handBuilt() calls with the same text, time and key give identical bytes,
// which is what the repeat test relies on.
const QByteArray nonce = QByteArray::fromHex("0102030405060708");

// The tagged datagram as the format gives it, built without DatagramTag.
QByteArray handBuilt(const QByteArray &text, const QByteArray &time = sentMsBigEndian, const QByteArray &key = secret)
{
    // For "BLENDER" this is 7 bytes of text, 1 zero byte, 8 of time and 8 of nonce, 24 in all; the
    // 32 bytes of HMAC-SHA256 over them bring the datagram to 56. The zero byte needs the counted
    // constructor, since a "\0" literal would append nothing.
    const QByteArray covered = text + QByteArray(1, '\0') + time + nonce;
    return covered + QMessageAuthenticationCode::hash(covered, key, QCryptographicHash::Sha256);
}

QByteArray bigEndian(qint64 value)
{
    QByteArray bytes(8, '\0');
    // Filled from the last byte backwards, taking the lowest eight bits each time. For sentMs + 1
    // the last byte comes out as 7c where sentMsBigEndian has 7b.
    for (int i = 7; i >= 0; --i, value >>= 8)
        bytes[i] = static_cast<char>(value & 0xff);
    return bytes;
}

// The server (or a stranger) beside the worker, on loopback.
class Peer
{
public:
    // The bound address is what the receiver sees as the sender, so peers on different 127.x
    // addresses pass for different hosts. Port 0 lets the system pick a free one, which port()
    // then reports.
    explicit Peer(const QHostAddress &address, quint16 port = 0) { QVERIFY(socket.bind(address, port)); }
    void send(const QByteArray &datagram, quint16 port = FarmPorts::workerUdp)
    {
        socket.writeDatagram(datagram, QHostAddress(QStringLiteral("127.0.0.1")), port);
    }
    // An empty result means that nothing came in time. With a timeout of 0 it takes just what has
    // already arrived, which is how the tests check that a peer got no answer.
    QByteArray receive(int timeoutMs = 5000)
    {
        // The wait runs the event loop, and the UdpManager under test lives in this same thread:
        // without it the worker would never read the call, let alone answer.
        if (!QTest::qWaitFor([this] { return socket.hasPendingDatagrams(); }, timeoutMs))
            return QByteArray();
        return socket.receiveDatagram().data();
    }
    quint16 port() const { return socket.localPort(); }

private:
    QUdpSocket socket;
};

// The plain text of a datagram the keyed side sent, once its tag holds.
QByteArray opened(const QByteArray &datagram, DatagramTag &tag)
{
    // Opened against the current time, so it suits datagrams sealed a moment ago, not those
    // stamped sentMs. A refusal comes back as a marker text, so the caller's comparison fails
    // visibly instead of matching an empty answer.
    QByteArray text;
    return tag.open(datagram, text) == DatagramTag::Verdict::Accepted ? text : QByteArray("<refused>");
}
} // namespace

// The first slots drive DatagramTag alone with times handed in, so they do not depend on the
// clock. The later ones go through real sockets or a whole server; those with a UdpManager use the
// fixed farm ports, so two runs on one machine would collide.
class TestDatagramTag : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // QSignalSpy can record an argument only if its type is known to the meta-type system at
        // run time.
        qRegisterMetaType<QHostAddress>();
        // namedServer() expects a worker that reports holding no scene, so one left behind by an
        // earlier run has to go first.
        QFile::remove(QDir::currentPath() + QStringLiteral("/awesome.blend"));
    }

    void sealLayout()
    {
        const DatagramTag tag(FarmKey::fromSecret(secret));
        const QByteArray sealed = tag.seal("BLENDER", sentMs);
        QCOMPARE(sealed.size(), 7 + 1 + 8 + 8 + 32);
        // The length is given because the literal alone would be read up to its zero byte, as 7
        // bytes instead of 8.
        QCOMPARE(sealed.left(8), QByteArray("BLENDER\0", 8));
        QCOMPARE(sealed.mid(8, 8), sentMsBigEndian);
        const QByteArray covered = sealed.left(sealed.size() - 32);
        // The tag covers everything before it, the time and nonce included, and is keyed with the
        // plain secret.
        QCOMPARE(sealed.right(32), QMessageAuthenticationCode::hash(covered, secret, QCryptographicHash::Sha256));
        // Bytes 16 to 23 are the nonce. It must differ even for the same text in the same
        // millisecond, or the second of two honest calls would be refused as a repeat.
        QVERIFY(tag.seal("BLENDER", sentMs).mid(16, 8) != sealed.mid(16, 8));
    }

    void withoutKeyBytesStayAsTheyAre_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::newRow("worker call") << QByteArray("BLENDER");
        QTest::newRow("hash call") << QByteArray("#900150983cd24fb0d6963f7d28e17f72");
        // Without a key nothing is stripped: all 56 bytes, tag included, come out as the text.
        QTest::newRow("tagged by another") << handBuilt("BLENDER");
    }

    void withoutKeyBytesStayAsTheyAre()
    {
        QFETCH(QByteArray, datagram);
        // A default-constructed tag has no key, so both directions pass the bytes through and
        // every datagram is accepted.
        DatagramTag tag;
        QCOMPARE(tag.seal(datagram), datagram);
        QByteArray text;
        QCOMPARE(tag.open(datagram, text), DatagramTag::Verdict::Accepted);
        QCOMPARE(text, datagram);
    }

    void open_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<qint64>("nowMs");
        QTest::addColumn<DatagramTag::Verdict>("verdict");
        QTest::addColumn<QByteArray>("text");
        // The first letter is changed after tagging, so the tag still belongs to "BLENDER" while
        // the text reads "CLENDER".
        QByteArray flipped = handBuilt("BLENDER");
        flipped[0] = 'C';
        QByteArray badTag = handBuilt("BLENDER");
        // Flips one bit in the last byte of the tag; a comparison that stopped short of the end
        // would miss it.
        badTag[badTag.size() - 1] = static_cast<char>(badTag.at(badTag.size() - 1) ^ 0x80);
        QTest::newRow("tagged call") << handBuilt("BLENDER") << sentMs << DatagramTag::Verdict::Accepted
                                     << QByteArray("BLENDER");
        QTest::newRow("tagged answer") << handBuilt("BLENDER1") << sentMs + 500 << DatagramTag::Verdict::Accepted
                                       << QByteArray("BLENDER1");
        // The shortest tagged datagram: 0 + 1 + 8 + 8 + 32 = 49 bytes. An empty text is valid, and
        // differs from a refusal by its verdict.
        QTest::newRow("empty text") << handBuilt("") << sentMs << DatagramTag::Verdict::Accepted << QByteArray();
        // The window includes its edges on both sides: exactly windowMs early or late is accepted,
        // and the rows further down show that one millisecond more is not.
        QTest::newRow("sent 30 s ago") << handBuilt("BLENDER") << sentMs + DatagramTag::windowMs
                                       << DatagramTag::Verdict::Accepted << QByteArray("BLENDER");
        QTest::newRow("sender's clock 30 s ahead") << handBuilt("BLENDER") << sentMs - DatagramTag::windowMs
                                                   << DatagramTag::Verdict::Accepted << QByteArray("BLENDER");
        QTest::newRow("untagged call") << QByteArray("BLENDER") << sentMs << DatagramTag::Verdict::Untagged
                                       << QByteArray();
        // The tag itself is correct here, but a text may not contain the zero byte that ends it,
        // so the datagram counts as untagged rather than forged.
        QTest::newRow("zero byte inside the text")
            << handBuilt(QByteArray("BLEN\0DER", 8)) << sentMs << DatagramTag::Verdict::Untagged << QByteArray();
        QTest::newRow("text changed") << flipped << sentMs << DatagramTag::Verdict::Forged << QByteArray();
        QTest::newRow("tag changed") << badTag << sentMs << DatagramTag::Verdict::Forged << QByteArray();
        QTest::newRow("another key") << handBuilt("BLENDER", sentMsBigEndian, "another-key-of-another-farm")
                                     << sentMs << DatagramTag::Verdict::Forged << QByteArray();
        // Bytes 8 to 15 are the time. Moving it by one millisecond stays well inside the window,
        // so what refuses it is the tag, which covers the time as well.
        QTest::newRow("time stamp changed") << handBuilt("BLENDER").replace(8, 8, bigEndian(sentMs + 1)) << sentMs
                                            << DatagramTag::Verdict::Forged << QByteArray();
        QTest::newRow("sent 30.001 s ago") << handBuilt("BLENDER") << sentMs + DatagramTag::windowMs + 1
                                           << DatagramTag::Verdict::OutOfWindow << QByteArray();
        QTest::newRow("sender's clock too far ahead") << handBuilt("BLENDER") << sentMs - DatagramTag::windowMs - 1
                                                      << DatagramTag::Verdict::OutOfWindow << QByteArray();
    }

    void open()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(qint64, nowMs);
        QFETCH(DatagramTag::Verdict, verdict);
        QFETCH(QByteArray, text);
        DatagramTag tag(FarmKey::fromSecret(secret));
        // Preset so that the last comparison can show that a refused datagram leaves the caller's
        // text as it was.
        QByteArray read = "untouched";
        QCOMPARE(tag.open(datagram, nowMs, read), verdict);
        QCOMPARE(read, verdict == DatagramTag::Verdict::Accepted ? text : QByteArray("untouched"));
    }

    void repeatRefusedWhileItsTimeHolds()
    {
        DatagramTag tag(FarmKey::fromSecret(secret));
        QByteArray text;
        QCOMPARE(tag.open(handBuilt("BLENDER"), sentMs, text), DatagramTag::Verdict::Accepted);
        QCOMPARE(tag.open(handBuilt("BLENDER"), sentMs + 1, text), DatagramTag::Verdict::Repeated);
        // A tag has to be remembered for the whole window, its last millisecond included. One
        // millisecond later the time alone refuses the datagram, so forgetting it then opens no
        // gap.
        QCOMPARE(tag.open(handBuilt("BLENDER"), sentMs + DatagramTag::windowMs, text), DatagramTag::Verdict::Repeated);
        QCOMPARE(tag.open(handBuilt("BLENDER"), sentMs + DatagramTag::windowMs + 1, text),
                 DatagramTag::Verdict::OutOfWindow);
    }

    void rememberedTagsBounded()
    {
        DatagramTag tag(FarmKey::fromSecret(secret));
        QByteArray text;
        const QByteArray first = tag.seal("BLENDER", sentMs);
        QCOMPARE(tag.open(first, sentMs, text), DatagramTag::Verdict::Accepted);
        // Each seal has a nonce of its own, so these are all new tags. They share one time stamp,
        // so the first tag is pushed out by their number and not by age.
        for (int i = 0; i < DatagramTag::rememberedTags; ++i)
            QCOMPARE(tag.open(tag.seal("BLENDER", sentMs), sentMs, text), DatagramTag::Verdict::Accepted);
        // The oldest made room; its time still holds it to the window.
        QCOMPARE(tag.open(first, sentMs, text), DatagramTag::Verdict::Accepted);
    }

    // An untagged call makes a keyed worker neither answer nor take its
    // sender as the server; a tagged one does, with a tagged answer, and
    // the same datagram again is ignored. The worker reads in order: the
    // answer that comes is that of the datagram after the ignored ones.
    void keyedWorkerEndpoint()
    {
        UdpManager manager;
        manager.setFarmKey(FarmKey::fromSecret(secret));
        QSignalSpy console(&manager, &UdpManager::updateClientGUIConsole);
        QSignalSpy serverAddressSpy(&manager, &UdpManager::setServerAddress);
        // One object plays the server in both directions: it seals the calls and opens the
        // worker's answers.
        DatagramTag serverTag(FarmKey::fromSecret(secret));
        // Bound to the server's usual port like the real one, so that the two differ in address
        // alone.
        Peer stranger(QHostAddress(QStringLiteral("127.0.0.2")), FarmPorts::serverUdp);
        Peer server(QHostAddress(QStringLiteral("127.0.0.1")), FarmPorts::serverUdp);

        stranger.send("BLENDER");
        const QByteArray call = serverTag.seal("BLENDER");
        server.send(call);
        QCOMPARE(opened(server.receive(), serverTag), QByteArray("BLENDER1"));
        QCOMPARE(serverAddressSpy.size(), 1);
        QCOMPARE(manager.learnedServerAddress(), QHostAddress(QStringLiteral("127.0.0.1")));

        // The same tagged bytes from another address, then from the server itself: the worker must
        // refuse both. The fresh seal after them is what draws the next answer.
        stranger.send(call);
        server.send(call);
        server.send(serverTag.seal("BLENDER"));
        QCOMPARE(opened(server.receive(), serverTag), QByteArray("BLENDER1"));
        // One signal for each accepted call, the first and the last; the untagged call and the two
        // repeats added none.
        QCOMPARE(serverAddressSpy.size(), 2);
        QCOMPARE(manager.learnedServerAddress(), QHostAddress(QStringLiteral("127.0.0.1")));
        // No wait is needed: the worker answered a datagram sent after the stranger's two, so it
        // has already dealt with those.
        QCOMPARE(stranger.receive(0), QByteArray());

        const QStringList shown = [&] {
            QStringList texts;
            for (const QList<QVariant> &arguments : console)
                texts << arguments.at(0).toString();
            return texts;
        }();
        QCOMPARE(shown.filter(QStringLiteral("Ignored datagrams from 127.0.0.2: no farm key tag (noted once a minute)"))
                     .size(),
                 1);
        QCOMPARE(shown.filter(QStringLiteral("Ignored datagrams from 127.0.0.1: a repeated tag (noted once a minute)"))
                     .size(),
                 1);
        // An accepted call is shown on the console, an ignored one is not: two of the five
        // datagrams sent got through.
        QCOMPARE(shown.filter(QStringLiteral("Got \"BLENDER\"")).size(), 2);
    }

    // Told when it is named, it answers the named server alone, at the
    // named port, and tells it again while it is not called.
    void namedServer()
    {
        UdpManager manager;
        QSignalSpy console(&manager, &UdpManager::updateClientGUIConsole);
        QSignalSpy serverAddressSpy(&manager, &UdpManager::setServerAddress);
        // Bound to a port of the system's choice, so an answer that went to the usual server port
        // would not reach it.
        Peer server(QHostAddress(QStringLiteral("127.0.0.3")));
        Peer stranger(QHostAddress(QStringLiteral("127.0.0.1")), FarmPorts::serverUdp);
        const QByteArray heldNothing = "#--no-scene-file-held-by-worker--";

        manager.setNamedServer(QHostAddress(QStringLiteral("127.0.0.3")), server.port());
        // The signal is out before setNamedServer() returns; no event has been processed yet.
        QCOMPARE(serverAddressSpy.size(), 1);
        QCOMPARE(serverAddressSpy.at(0).at(0).value<QHostAddress>(), QHostAddress(QStringLiteral("127.0.0.3")));
        // An announcement is two datagrams in this order: first the scene the worker holds, here
        // none, then the answer a call would get.
        QCOMPARE(server.receive(), heldNothing);
        QCOMPARE(server.receive(), QByteArray("BLENDER1"));

        // Sent before the named server's call, so once that one is answered the stranger's has
        // been passed over.
        stranger.send("BLENDER");
        server.send("BLENDER");
        QCOMPARE(server.receive(), QByteArray("BLENDER1"));
        QCOMPARE(stranger.receive(0), QByteArray());
        QCOMPARE(manager.learnedServerAddress(), QHostAddress(QStringLiteral("127.0.0.3")));
        // Two more console lines follow the refusal by the time the server has its answer, which
        // puts it third from the end.
        QVERIFY(console.at(console.size() - 3).at(0).toString()
                == QStringLiteral("Not answering 127.0.0.1: this worker serves 127.0.0.3"));

        // Unasked again once the interval has passed without a call.
        QCOMPARE(server.receive(4 * UdpManager::freeAnnouncementIntervalMs), heldNothing);
        QCOMPARE(server.receive(), QByteArray("BLENDER1"));

        // A null address takes the naming back.
        manager.setNamedServer(QHostAddress(), 0);
        QVERIFY(!manager.hasNamedServer());
    }

    // A keyed server lists no worker from an untagged or a repeated answer.
    void keyedServerRegistry()
    {
        ServerSettings keyed;
        keyed.farmKey = FarmKey::fromSecret(secret);
        LoopbackFarm farm(keyed);
        QVERIFY(farm.isReady());
        DatagramTag workerTag(keyed.farmKey);
        const QByteArray tagged = workerTag.seal("BLENDER1");
        // Handed straight to the engine, so the sender addresses need no sockets. The untagged and
        // the repeated answer come before the last tagged one, whose listing then shows that all
        // four were handled.
        farm.engine.handleDatagram("BLENDER1", QHostAddress(QStringLiteral("127.0.0.7")));
        farm.engine.handleDatagram(tagged, QHostAddress(QStringLiteral("127.0.0.8")));
        farm.engine.handleDatagram(tagged, QHostAddress(QStringLiteral("127.0.0.9")));
        farm.engine.handleDatagram(workerTag.seal("BLENDER2"), QHostAddress(QStringLiteral("127.0.0.10")));
        // BLENDER2 puts a worker in the list asked for with true, BLENDER1 in the one asked for
        // with false.
        QVERIFY(QTest::qWaitFor([&] { return farm.engine.freeWorkers(true).size() == 1; }, LoopbackFarm::waitMs));
        const QQueue<RenderNode::Node> &cpu = farm.engine.freeWorkers(false);
        QCOMPARE(cpu.size(), 1);
        QCOMPARE(cpu.first().ip, QStringLiteral("127.0.0.8"));
        QVERIFY(!farm.engine.workers().worker(QStringLiteral("127.0.0.7")));
        QVERIFY(!farm.engine.workers().worker(QStringLiteral("127.0.0.9")));
        QVERIFY(farm.console.contains(
            QStringLiteral("Ignored datagrams from 127.0.0.7: no farm key tag (noted once a minute)")));
        QVERIFY(farm.console.contains(
            QStringLiteral("Ignored datagrams from 127.0.0.9: a repeated tag (noted once a minute)")));
    }
};

// Needs an event loop for the sockets but no display.
QTEST_GUILESS_MAIN(TestDatagramTag)
#include "tst_datagramtag.moc"
