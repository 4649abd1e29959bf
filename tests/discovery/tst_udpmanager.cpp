// The worker's discovery endpoint against a small datagram peer on loopback.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QNetworkDatagram>
#include <QProcess>
#include <QSignalSpy>
#include <QUdpSocket>
#include <QtTest>

#include "common/farmports.h"
#include "discovery/udpmanager.h"

// Exercises a UdpManager over real loopback sockets: a test builds a manager, binds peers that
// play the server or another host, sends datagrams to the worker port and checks what comes back,
// what is logged and which signals fire. The peers' waits run the event loop, so manager and peers
// can take turns in one thread. The tests share the working directory, where the scene file lives,
// and the fixed UDP ports, so they can't run side by side. A manager has to get a worker call
// first to learn its server; stop orders, unasked announcements and the 30 s silence rule all
// build on that.
Q_DECLARE_METATYPE(QHostAddress)

class UdpManagerTestAccess
{
public:
    // With no scene file the manager reports a text of its own in place of a digest. Reading it
    // here lets the tests compare with that text without fixing its wording.
    static QString fileHash(UdpManager &manager) { return manager.fileHash; }
    // As if the learned server had not been heard for another `ms`.
    static void silenceServer(UdpManager &manager, qint64 ms) { manager.serverHeardMs -= ms; }
};

namespace {
const QHostAddress serverAddress(QStringLiteral("127.0.0.1"));
const QHostAddress strangerAddress(QStringLiteral("127.0.0.2"));
// The namespace's second address: a second server host.
const QHostAddress otherServerAddress(QStringLiteral("10.231.0.1"));
// The digests expected for scene files holding "abc" and "abd". The two contents have the same
// length, which hashFollowsRewrittenFile relies on.
const QString abcDigest = QStringLiteral("900150983cd24fb0d6963f7d28e17f72");
const QString abdDigest = QStringLiteral("4911e516e5aa21d327512e0c8b197616");

// Plays the server (or a stranger) on the worker's network.
class Peer
{
public:
    // Port 0 lets the system pick a free port, enough for a peer that only sends. A peer that
    // expects answers has to bind FarmPorts::serverUdp, because the worker answers to that port
    // and not to the port a datagram came from.
    explicit Peer(const QHostAddress &address, quint16 port = 0) { QVERIFY(socket.bind(address, port)); }

    void send(const QByteArray &datagram)
    {
        socket.writeDatagram(datagram, QHostAddress(QStringLiteral("127.0.0.1")), FarmPorts::workerUdp);
    }

    // The next datagram that reaches this peer, or a null text when none comes in time.
    QString receive(int timeoutMs = 2000)
    {
        // Waiting here also runs the event loop, which is what gives a manager in the same thread
        // the chance to read its socket and answer. A blocking socket wait would stall both sides.
        if (!QTest::qWaitFor([this] { return socket.hasPendingDatagrams(); }, timeoutMs))
            return QString();
        return QString::fromUtf8(socket.receiveDatagram().data());
    }

    QString exchange(const QByteArray &datagram, int timeoutMs = 2000)
    {
        // Returns the next datagram to arrive, whatever caused it. An answer left unread from an
        // earlier call would be taken for this one, so tests read or rule out earlier answers
        // first.
        send(datagram);
        return receive(timeoutMs);
    }

    quint16 port() const { return socket.localPort(); }

private:
    QUdpSocket socket;
};

// Takes the first argument of each recorded signal, in the order of emission. For the console
// signal that is the log text.
QStringList lines(const QSignalSpy &spy)
{
    QStringList texts;
    for (const QList<QVariant> &arguments : spy)
        texts << arguments.at(0).toString();
    return texts;
}

void writeSceneFile(const QByteArray &content)
{
    // Truncating matters when a longer file is already there, as the digest covers the whole
    // content. The file is flushed and closed when the function returns, before a manager is asked
    // for its hash.
    QFile scene(QDir::currentPath() + QStringLiteral("/awesome.blend"));
    QVERIFY(scene.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(scene.write(content), content.size());
}

// A process that "killall blender" finds by its name.
class BlenderStandIn
{
public:
    BlenderStandIn()
    {
        // killall matches on the process name, so a copy of sleep stored as "blender" is enough.
        // The copy stays for later rows, and the existence check is needed because QFile::copy
        // doesn't overwrite.
        const QString path = QDir::currentPath() + QStringLiteral("/blender");
        if (!QFile::exists(path))
            QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), path));
        // Sixty seconds outlasts the 10 s that stopOrder waits, so an exit within that time comes
        // from the stop order and not from sleep ending by itself.
        process.start(path, {QStringLiteral("60")});
        QVERIFY(process.waitForStarted(5000));
    }
    ~BlenderStandIn()
    {
        // Rows where the order is ignored leave the process running. It is ended and waited for
        // here, so it can't live on into the next row.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    // QProcess notices the exit of its child through the event loop, so callers have to let events
    // run between checks.
    bool running() const { return process.state() == QProcess::Running; }

private:
    QProcess process;
};
} // namespace

class TestUdpManager : public QObject
{
    Q_OBJECT

private slots:
    // QSignalSpy can only record an argument whose type is known to the meta-object system at run
    // time. Without this the setServerAddress spies couldn't store the address.
    void initTestCase() { qRegisterMetaType<QHostAddress>(); }
    // Runs before each data row too, so a test starts without a scene file unless it writes one
    // itself.
    void init() { QFile::remove(QStringLiteral("awesome.blend")); }

    void workerCallAnswers_data()
    {
        QTest::addColumn<bool>("gpu");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<QString>("answer");
        // The digit is 0 for busy, 1 for a free CPU worker and 2 for a free GPU worker. Busy wins
        // over the kind, so both busy rows expect BLENDER0.
        QTest::newRow("free CPU worker") << false << false << "BLENDER1";
        QTest::newRow("free GPU worker") << true << false << "BLENDER2";
        QTest::newRow("busy CPU worker") << false << true << "BLENDER0";
        QTest::newRow("busy GPU worker") << true << true << "BLENDER0";
    }

    void workerCallAnswers()
    {
        QFETCH(bool, gpu);
        QFETCH(bool, busy);
        QFETCH(QString, answer);
        UdpManager manager;
        if (gpu)
            manager.setGPUWorker();
        if (busy)
            manager.setStatusBusy();
        QSignalSpy console(&manager, &UdpManager::updateClientGUIConsole);
        QSignalSpy serverAddressSpy(&manager, &UdpManager::setServerAddress);
        Peer server(QHostAddress::Any, FarmPorts::serverUdp);

        QCOMPARE(server.exchange("BLENDER"), answer);
        // One call gives two log lines, "Got" and then "Sent". The size is retried because the
        // answer can reach the peer before the second line has been recorded.
        QTRY_COMPARE(console.size(), 2);
        // The socket is bound to any address: the peer must still read as dotted IPv4.
        QCOMPARE(lines(console),
                 QStringList({QStringLiteral("Got \"BLENDER\" from 127.0.0.1:%1 (UDP)").arg(server.port()),
                              QStringLiteral("Sent \"%1\" to 127.0.0.1:6669 (UDP)").arg(answer)}));
        QCOMPARE(serverAddressSpy.size(), 1);
        QCOMPARE(serverAddressSpy.at(0).at(0).value<QHostAddress>(), serverAddress);
        QCOMPARE(manager.learnedServerAddress(), serverAddress);
    }

    void kindSwitchesBackAndBusyEnds()
    {
        UdpManager manager;
        Peer server(QHostAddress::Any, FarmPorts::serverUdp);
        manager.setGPUWorker();
        manager.setCPUWorker();
        // Going back to CPU has to replace the GPU setting, giving 1 and not 2. Busy then hides
        // the kind without losing it: the answers run 1, 0, 1.
        QCOMPARE(server.exchange("BLENDER"), QStringLiteral("BLENDER1"));
        manager.setStatusBusy();
        QCOMPARE(server.exchange("BLENDER"), QStringLiteral("BLENDER0"));
        manager.setStatusAvailable();
        QCOMPARE(server.exchange("BLENDER"), QStringLiteral("BLENDER1"));
    }

    void otherTextsOnlyLogged_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<QString>("logged");
        QTest::newRow("trailing blank") << QByteArray("BLENDER ") << "BLENDER ";
        QTest::newRow("lower case") << QByteArray("blender") << "blender";
        QTest::newRow("an answer") << QByteArray("BLENDER1") << "BLENDER1";
        QTest::newRow("empty") << QByteArray() << "";
        // The explicit length of 13 is 5 for "hello", 1 for the zero byte and 7 for "BLENDER".
        // Without it the byte array would end at the zero byte. The text behind the zero must not
        // count as a worker call.
        QTest::newRow("cut at zero byte") << QByteArray("hello\0BLENDER", 13) << "hello";
        QTest::newRow("placeholders") << QByteArray("%1 %2") << "%1 %2";
    }

    void otherTextsOnlyLogged()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(QString, logged);
        UdpManager manager;
        QSignalSpy console(&manager, &UdpManager::updateClientGUIConsole);
        QSignalSpy serverAddressSpy(&manager, &UdpManager::setServerAddress);
        Peer server(QHostAddress::Any, FarmPorts::serverUdp);
        server.send(datagram);
        QTRY_COMPARE(console.size(), 1);
        // The two-argument arg() fills both places in one pass. Chained calls would replace the
        // "%1" and "%2" inside the logged text in the placeholders row.
        QCOMPARE(console.at(0).at(0).toString(),
                 QStringLiteral("Got \"%1\" from 127.0.0.1:%2 (UDP)").arg(logged, QString::number(server.port())));
        // The log line has already shown that the datagram was handled, so a short wait is enough
        // to prove that no answer follows.
        QCOMPARE(server.receive(300), QString());
        QCOMPARE(serverAddressSpy.size(), 0);
    }

    void hashCalls_data()
    {
        QTest::addColumn<bool>("fileHeld");
        QTest::addColumn<QByteArray>("call");
        QTest::addColumn<bool>("cached");
        // The worker answers with its own hash whether or not it matches the call. The comparison
        // shows only in setFileCached, which is true just for an equal digest of a held file.
        QTest::newRow("held file matches") << true << QByteArray("#900150983cd24fb0d6963f7d28e17f72") << true;
        QTest::newRow("held file differs") << true << QByteArray("#4911e516e5aa21d327512e0c8b197616") << false;
        QTest::newRow("server placeholder") << true << QByteArray("#--no-scene-file-dropped-yet---") << false;
        QTest::newRow("no file held") << false << QByteArray("#900150983cd24fb0d6963f7d28e17f72") << false;
    }

    void hashCalls()
    {
        QFETCH(bool, fileHeld);
        QFETCH(QByteArray, call);
        QFETCH(bool, cached);
        if (fileHeld)
            writeSceneFile("abc");
        UdpManager manager;
        QSignalSpy cachedSpy(&manager, &UdpManager::setFileCached);
        Peer server(QHostAddress::Any, FarmPorts::serverUdp);

        const QString answer = server.exchange(call);
        // One "#" and 32 characters make 33. The length holds without a scene file as well.
        QCOMPARE(answer.size(), 33);
        QVERIFY(answer.startsWith(QLatin1Char('#')));
        if (fileHeld) {
            QCOMPARE(answer, QStringLiteral("#") + abcDigest);
        } else {
            QCOMPARE(answer.mid(1), UdpManagerTestAccess::fileHash(manager));
            // The text for "no file" must differ from the server's own placeholder, or two sides
            // without a file would seem to hold the same scene. It must not look like a digest
            // either, hence the pattern check.
            QVERIFY(answer.mid(1) != QStringLiteral("--no-scene-file-dropped-yet---"));
            QVERIFY(!QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(answer.mid(1)).hasMatch());
        }
        QTRY_COMPARE(cachedSpy.size(), 1);
        QCOMPARE(cachedSpy.at(0).at(0).toBool(), cached);
    }

    // The digest is kept between calls; a rewritten file must still give the new one.
    void hashFollowsRewrittenFile()
    {
        writeSceneFile("abc");
        UdpManager manager;
        Peer server(QHostAddress::Any, FarmPorts::serverUdp);
        QCOMPARE(server.exchange("#x"), QStringLiteral("#") + abcDigest);
        QCOMPARE(server.exchange("#x"), QStringLiteral("#") + abcDigest);

        QFile scene(QStringLiteral("awesome.blend"));
        // Read before the rewrite and put back after it. With equal length and equal modification
        // time, a manager that compared only those two would go on giving the "abc" digest.
        const QDateTime modified = QFileInfo(scene).lastModified();
        writeSceneFile("abd");
        QVERIFY(scene.open(QIODevice::ReadWrite));
        QVERIFY(scene.setFileTime(modified, QFileDevice::FileModificationTime));
        scene.close();
        QCOMPARE(server.exchange("#x"), QStringLiteral("#") + abdDigest);

        QVERIFY(QFile::remove(QStringLiteral("awesome.blend")));
        // Removing the file has to drop the kept digest, and writing "abc" again has to bring back
        // the first one.
        const QString missing = server.exchange("#x");
        QCOMPARE(missing.size(), 33);
        QVERIFY(missing != QStringLiteral("#") + abdDigest);
        writeSceneFile("abc");
        QCOMPARE(server.exchange("#x"), QStringLiteral("#") + abcDigest);
    }

    void busyIgnoresHashCalls()
    {
        writeSceneFile("abc");
        UdpManager manager;
        manager.setStatusBusy();
        QSignalSpy console(&manager, &UdpManager::updateClientGUIConsole);
        QSignalSpy cachedSpy(&manager, &UdpManager::setFileCached);
        Peer server(QHostAddress::Any, FarmPorts::serverUdp);
        server.send("#900150983cd24fb0d6963f7d28e17f72");
        // The worker handles datagrams in order: the answer to this call shows the hash call is done.
        QCOMPARE(server.exchange("BLENDER"), QStringLiteral("BLENDER0"));
        QCOMPARE(server.receive(300), QString());
        // Three lines are the hash call received, the worker call received and BLENDER0 sent. A
        // busy worker still logs a hash call but neither answers it nor reports a cached state.
        QTRY_COMPARE(console.size(), 3);
        QVERIFY(console.at(0).at(0).toString().startsWith(QStringLiteral("Got \"#9001")));
        QVERIFY(console.at(1).at(0).toString().startsWith(QStringLiteral("Got \"BLENDER\"")));
        QCOMPARE(cachedSpy.size(), 0);
    }

    void stopOrder_data()
    {
        QTest::addColumn<QByteArray>("order");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<bool>("serverKnown");
        QTest::addColumn<bool>("fromStranger");
        QTest::addColumn<bool>("obeyed");
        // An order is obeyed only when it comes from the learned server and is in lower case.
        // Being busy doesn't protect the render, as stopping it is the purpose.
        QTest::newRow("from the server") << QByteArray("killall") << false << true << false << true;
        QTest::newRow("full command") << QByteArray("killall blender") << false << true << false << true;
        QTest::newRow("busy worker") << QByteArray("killall") << true << true << false << true;
        QTest::newRow("from a stranger") << QByteArray("killall") << false << true << true << false;
        QTest::newRow("before any worker call") << QByteArray("killall") << false << false << false << false;
        QTest::newRow("upper case") << QByteArray("KILLALL") << false << true << false << false;
    }

    void stopOrder()
    {
        QFETCH(QByteArray, order);
        QFETCH(bool, busy);
        QFETCH(bool, serverKnown);
        QFETCH(bool, fromStranger);
        QFETCH(bool, obeyed);
        UdpManager manager;
        if (busy)
            manager.setStatusBusy();
        Peer server(QHostAddress::Any, FarmPorts::serverUdp);
        Peer stranger(strangerAddress);
        if (serverKnown)
            QVERIFY(!server.exchange("BLENDER").isEmpty());
        QSignalSpy console(&manager, &UdpManager::updateClientGUIConsole);
        BlenderStandIn blender;

        (fromStranger ? stranger : server).send(order);
        if (obeyed) {
            QTRY_VERIFY_WITH_TIMEOUT(!blender.running(), 10000);
        } else {
            QTRY_VERIFY(console.size() >= 1);
            QVERIFY(server.exchange("BLENDER").startsWith(QStringLiteral("BLENDER")));
            QVERIFY(blender.running());
        }
        QVERIFY(console.at(0).at(0).toString().startsWith(QStringLiteral("Got \"%1\" from %2:")
                                                              .arg(QString::fromUtf8(order),
                                                                   (fromStranger ? strangerAddress : serverAddress)
                                                                       .toString())));
    }

    void stopOrderWithoutBlenderGoesOn()
    {
        UdpManager manager;
        Peer server(QHostAddress::Any, FarmPorts::serverUdp);
        QVERIFY(!server.exchange("BLENDER").isEmpty());
        server.send("killall");
        // With no process to stop, killall finds nothing. The worker has to carry on and answer
        // the next call as before.
        QCOMPARE(server.exchange("BLENDER"), QStringLiteral("BLENDER1"));
    }

    void startAndStop()
    {
        UdpManager manager;
        QSignalSpy console(&manager, &UdpManager::updateClientGUIConsole);
        Peer server(QHostAddress::Any, FarmPorts::serverUdp);
        manager.stop();
        manager.stop();
        // The manager listens from construction, so it is stopped first, twice to show that a
        // repeat does no harm. The call sent meanwhile must not be answered later either, as the
        // counts after the restart show.
        QCOMPARE(server.exchange("BLENDER", 400), QString());
        QCOMPARE(console.size(), 0);

        manager.start();
        manager.start();
        QCOMPARE(server.exchange("BLENDER"), QStringLiteral("BLENDER1"));
        QCOMPARE(server.receive(300), QString());
        // Starting twice must not handle a datagram twice: one call gives one answer and two log
        // lines.
        QCOMPARE(console.size(), 2);

        manager.stop();
        manager.start();
        QCOMPARE(server.exchange("BLENDER"), QStringLiteral("BLENDER1"));
        QCOMPARE(server.receive(300), QString());
    }

    void secondServer_data()
    {
        QTest::addColumn<qint64>("silenceMs");
        QTest::addColumn<bool>("taken");
        QTest::newRow("learned server live") << qint64(0) << false;
        // The limit is reached at exactly 30000 ms. The 29000 row leaves one second for time that
        // really passes during the test.
        QTest::newRow("learned server silent 29 s") << qint64(29000) << false;
        QTest::newRow("learned server silent 30 s") << qint64(30000) << true;
    }

    // A worker answers the server it learned while that one goes on calling;
    // another host takes its place only once it has been silent for 30 s.
    void secondServer()
    {
        QFETCH(qint64, silenceMs);
        QFETCH(bool, taken);
        writeSceneFile("abc");
        UdpManager manager;
        // Each peer binds its own address, so both can hold the server port at once and the
        // manager can tell them apart by sender.
        Peer server(serverAddress, FarmPorts::serverUdp);
        Peer other(otherServerAddress, FarmPorts::serverUdp);
        QSignalSpy console(&manager, &UdpManager::updateClientGUIConsole);
        QSignalSpy learned(&manager, &UdpManager::setServerAddress);
        QSignalSpy cachedSpy(&manager, &UdpManager::setFileCached);
        QCOMPARE(server.exchange("BLENDER"), QStringLiteral("BLENDER1"));
        QCOMPARE(server.exchange("#" + abcDigest.toLatin1()), QStringLiteral("#") + abcDigest);
        QCOMPARE(learned.size(), 1);
        QCOMPARE(cachedSpy.size(), 1);

        UdpManagerTestAccess::silenceServer(manager, silenceMs);
        // In the 29 s row this wait runs its full 500 ms, so the hash call goes out at about 29.5
        // s of silence. A timeout of a second or more would push that call over the limit and
        // change the result.
        const QString answer = other.exchange("BLENDER", 500);
        const QString hashAnswer = other.exchange("#" + abcDigest.toLatin1(), 500);
        const QStringList shown = lines(console);
        if (taken) {
            QCOMPARE(answer, QStringLiteral("BLENDER1"));
            QCOMPARE(hashAnswer, QStringLiteral("#") + abcDigest);
            QVERIFY2(shown.contains(QStringLiteral("Server changed from 127.0.0.1 to 10.231.0.1 (127.0.0.1 silent for 30 s)")),
                     qPrintable(shown.join('\n')));
            QCOMPARE(learned.size(), 2);
            QCOMPARE(learned.last().at(0).value<QHostAddress>(), otherServerAddress);
            QCOMPARE(manager.learnedServerAddress(), otherServerAddress);
            QCOMPARE(cachedSpy.size(), 2);
            // Now the first server is the stranger.
            QCOMPARE(server.exchange("BLENDER", 500), QString());
        } else {
            QCOMPARE(answer, QString());
            QCOMPARE(hashAnswer, QString());
            QVERIFY2(shown.contains(QStringLiteral("Not answering 10.231.0.1: this worker serves 127.0.0.1")),
                     qPrintable(shown.join('\n')));
            QCOMPARE(learned.size(), 1);
            QCOMPARE(manager.learnedServerAddress(), serverAddress);
            QCOMPARE(cachedSpy.size(), 1);
            QCOMPARE(server.exchange("BLENDER"), QStringLiteral("BLENDER1"));
        }
        // A call from a host that isn't served is still logged, so this line is there in all rows.
        QVERIFY(shown.contains(QStringLiteral("Got \"BLENDER\" from 10.231.0.1:%1 (UDP)").arg(other.port())));
    }

    // A server that goes on calling keeps the worker however often another
    // host calls in between.
    void callsKeepTheServerLive()
    {
        UdpManager manager;
        Peer server(serverAddress, FarmPorts::serverUdp);
        Peer other(otherServerAddress, FarmPorts::serverUdp);
        QCOMPARE(server.exchange("BLENDER"), QStringLiteral("BLENDER1"));
        UdpManagerTestAccess::silenceServer(manager, 29000);
        // A hash call renews the last-heard time just as a worker call does. Without that, the two
        // steps of 29 s would add up to 58 s and the other host would be taken.
        QCOMPARE(server.exchange("#x"), QStringLiteral("#") + UdpManagerTestAccess::fileHash(manager));
        UdpManagerTestAccess::silenceServer(manager, 29000);
        QCOMPARE(other.exchange("BLENDER", 500), QString());
        QCOMPARE(manager.learnedServerAddress(), serverAddress);
    }

    // The entry point a datagram takes from the socket, driven without one.
    void handleDatagramDirectly_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("logged");
        QTest::newRow("worker call") << QByteArray("BLENDER") << "BLENDER1" << "BLENDER";
        QTest::newRow("cut at zero byte") << QByteArray("BLENDER\0junk", 12) << "BLENDER1" << "BLENDER";
        QTest::newRow("markup") << QByteArray("<img src=\"/dev/zero\">") << "" << "<img src=\"/dev/zero\">";
        // The expected text goes through the same UTF-8 decoding, which puts replacement
        // characters for the invalid bytes. The "#" isn't the first character, so this is no hash
        // call.
        QTest::newRow("not UTF-8") << QByteArray("\xff\xfe#") << "" << QString::fromUtf8("\xff\xfe#");
        // 65507 bytes is the most a UDP datagram can carry over IPv4: 65535 less 20 for the IP
        // header and 8 for the UDP header. The log keeps the first 256 characters and adds the
        // full count.
        QTest::newRow("largest datagram shown cut")
            << QByteArray(65507, 'A') << "" << QString(256, QLatin1Char('A')) + QStringLiteral("... (65507 characters)");
    }

    void handleDatagramDirectly()
    {
        QFETCH(QByteArray, data);
        QFETCH(QString, answer);
        QFETCH(QString, logged);
        UdpManager manager;
        manager.stop();
        manager.start();
        Peer server(serverAddress, FarmPorts::serverUdp);
        QSignalSpy console(&manager, &UdpManager::updateClientGUIConsole);
        // The sender is given in its IPv4-mapped IPv6 form and must be logged as plain 127.0.0.1.
        // The port 4242 appears only in the log; the answer still arrives at the peer on the
        // server port.
        manager.handleDatagram(data, QHostAddress(QStringLiteral("::ffff:127.0.0.1")), 4242);
        QCOMPARE(console.at(0).at(0).toString(), QStringLiteral("Got \"%1\" from 127.0.0.1:4242 (UDP)").arg(logged));
        QCOMPARE(server.receive(answer.isEmpty() ? 300 : 2000), answer.isEmpty() ? QString() : answer);
    }

    void announceFree_data()
    {
        QTest::addColumn<bool>("serverKnown");
        QTest::addColumn<bool>("gpu");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<QStringList>("datagrams");
        // The scene first: the free answer may get a task at once.
        QTest::newRow("free CPU worker") << true << false << false
                                         << QStringList{QStringLiteral("#") + abcDigest, QStringLiteral("BLENDER1")};
        QTest::newRow("free GPU worker") << true << true << false
                                         << QStringList{QStringLiteral("#") + abcDigest, QStringLiteral("BLENDER2")};
        QTest::newRow("busy worker") << true << false << true << QStringList{};
        QTest::newRow("no server learned") << false << false << false << QStringList{};
    }

    // The same datagrams as the answers to a worker call and a hash call,
    // sent unasked to the learned server.
    void announceFree()
    {
        QFETCH(bool, serverKnown);
        QFETCH(bool, gpu);
        QFETCH(bool, busy);
        QFETCH(QStringList, datagrams);
        writeSceneFile("abc");
        UdpManager manager;
        Peer server(serverAddress, FarmPorts::serverUdp);
        if (serverKnown)
            QCOMPARE(server.exchange("BLENDER"), QStringLiteral("BLENDER1"));
        if (gpu)
            manager.setGPUWorker();
        if (busy)
            manager.setStatusBusy();
        manager.announceFree();
        QStringList received;
        // Collects until 500 ms pass without a datagram, so surplus ones are caught too. The list
        // comparison also checks the order, hash before free answer.
        for (QString datagram = server.receive(500); !datagram.isNull(); datagram = server.receive(500))
            received << datagram;
        QCOMPARE(received, datagrams);
    }

    void severalPendingDatagrams()
    {
        UdpManager manager;
        Peer server(QHostAddress::Any, FarmPorts::serverUdp);
        // No events run between these sends, so the five calls can queue up before the manager
        // reads. It has to empty the queue and answer each one, not just the first.
        for (int i = 0; i < 5; ++i)
            server.send("BLENDER");
        for (int i = 0; i < 5; ++i)
            QCOMPARE(server.receive(), QStringLiteral("BLENDER1"));
    }
};

// Provides an event loop without a display, which is all the sockets and processes here need.
QTEST_GUILESS_MAIN(TestUdpManager)
#include "tst_udpmanager.moc"
