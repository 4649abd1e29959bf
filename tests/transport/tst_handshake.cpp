// The farm key's proof on task and result connections and the tag after their
// records: the bytes against hand-built ones, and the worker's task
// connection and the server's result receiver refusing peers without the key.
#include <QDir>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "common/farmkey.h"
#include "common/farmports.h"
#include "transport/connectionhandshake.h"
#include "transport/resultreceiver.h"
#include "transport/resultupload.h"
#include "transport/task_server.h"
#include "transport/taskconnection.h"
#include "transport/wirefixtures.h"

// Test data columns and the arguments QSignalSpy keeps are held in QVariant, which needs these
// types declared to the meta-type system.
Q_DECLARE_METATYPE(ConnectionHandshake::Channel)
Q_DECLARE_METATYPE(BlenderRenderEngine::ReceivedScene)
Q_DECLARE_METATYPE(Task_Client)
Q_DECLARE_METATYPE(QHostAddress)

namespace {
const QByteArray secret = "correct-horse-battery-staple";
// Fixed nonces of 16 bytes make the exchange repeatable, so the expected proofs can be computed
// beforehand. Tests that talk to a real TaskConnection or ResultReceiver must use the nonce read
// from the socket instead.
const QByteArray listenerNonce = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
const QByteArray connectorNonce = QByteArray::fromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
const int waitMs = 10000;

// HMAC-SHA256 straight from Qt rather than through FarmKey, so that an error in the tested code
// cannot slip into the expected bytes as well.
QByteArray hmac(const QByteArray &data, const QByteArray &key = secret)
{
    return QMessageAuthenticationCode::hash(data, key, QCryptographicHash::Sha256);
}

// The four messages as the format gives them, for channel character `c`.
QByteArray challenge()
{
    return QByteArray("TKH1") + listenerNonce;
}

// The connector's nonce goes in clear before its proof, as the listener needs it to compute the
// same HMAC: 16 + 32 = 48 bytes. The nonces enter the HMAC with the listener's first, whichever
// side is computing.
QByteArray answer(char c, const QByteArray &key = secret)
{
    return connectorNonce + hmac(QByteArray("TKH1/C/") + c + listenerNonce + connectorNonce, key);
}

// Only the 32 bytes of the proof, since both nonces are known by now. The label has L where the
// answer has C, so a connector's proof sent back to it does not pass for a reply.
QByteArray reply(char c)
{
    return hmac(QByteArray("TKH1/L/") + c + listenerNonce + connectorNonce);
}

// Both nonces are covered along with the record, so a tag made for one connection does not hold on
// another that has other nonces.
QByteArray recordTag(char c, const QByteArray &record)
{
    return hmac(QByteArray("TKH1/R/") + c + listenerNonce + connectorNonce + record);
}

// The worker side stores a received scene in the current directory under this name, so these tests
// depend on a writable working directory and cannot share it with another run at the same time.
QString scenePath()
{
    return QDir::currentPath() + QStringLiteral("/awesome.blend");
}

// A peer that writes bytes of its own choosing on a loopback connection.
class RawPeer
{
public:
    void connectTo(quint16 port) { socket.connectToHost(QHostAddress::LocalHost, port); }
    bool connected()
    {
        // qWaitFor keeps the event loop turning. Both ends of the connection live in this thread,
        // so a plain blocking wait would also stop the side being waited for.
        return QTest::qWaitFor([this] { return socket.state() == QAbstractSocket::ConnectedState; }, waitMs);
    }
    // Empty when the bytes do not come.
    QByteArray read(int count)
    {
        if (!QTest::qWaitFor([&] { return socket.bytesAvailable() >= count; }, waitMs))
            return QByteArray();
        // Takes exactly count bytes and leaves what came beyond them in the socket for the next
        // read.
        return socket.read(count);
    }
    void write(const QByteArray &bytes) { socket.write(bytes); }
    // disconnectFromHost() first sends what is still buffered, so a write() followed at once by
    // close() delivers its bytes before the end of the stream.
    void close() { socket.disconnectFromHost(); }

    QTcpSocket socket;
};

// The worker's task port on loopback: every connection becomes a keyed
// TaskConnection.
class TaskPort
{
public:
    explicit TaskPort(const FarmKey &key)
        : key(key)
    {
        // No port is given, so the system picks a free one, which port() reads back after this
        // call.
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            // One newConnection signal can stand for several waiting sockets, hence the loop. Each
            // further connection replaces the pointer and the spies, so a test sees the outcome of
            // the latest one only.
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                // this->key is the member. The bare name would mean the constructor's parameter,
                // which the lambda does not capture and which may be gone by the time a peer
                // connects. The server becomes the parent and deletes the connection with itself.
                connection = new TaskConnection(socket, waitMs, this->key, &server);
                received = std::make_unique<QSignalSpy>(connection.data(), &TaskConnection::taskReceived);
                failed = std::make_unique<QSignalSpy>(connection.data(), &TaskConnection::failed);
                arrived = std::make_unique<QSignalSpy>(connection.data(), &TaskConnection::bytesArrived);
            }
        });
    }
    quint16 port() const { return server.serverPort(); }
    // The spies are null until a connection has been accepted, and a waiting test asks before
    // that. Once this returns true they exist, so the tests may dereference them without a check.
    bool ended() const { return (received && !received->isEmpty()) || (failed && !failed->isEmpty()); }

    FarmKey key;
    // Members are destroyed in reverse order: the spies go first, and then the server takes its
    // TaskConnection children with it.
    QTcpServer server;
    QPointer<TaskConnection> connection;
    std::unique_ptr<QSignalSpy> received;
    std::unique_ptr<QSignalSpy> failed;
    std::unique_ptr<QSignalSpy> arrived;
};

const QByteArray sceneBytes = "BLENDER-v300 a scene of the test";

QByteArray taskRecord()
{
    return wire::task(QStringLiteral("1766140800000scene.blend"), QStringLiteral("1766140800001#1#1#scene.blend"), 1, 1,
                      QStringLiteral("CYCLES"), true, false, sceneBytes);
}
} // namespace

class TestHandshake : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // QSignalSpy looks up a signal's argument types when it is built, so they have to be
        // registered before the first test makes a spy.
        qRegisterMetaType<BlenderRenderEngine::ReceivedScene>();
        qRegisterMetaType<Task_Client>();
        qRegisterMetaType<QHostAddress>();
        qRegisterMetaType<Result>("Result");
    }

    // Runs before each data row, so that a scene left by an earlier row cannot decide a later
    // check for the file's presence or absence.
    void init()
    {
        QFile::remove(scenePath());
        QFile::remove(scenePath() + QStringLiteral(".part"));
    }

    void handshakeBytes_data()
    {
        QTest::addColumn<ConnectionHandshake::Channel>("channel");
        QTest::addColumn<char>("c");
        QTest::newRow("task connection") << ConnectionHandshake::Channel::Task << 'T';
        QTest::newRow("result connection") << ConnectionHandshake::Channel::Result << 'R';
    }

    void handshakeBytes()
    {
        QFETCH(ConnectionHandshake::Channel, channel);
        QFETCH(char, c);
        const FarmKey key = FarmKey::fromSecret(secret);
        ConnectionHandshake listener(key, ConnectionHandshake::Role::Listener, channel, listenerNonce);
        ConnectionHandshake connector(key, ConnectionHandshake::Role::Connector, channel, connectorNonce);
        // Each feed() puts into send what its side must transmit next, and the test hands that to
        // the other side. Some calls below pass send as both input and output, so feed() has to
        // cope with the two being the same array.
        QByteArray send;
        QByteArray rest;

        // The listener speaks first: the connector has nothing to say until it has seen a
        // challenge.
        QCOMPARE(connector.opening(), QByteArray());
        QCOMPARE(listener.opening(), challenge());
        // The same 20 bytes written out, four for the letters TKH1 and sixteen for the nonce, so
        // the layout is also pinned without the helper.
        QCOMPARE(listener.opening().toHex(), QByteArray("544b4831000102030405060708090a0b0c0d0e0f"));
        // In two pieces: a message may arrive cut anywhere.
        QCOMPARE(connector.feed(challenge().left(7), send, rest), ConnectionHandshake::State::Running);
        QCOMPARE(send, QByteArray());
        QCOMPARE(connector.feed(challenge().mid(7), send, rest), ConnectionHandshake::State::Running);
        QCOMPARE(send, answer(c));
        // The listener is satisfied one message earlier than the connector: the answer proves the
        // connector's key, while the connector still needs the reply to know the listener's.
        QCOMPARE(listener.feed(send, send, rest), ConnectionHandshake::State::Proven);
        QCOMPARE(send, reply(c));
        QCOMPARE(connector.feed(send, send, rest), ConnectionHandshake::State::Proven);
        QCOMPARE(send, QByteArray());

        const QByteArray record = "the record's bytes";
        // Handing over the record in two parts must give the same tag as the whole, as only the
        // order of the bytes counts.
        QCOMPARE(connector.recordTag(record.left(4), record.mid(4)), recordTag(c, record));
        QByteArray tagged = record + recordTag(c, record);
        // openRecord() works in place: when the tag holds, it cuts the last 32 bytes off the array
        // and leaves the bare record.
        QVERIFY(listener.openRecord(tagged));
        QCOMPARE(tagged, record);
    }

    void handshakeRefused_data()
    {
        QTest::addColumn<QByteArray>("answerBytes");
        QTest::newRow("another key") << answer('T', "another-key-of-another-farm");
        // The right key over the right nonces, differing from a good answer in the channel
        // character alone, so a proof for one kind of connection is no use on the other.
        QTest::newRow("a result connection's proof") << answer('R');
        // Cut to the length of an answer, so the listener has enough bytes to judge and does not
        // just wait for more.
        QTest::newRow("a task record instead") << taskRecord().left(ConnectionHandshake::answerBytes);
    }

    // The listener takes no more than the proof and then nothing at all.
    void handshakeRefused()
    {
        QFETCH(QByteArray, answerBytes);
        ConnectionHandshake listener(FarmKey::fromSecret(secret), ConnectionHandshake::Role::Listener,
                                     ConnectionHandshake::Channel::Task, listenerNonce);
        QByteArray send;
        QByteArray rest;
        // The extra bytes arrive in the same piece as the bad proof and must not be taken as the
        // start of a record. The refused peer gets no reply either.
        QCOMPARE(listener.feed(answerBytes + "more", send, rest), ConnectionHandshake::State::Failed);
        QCOMPARE(send, QByteArray());
        QCOMPARE(listener.failure(), QStringLiteral("it did not prove the farm key"));
        QCOMPARE(listener.takeRecordBytes("record", 6), QByteArray());
        QVERIFY(!listener.recordTagHolds());
    }

    void connectorRefuses_data()
    {
        QTest::addColumn<QByteArray>("fromListener");
        QTest::addColumn<QString>("failure");
        // The length is right and only the first four letters are wrong, so this row tests the
        // marker and not a short message.
        QTest::newRow("no challenge") << QByteArray("XXXX") + listenerNonce << "it sent no farm key challenge";
        QTest::newRow("wrong reply") << challenge() + reply('R') << "it did not prove the farm key";
        // Dropping the nonce from the answer leaves its 32-byte proof, which has just the length
        // of a reply. The labels C and L tell them apart.
        QTest::newRow("own proof sent back") << challenge() + answer('T').mid(ConnectionHandshake::nonceBytes)
                                             << "it did not prove the farm key";
    }

    void connectorRefuses()
    {
        QFETCH(QByteArray, fromListener);
        QFETCH(QString, failure);
        ConnectionHandshake connector(FarmKey::fromSecret(secret), ConnectionHandshake::Role::Connector,
                                      ConnectionHandshake::Channel::Task, connectorNonce);
        QByteArray send;
        QByteArray rest;
        // The result is not compared here because the rows differ at this point. Without a proper
        // challenge the refusal comes now, and the second call, which has no bytes left to pass,
        // must still report it.
        connector.feed(fromListener.left(ConnectionHandshake::challengeBytes), send, rest);
        QCOMPARE(connector.feed(fromListener.mid(ConnectionHandshake::challengeBytes), send, rest),
                 ConnectionHandshake::State::Failed);
        QCOMPARE(connector.failure(), failure);
        QCOMPARE(connector.recordTag("record"), QByteArray());
    }

    void streamedRecordTag_data()
    {
        // A changedByte of -1 leaves the stream alone, -2 drops its last byte, and any other value
        // is the index of the byte to alter. The stream has 1000 record bytes and 32 tag bytes, so
        // 999 is the record's last byte and 1010 lies inside the tag. The piece sizes 31, 32 and
        // 33 sit around the tag's length.
        QTest::addColumn<int>("piece");
        QTest::addColumn<int>("changedByte");
        QTest::addColumn<bool>("holds");
        QTest::newRow("one byte at a time") << 1 << -1 << true;
        QTest::newRow("pieces of 31") << 31 << -1 << true;
        QTest::newRow("pieces of 32") << 32 << -1 << true;
        QTest::newRow("pieces of 33") << 33 << -1 << true;
        QTest::newRow("all at once") << 100000 << -1 << true;
        QTest::newRow("first record byte changed") << 33 << 0 << false;
        QTest::newRow("last record byte changed") << 33 << 999 << false;
        QTest::newRow("tag byte changed") << 33 << 1010 << false;
        QTest::newRow("tag cut short") << 33 << -2 << false;
    }

    void streamedRecordTag()
    {
        QFETCH(int, piece);
        QFETCH(int, changedByte);
        QFETCH(bool, holds);
        const FarmKey key = FarmKey::fromSecret(secret);
        ConnectionHandshake listener(key, ConnectionHandshake::Role::Listener, ConnectionHandshake::Channel::Task,
                                     listenerNonce);
        QByteArray send;
        QByteArray rest;
        QCOMPARE(listener.feed(answer('T'), send, rest), ConnectionHandshake::State::Proven);
        const QByteArray record(1000, 'r');
        QByteArray stream = record + recordTag('T', record);
        // Flipping one bit is sure to change the byte, whatever it held.
        if (changedByte >= 0)
            stream[changedByte] = static_cast<char>(stream.at(changedByte) ^ 1);
        if (changedByte == -2)
            stream.chop(1);
        QByteArray released;
        // The last piece may be shorter: in steps of 33, 31 pieces cover 1023 of the 1032 bytes
        // and 9 remain.
        for (int at = 0; at < stream.size(); at += piece)
            released += listener.takeRecordBytes(stream.constData() + at, qMin(piece, stream.size() - at));
        // The last 32 bytes are held back as the tag, whatever came before: 1000 of 1032 are
        // released, or 999 of 1031 when the stream was cut. Altered record bytes are released too,
        // so a caller may not rely on them until recordTagHolds() has answered.
        QCOMPARE(released.size(), stream.size() - FarmKey::tagBytes);
        QCOMPARE(listener.recordTagHolds(), holds);
    }

    void taskWithoutProofRefusedUnread_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::newRow("a task record as without a key") << taskRecord();
        QTest::newRow("a task record after a proof of another key") << answer('T', "another-key") + taskRecord();
        QTest::newRow("nothing before closing") << QByteArray();
    }

    // A task record without the proof: the worker reads none of it, keeps no
    // scene and says why.
    void taskWithoutProofRefusedUnread()
    {
        QFETCH(QByteArray, sent);
        TaskPort port(FarmKey::fromSecret(secret));
        RawPeer server;
        server.connectTo(port.port());
        QVERIFY(server.connected());
        // Waiting for the challenge makes sure that the worker has accepted the connection before
        // anything is sent. The nonce behind these four bytes stays unread, as this peer makes no
        // use of it.
        QCOMPARE(server.read(4), QByteArray("TKH1"));
        server.write(sent);
        server.close();
        QVERIFY(QTest::qWaitFor([&] { return port.ended(); }, waitMs));
        QCOMPARE(port.received->size(), 0);
        QCOMPARE(port.failed->size(), 1);
        QCOMPARE(port.failed->at(0).at(0).toString(),
                 QStringLiteral("Task connection from 127.0.0.1 refused: it did not prove the farm key"));
        // bytesArrived stays silent as well, so nothing that came before a valid proof counts as
        // progress on a task.
        QCOMPARE(port.arrived->size(), 0);
        QVERIFY(!QFile::exists(scenePath()));
        QVERIFY(!QFile::exists(scenePath() + QStringLiteral(".part")));
    }

    // Proven, but the record after it is not the one its tag covers.
    void taskWithBrokenTagRefused_data()
    {
        QTest::addColumn<QByteArray>("trailer");
        // Without a trailer the record's own last 32 bytes sit where the tag is looked for. Here
        // that is exactly the scene, which is 32 bytes long.
        QTest::newRow("no tag") << QByteArray();
        QTest::newRow("tag of another record") << recordTag('T', "another record");
        QTest::newRow("tag of a result record") << recordTag('R', taskRecord());
    }

    void taskWithBrokenTagRefused()
    {
        QFETCH(QByteArray, trailer);
        TaskPort port(FarmKey::fromSecret(secret));
        RawPeer server;
        server.connectTo(port.port());
        QVERIFY(server.connected());
        const QByteArray opening = server.read(ConnectionHandshake::challengeBytes);
        QCOMPARE(opening.left(4), QByteArray("TKH1"));
        // The worker chose this nonce itself, so the proofs below are computed from the bytes just
        // read and not from listenerNonce.
        const QByteArray nonce = opening.mid(4);
        server.write(connectorNonce + hmac(QByteArray("TKH1/C/T") + nonce + connectorNonce));
        // Seeing the right reply shows that the handshake is complete, so the failure that follows
        // can only come from the record and its tag.
        QCOMPARE(server.read(ConnectionHandshake::replyBytes), hmac(QByteArray("TKH1/L/T") + nonce + connectorNonce));
        server.write(taskRecord() + trailer);
        server.close();
        QVERIFY(QTest::qWaitFor([&] { return port.ended(); }, waitMs));
        QCOMPARE(port.received->size(), 0);
        QCOMPARE(port.failed->at(0).at(0).toString(),
                 QStringLiteral("Task from 127.0.0.1 refused: its record tag does not hold"));
        QVERIFY(!QFile::exists(scenePath()));
        QVERIFY(!QFile::exists(scenePath() + QStringLiteral(".part")));
    }

    void taskSenderAndWorker_data()
    {
        QTest::addColumn<QByteArray>("serverSecret");
        QTest::addColumn<QByteArray>("workerSecret");
        QTest::addColumn<bool>("delivered");
        QTest::newRow("the same key") << secret << secret << true;
        QTest::newRow("another key") << QByteArray("another-key-of-another-farm") << secret << false;
    }

    void taskSenderAndWorker()
    {
        QFETCH(QByteArray, serverSecret);
        QFETCH(QByteArray, workerSecret);
        QFETCH(bool, delivered);
        TaskPort port(FarmKey::fromSecret(workerSecret));
        // Pieces enough that the record's tag is made as the scene goes out.
        const QByteArray scene = sceneBytes + QByteArray(3 * 1024 * 1024 + 17, 'x');
        QTemporaryDir folder;
        const QString sceneFile = folder.filePath(QStringLiteral("scene.blend"));
        {
            // The block closes the file, which flushes it, before the sender opens it by name.
            QFile file(sceneFile);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(scene) == scene.size());
        }
        auto *sender = new Task_Server;
        QSignalSpy reports(sender, &Task_Server::sendJobSent);
        sender->initTask(QStringLiteral("/scenes/scene.blend"), 1, 1, QStringLiteral("CYCLES"), true, false, sceneFile,
                         QStringLiteral("1766140800000scene.blend"), false);
        sender->setFarmKey(FarmKey::fromSecret(serverSecret));
        sender->sendTo(QStringLiteral("127.0.0.1"), port.port());
        // Both ends have to be finished: the sender with its two reports, the worker with a task
        // or a failure. Stopping at the first would make the checks below depend on timing.
        QVERIFY(QTest::qWaitFor([&] { return reports.size() == 2 && port.ended(); }, waitMs));
        // The second report carries the outcome, and it must begin with this text exactly when the
        // scene was not delivered.
        QCOMPARE(reports.at(1).at(0).toString().startsWith(QStringLiteral("socket: NOT CONNECTED!")), !delivered);
        QCOMPARE(port.received->size(), delivered ? 1 : 0);
        QCOMPARE(QFile::exists(scenePath()), delivered);
        if (delivered) {
            QFile held(scenePath());
            QVERIFY(held.open(QIODevice::ReadOnly));
            QVERIFY(held.readAll() == scene);
        }
    }

    void resultUploads_data()
    {
        QTest::addColumn<QByteArray>("workerSecret");
        QTest::addColumn<bool>("stored");
        QTest::addColumn<QString>("line");
        QTest::newRow("the same key") << secret << true << "";
        const QString refused = QStringLiteral("Refused result connection from 127.0.0.1: it did not prove the "
                                               "farm key (noted once a minute)");
        QTest::newRow("no key") << QByteArray() << false << refused;
        QTest::newRow("another key") << QByteArray("another-key-of-another-farm") << false << refused;
    }

    void resultUploads()
    {
        QFETCH(QByteArray, workerSecret);
        QFETCH(bool, stored);
        QFETCH(QString, line);
        ResultReceiver receiver;
        receiver.setFarmKey(FarmKey::fromSecret(secret));
        QTcpServer resultPort;
        // ResultUpload is given an address but no port, so the receiver has to listen on the
        // farm's fixed result port. The test fails here if another process holds it.
        QVERIFY(resultPort.listen(QHostAddress::Any, FarmPorts::serverResult));
        QObject::connect(&resultPort, &QTcpServer::newConnection, &resultPort, [&] {
            while (QTcpSocket *socket = resultPort.nextPendingConnection())
                receiver.accept(socket);
        });
        QSignalSpy results(&receiver, &ResultReceiver::resultReceived);
        QSignalSpy lines(&receiver, &ResultReceiver::reportLine);
        QImage image(4, 2, QImage::Format_RGB32);
        image.fill(Qt::red);
        auto *upload = new ResultUpload(Result(QStringLiteral("job"), QStringLiteral("task"), 1, false, image),
                                        QHostAddress::LocalHost, FarmKey::fromSecret(workerSecret));
        QSignalSpy ended(upload, &ResultUpload::ended);
        // Ends on a stored result or a refusal, whichever comes, so a wrong outcome shows in the
        // count below instead of as a timeout.
        QVERIFY(QTest::qWaitFor([&] { return !results.isEmpty() || !lines.isEmpty(); }, waitMs));
        QCOMPARE(results.size(), stored ? 1 : 0);
        if (stored) {
            QCOMPARE(results.at(0).at(0).value<Result>().taskID, QStringLiteral("task"));
            QVERIFY(lines.isEmpty());
        } else {
            QCOMPARE(lines.at(0).at(0).toString(), line);
        }
        QVERIFY(QTest::qWaitFor([&] { return !ended.isEmpty(); }, waitMs));
        // A worker without a key cannot tell: it writes its record at once.
        if (!workerSecret.isEmpty())
            QCOMPARE(ended.at(0).at(0).toBool(), stored);
        // Whether stored or refused, the connection must be gone from the receiver's count by the
        // time the upload has ended.
        QCOMPARE(receiver.liveConnections(), 0);
    }

    // Proven, but the record is not the one its tag covers: nothing decoded.
    void resultWithBrokenTagStoresNothing()
    {
        ResultReceiver receiver;
        receiver.setFarmKey(FarmKey::fromSecret(secret));
        QTcpServer resultPort;
        QVERIFY(resultPort.listen(QHostAddress::LocalHost));
        QObject::connect(&resultPort, &QTcpServer::newConnection, &resultPort, [&] {
            while (QTcpSocket *socket = resultPort.nextPendingConnection())
                receiver.accept(socket);
        });
        QSignalSpy results(&receiver, &ResultReceiver::resultReceived);
        QSignalSpy lines(&receiver, &ResultReceiver::reportLine);
        RawPeer worker;
        worker.connectTo(resultPort.serverPort());
        QVERIFY(worker.connected());
        const QByteArray nonce = worker.read(ConnectionHandshake::challengeBytes).mid(4);
        worker.write(connectorNonce + hmac(QByteArray("TKH1/C/R") + nonce + connectorNonce));
        QCOMPARE(worker.read(ConnectionHandshake::replyBytes), hmac(QByteArray("TKH1/L/R") + nonce + connectorNonce));
        QImage image(4, 2, QImage::Format_RGB32);
        const QByteArray record = ResultUpload::encodeRecord(Result(QStringLiteral("job"), QStringLiteral("task"), 1,
                                                                    false, image));
        // Key, nonces and record are all right. Only the channel character T in place of R spoils
        // the tag, so this shows that the tag is bound to the kind of connection.
        worker.write(record + hmac(QByteArray("TKH1/R/T") + nonce + connectorNonce + record));
        worker.close();
        QVERIFY(QTest::qWaitFor([&] { return !lines.isEmpty(); }, waitMs));
        QCOMPARE(lines.at(0).at(0).toString(),
                 QStringLiteral("Refused result connection from 127.0.0.1: its record tag does not hold (noted once a "
                                "minute)"));
        QCOMPARE(results.size(), 0);
    }
};

// Runs with a QCoreApplication, so no display is needed; QImage works without one.
QTEST_GUILESS_MAIN(TestHandshake)
#include "tst_handshake.moc"
