// The server's result uploads on their own (ResultReceiver on a loopback
// port of the test's choosing) and at the server engine (TCP 6682): the
// record limit, silence, the connection cap, decoding on the pool in arrival
// order, records that do not decode, and the engine ending while uploads are
// open.
#include <QBuffer>
#include <QImageWriter>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "common/farmports.h"
#include "common/peeraddress.h"
#include "records/result.h"
#include "support/enginerig.h"
#include "transport/resultconnection.h"
#include "transport/processprobe.h"
#include "transport/resultreceiver.h"
#include "transport/wirefixtures.h"

// Drives the receiver over real loopback sockets and checks what it reports: a decoded result with
// the sender's address, or a text line saying why an upload was closed or dropped. Receiver,
// listener and QTcpSocket peers share the test thread, so a test must keep the event loop turning
// for bytes to move; StreamingPeer writes from its own thread for the very large streams. Records
// are built by hand from the wire helpers, sent, and ended by closing the connection. The later
// tests send the same records to a whole engine and judge it by its log, console and memory. The
// access class reads and fills the receiver's private state where its signals tell too little.
class ResultReceiverTestAccess
{
public:
    // Takes the maximum over the open connections only, so it gives 0 when none is open and falls
    // again when the largest one closes. Poll it while the upload is running.
    static qint64 largestBuffer(ResultReceiver *receiver)
    {
        qint64 largest = 0;
        for (const ResultConnection *connection : receiver->connections)
            largest = qMax(largest, connection->receivedBytes());
        return largest;
    }
    // Sums what the open connections hold at this moment. A connection that ends or is closed
    // takes its bytes out of the sum, which the cap and budget tests rely on.
    static qint64 bufferedBytes(ResultReceiver *receiver)
    {
        qint64 total = 0;
        for (const ResultConnection *connection : receiver->connections)
            total += connection->receivedBytes();
        return total;
    }
    // Holds every slot of the cap with records that never finish decoding.
    static void fillWithUndecodedRecords(ResultReceiver *receiver, int count)
    {
        // Indexing with a new arrival number creates an outcome that nothing will ever complete.
        // Advancing nextArrival as well keeps later arrivals from landing on the same keys.
        for (int i = 0; i < count; ++i)
            receiver->outcomes[receiver->nextArrival++].peer = QHostAddress::LocalHost;
    }
};

namespace {

const QString jobID = QStringLiteral("1700000000000city.blend");
// Upper bound for a wait, not a delay: the waits end as soon as their condition holds, so a
// generous value costs time only when a test fails.
const int waitMs = 20000;

// Returns as soon as `done` holds, without the 50 ms steps of QTRY_: the
// event that makes it hold is the last one handled.
bool settle(const std::function<bool()> &done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < waitMs) {
        // The receiver's slots run on this thread, so nothing is accepted, read or reported unless
        // events are processed here.
        QCoreApplication::processEvents();
        // A short sleep keeps the loop from spinning at full load while the decoding threads need
        // the processor.
        QThread::usleep(200);
    }
    // The condition is evaluated once more for the return value, so it must have no side effects
    // and must still hold at that moment. After a timeout this yields false.
    return done();
}

QByteArray png(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter(&buffer, "png").write(image);
    return bytes;
}

// A picture item as the record carries it: marker, then PNG data (or the
// null marker alone).
QByteArray pictureItem(const QImage &image)
{
    return image.isNull() ? wire::u32(0) : wire::u32(1) + png(image);
}

// A record whose three picture items are given as bytes.
QByteArray recordWithPictures(const QString &job, const QString &task, qint16 frame, bool stereo,
                              const QByteArray &pictures)
{
    return wire::text(job) + wire::text(task) + wire::i16(frame) + wire::boolean(stereo) + pictures;
}

// With left and right omitted, the record ends in two null markers of four bytes each. The rows
// that cut a record short count on that tail.
QByteArray record(const QString &job, const QString &task, qint16 frame, bool stereo, const QImage &image,
                  const QImage &left = QImage(), const QImage &right = QImage())
{
    return recordWithPictures(job, task, frame, stereo, pictureItem(image) + pictureItem(left) + pictureItem(right));
}

// The three picture items of a stereo result of full HD noise, slow to
// decode. Made once: each PNG takes the better part of a second.
const QByteArray &largeStereoPictures()
{
    // A function-local static is built at the first call, so test runs that never need the large
    // pictures don't pay for them.
    static const QByteArray pictures = [] {
        const QImage large = noiseImage(1920, 1080, 40);
        // Mirroring and swapping channels gives three different pictures from one noise image, so
        // a decoder that mixed up the plain, left and right pictures would fail the comparison.
        return pictureItem(large) + pictureItem(large.mirrored()) + pictureItem(large.rgbSwapped());
    }();
    return pictures;
}

// Incompressible with its alpha channel too: the largest PNG a picture of
// this size can make.
QImage alphaNoise(int width, int height, quint32 seed)
{
    // A fixed seed gives the same pixels on each run, so a failure can be reproduced.
    QRandomGenerator generator(seed);
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
        // One 32-bit number fills a whole ARGB pixel, so alpha is as random as the colours and PNG
        // compression finds nothing to save.
        for (int x = 0; x < width; ++x)
            line[x] = generator.generate();
    }
    return image;
}

// A peer on a thread of its own, with a plain socket: it writes `payload`,
// then `junkBytes` of noise from one reused chunk, then closes. Its memory
// stays that of the payload and the chunk, whatever it streams.
class StreamingPeer
{
public:
    // The thread starts inside the initializer list and takes its own copies of the arguments, so
    // the caller's byte array may go away while the peer is still sending.
    StreamingPeer(quint16 port, QByteArray payload, qint64 junkBytes)
        : thread([this, port, payload, junkBytes]() { stream(port, payload, junkBytes); })
    {
    }
    // Blocks until the stream has ended. When a failed check leaves a test early, this join runs
    // while nobody turns the event loop, so only the send timeout in stream() brings it to an end.
    ~StreamingPeer() { thread.join(); }

    // Counts bytes the kernel took from this side. Some of them may still lie in socket buffers,
    // so the receiver can have read fewer.
    std::atomic<qint64> sent{0};
    // Set when connecting failed or a send failed or timed out. It is final only once done is
    // true, so wait for done before reading it.
    std::atomic<bool> cut{false};
    std::atomic<bool> done{false};

private:
    bool sendAll(int fd, const char *data, qint64 size)
    {
        while (size > 0) {
            // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns writing to
            // a closed connection into an error return; without it SIGPIPE would end the whole
            // test process.
            const ssize_t written = ::send(fd, data, size_t(size), MSG_NOSIGNAL);
            if (written <= 0)
                return false;
            data += written;
            size -= written;
            sent += written;
        }
        return true;
    }

    void stream(quint16 port, const QByteArray &payload, qint64 junkBytes)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Limits each blocked send to 20 s. If the receiver stops reading, the send fails, the
        // stream counts as cut and the destructor's join can return.
        timeval timeout{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The payload is sent only after a successful connect. An empty payload passes sendAll at
        // once, so a peer made only of junk goes straight to the loop below.
        bool whole = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
                     && sendAll(fd, payload.constData(), payload.size());
        const QByteArray chunk = randomBytes(1 << 20, 99);
        while (whole && junkBytes > 0) {
            // The last piece is whatever remains: 2.5 MiB of junk goes out as 1 MiB, 1 MiB and 0.5
            // MiB, so the total is exact to the byte, as the record limit test needs.
            const qint64 piece = qMin<qint64>(junkBytes, chunk.size());
            whole = sendAll(fd, chunk.constData(), piece);
            junkBytes -= piece;
        }
        // Stored before done, so a test that sees done as true also sees the final value of cut.
        cut = !whole;
        ::close(fd);
        done = true;
    }

    // Must stay the last member. Members are initialised in order of declaration, and the running
    // thread writes sent, cut and done at once; declared earlier, it could touch them before they
    // are set up.
    std::thread thread;
};

// A receiver behind a loopback listener of its own, with everything it
// reports.
class ReceiverRig
{
public:
    ReceiverRig()
    {
        // No port is given, so the system picks a free one and port() reports it. That keeps these
        // tests clear of the engine's fixed port.
        listener.listen(QHostAddress::LocalHost);
        QObject::connect(&listener, &QTcpServer::newConnection, [this]() {
            // Takes everything that is waiting, since several peers may have connected before the
            // event loop ran.
            while (listener.hasPendingConnections())
                receiver.accept(listener.nextPendingConnection());
        });
        // Connected without a context object, the lambdas run directly inside the emit, so results
        // and lines hold the reports in the order they were emitted.
        QObject::connect(&receiver, &ResultReceiver::resultReceived,
                         [this](Result result, QHostAddress peer) { results.append({result, peer}); });
        QObject::connect(&receiver, &ResultReceiver::reportLine, [this](const QString &line) { lines << line; });
    }

    quint16 port() const { return listener.serverPort(); }

    // The kernel completes the handshake from the listen queue, so a connected peer may not have
    // been accepted by the receiver yet; tests wait for liveConnections() or buffered bytes
    // instead. Gives null if connecting takes over 5 s.
    QTcpSocket *connectPeer()
    {
        // Holding each socket through a pointer keeps the returned address valid when the vector
        // grows.
        peers.push_back(std::make_unique<QTcpSocket>());
        QTcpSocket *peer = peers.back().get();
        peer->connectToHost(QHostAddress::LocalHost, port());
        return peer->waitForConnected(5000) ? peer : nullptr;
    }

    // Writes the whole record and closes: one upload as a worker makes it.
    bool upload(const QByteArray &bytes)
    {
        QTcpSocket *peer = connectPeer();
        if (!peer)
            return false;
        peer->write(bytes);
        // The receiver reads on this thread: no blocking wait for the writes.
        if (!settle([peer]() { return peer->bytesToWrite() == 0; }))
            return false;
        peer->disconnectFromHost();
        return true;
    }

    QTcpServer listener;
    ResultReceiver receiver;
    QList<QPair<Result, QHostAddress>> results;
    QStringList lines;
    std::vector<std::unique_ptr<QTcpSocket>> peers;
};

// The byte count is part of the text, so comparing this line also proves that the receiver took in
// the whole upload before it gave up on it.
QString droppedLine(qint64 bytes)
{
    return QStringLiteral("Dropped result from 127.0.0.1: ") + QString::number(bytes)
           + QStringLiteral(" bytes are no result record");
}

const QString tooLargeLine = QStringLiteral("Closed result connection from 127.0.0.1: the record passed ")
                             + QString::number(ResultReceiver::maxRecordBytes) + QStringLiteral(" bytes");

} // namespace

// Qt Test runs each private slot as a test and pairs it with the slot of the same name ending in
// _data, running it once per row. The engine tests use a fixed port, so two copies of this program
// can't run side by side on one machine.
class TestResultReceiver : public QObject
{
    Q_OBJECT

private slots:
    void handBuiltRecordsThroughThePool_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("job");
        QTest::addColumn<QString>("task");
        QTest::addColumn<qint16>("frame");
        QTest::addColumn<bool>("stereo");
        QTest::addColumn<QImage>("image");
        QTest::addColumn<QImage>("left");
        QTest::addColumn<QImage>("right");

        const QImage picture = noiseImage(64, 36, 31);
        const QImage left = noiseImage(48, 27, 32);
        const QImage right = alphaNoise(48, 27, 33);
        const QString task = QStringLiteral("1700000000999#5#10#city.blend");
        QTest::newRow("2D") << record(jobID, task, 0, false, picture) << jobID << task << qint16(0) << false << picture
                            << QImage() << QImage();
        QTest::newRow("stereo without the plain picture")
            << record(jobID, task, 0, true, QImage(), left, right) << jobID << task << qint16(0) << true << QImage()
            << left << right;
        QTest::newRow("all three pictures") << record(jobID, task, 7, true, picture, left, right) << jobID << task
                                            << qint16(7) << true << picture << left << right;
        // A negative frame shows that the 16-bit field keeps its sign on the way through.
        QTest::newRow("only null pictures") << record(jobID, task, -3, false, QImage()) << jobID << task << qint16(-3)
                                            << false << QImage() << QImage() << QImage();
        QTest::newRow("default record") << record(QString(), QString(), 0, false, QImage()) << QString() << QString()
                                        << qint16(0) << false << QImage() << QImage() << QImage();
    }

    void handBuiltRecordsThroughThePool()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, job);
        QFETCH(QString, task);
        QFETCH(qint16, frame);
        QFETCH(bool, stereo);
        QFETCH(QImage, image);
        QFETCH(QImage, left);
        QFETCH(QImage, right);

        QImage plain = image;
        QImage leftHalf = left;
        QImage rightHalf = right;
        // Ties the hand-built layout to what Result itself writes, so the rows can't drift from
        // the real format. The Result is made from copies, which leaves the fetched images as the
        // expected values whatever the constructor does with its arguments.
        QCOMPARE(bytes, wire::serialized(Result(job, task, frame, stereo, plain, leftHalf, rightHalf)));

        Result onCaller;
        QVERIFY(ResultReceiver::decodeRecord(bytes, onCaller));

        ReceiverRig rig;
        QVERIFY(rig.upload(bytes));
        QTRY_COMPARE_WITH_TIMEOUT(rig.results.size(), 1, waitMs);
        const Result &pooled = rig.results.at(0).first;
        QCOMPARE(PeerAddress::text(rig.results.at(0).second), QStringLiteral("127.0.0.1"));
        // The direct decode and the one through the pool must agree field by field. std::as_const
        // gives both pointers the same type, which the braced list needs.
        for (const Result *decoded : {&pooled, &std::as_const(onCaller)}) {
            QCOMPARE(decoded->jobID, job);
            QCOMPARE(decoded->taskID, task);
            QCOMPARE(decoded->frame, short(frame));
            QCOMPARE(decoded->stereo3D, stereo);
            QCOMPARE(decoded->image, image);
            QCOMPARE(decoded->leftImage, left);
            QCOMPARE(decoded->rightImage, right);
        }
        QVERIFY(rig.lines.isEmpty());
    }

    void failedRecordWithReasonThroughThePool()
    {
        const QString task = QStringLiteral("1700000000999#5#10#city.blend");
        const QString reason = QStringLiteral("Error: File format is not supported in file 'awesome.blend'");
        // The failure reason is an optional tail behind the three picture items: a tag, then the
        // text. A record without it is complete too, as the other tests show.
        const QByteArray bytes = record(jobID, task, 0, false, QImage()) + wire::u32(0x52534e31) + wire::text(reason);

        ReceiverRig rig;
        QVERIFY(rig.upload(bytes));
        QTRY_COMPARE_WITH_TIMEOUT(rig.results.size(), 1, waitMs);
        QCOMPARE(rig.results.at(0).first.taskID, task);
        QVERIFY(rig.results.at(0).first.image.isNull());
        QCOMPARE(rig.results.at(0).first.failureReason, reason);
        QVERIFY(rig.lines.isEmpty());
    }

    void undecodableRecords_data()
    {
        QTest::addColumn<QByteArray>("bytes");

        const QByteArray whole = record(jobID, QStringLiteral("1#1#1#city.blend"), 0, false, noiseImage(40, 30, 34));
        // Ends 12 bytes into the task text, after its four-byte length and 4 of its 16 two-byte
        // characters, so the length announces more than is there.
        const int identifiersEnd = wire::text(jobID).size() + 12;
        QTest::newRow("empty connection") << QByteArray();
        QTest::newRow("cut inside the identifiers") << whole.left(identifiersEnd);
        // The last 8 bytes are the two null markers, so dropping 40 also takes 32 bytes off the
        // end of the PNG.
        QTest::newRow("cut inside the picture") << whole.left(whole.size() - 40);
        QTest::newRow("cut before the last marker") << whole.left(whole.size() - 4);
        QTest::newRow("garbage") << randomBytes(70000, 35);
        // The length announces nearly 2 GiB with only 100 bytes behind it; the record has to be
        // refused for that mismatch.
        QTest::newRow("string longer than the record") << wire::u32(0x7FFFFFF0u) + randomBytes(100, 36);
        QTest::newRow("picture that is no PNG")
            << wire::text(jobID) + wire::text(QStringLiteral("1#1#1#x")) + wire::i16(0) + wire::boolean(false)
                   + wire::u32(1) + randomBytes(5000, 37);
        QTest::newRow("trailing junk") << whole + QByteArray("junk");
        const QByteArray reasonTag = wire::u32(0x52534e31);
        QTest::newRow("reason with another tag") << whole + wire::u32(0x52534e32) + wire::text(QStringLiteral("x"));
        // One character past the bound, the smallest length that must be refused.
        QTest::newRow("reason longer than its bound")
            << whole + reasonTag + wire::text(QString(Result::maxFailureReasonChars + 1, QLatin1Char('x')));
        // Text lengths count bytes and a character takes two, so 3 bytes can't be a whole number
        // of characters.
        QTest::newRow("reason of an odd length") << whole + reasonTag + wire::u32(3) + QByteArray("abc");
        // The text announces 18 bytes for its 9 characters, but only 16 follow.
        QTest::newRow("reason cut short") << whole + reasonTag + wire::text(QStringLiteral("Error: no")).chopped(2);
        // This length is QDataStream's mark for a null string. A reason that is present must be
        // real text, so the record is refused.
        QTest::newRow("null reason") << whole + reasonTag + wire::u32(0xFFFFFFFFu);
        QTest::newRow("bytes after the reason") << whole + reasonTag + wire::text(QStringLiteral("Error")) + "x";
    }

    void undecodableRecords()
    {
        QFETCH(QByteArray, bytes);
        Result ignored;
        QVERIFY(!ResultReceiver::decodeRecord(bytes, ignored));

        ReceiverRig rig;
        QVERIFY(rig.upload(bytes));
        QTRY_COMPARE_WITH_TIMEOUT(rig.lines, QStringList{droppedLine(bytes.size())}, waitMs);

        // The receiver goes on: the next upload is a result.
        QVERIFY(rig.upload(record(jobID, QStringLiteral("2#2#2#city.blend"), 0, false, noiseImage(8, 8, 38))));
        // Exactly one result and still one line: the bad record left no result behind, and the
        // good one caused no complaint.
        QTRY_COMPARE_WITH_TIMEOUT(rig.results.size(), 1, waitMs);
        QCOMPARE(rig.results.at(0).first.taskID, QStringLiteral("2#2#2#city.blend"));
        QCOMPARE(rig.lines.size(), 1);
    }

    void overlappingUploadsInArrivalOrder_data()
    {
        QTest::addColumn<QList<int>>("endOrder");
        // Upload 0 is large and slow to decode, 1 and 2 are small.
        QTest::newRow("large ends first") << QList<int>{0, 1};
        QTest::newRow("small ends first") << QList<int>{1, 0};
        QTest::newRow("large between two small") << QList<int>{1, 0, 2};
        QTest::newRow("large first of three") << QList<int>{0, 2, 1};
    }

    // The peer at position i carries the record numbered endOrder[i], and results must come out in
    // that same order. For {0, 1} the small record can be decoded long before the large one, yet
    // has to be reported second.
    void overlappingUploadsInArrivalOrder()
    {
        QFETCH(QList<int>, endOrder);
        const QList<QByteArray> records{
            recordWithPictures(jobID, QStringLiteral("0#1#3#city.blend"), 0, true, largeStereoPictures()),
            record(jobID, QStringLiteral("1#2#3#city.blend"), 0, false, noiseImage(16, 9, 41)),
            record(jobID, QStringLiteral("2#3#3#city.blend"), 0, false, noiseImage(9, 16, 42))};

        ReceiverRig rig;
        QList<QTcpSocket *> peers;
        for (int upload : endOrder) {
            QTcpSocket *peer = rig.connectPeer();
            QVERIFY(peer);
            peers << peer;
            // Every upload is open and half written before any ends.
            peer->write(records.at(upload).left(records.at(upload).size() / 2));
        }
        QTRY_COMPARE_WITH_TIMEOUT(rig.receiver.liveConnections(), endOrder.size(), waitMs);
        for (int i = 0; i < endOrder.size(); ++i) {
            const QByteArray &bytes = records.at(endOrder.at(i));
            QTcpSocket *peer = peers.at(i);
            // mid() starts where left() stopped, so the two halves join without a gap for odd
            // sizes too: 7 bytes go as 3 and 4.
            peer->write(bytes.mid(bytes.size() / 2));
            QVERIFY(settle([peer]() { return peer->bytesToWrite() == 0; }));
        }
        // Each ends once the one before it has ended, before its decode is done.
        for (int i = 0; i < peers.size(); ++i) {
            peers.at(i)->disconnectFromHost();
            const int stillOpen = int(peers.size()) - i - 1;
            // Waiting for the count to drop makes the receiver notice the ends one at a time: with
            // three peers it goes to 2, 1, then 0. Closing them all at once would leave the
            // arrival order to chance. Records still being decoded are not counted here.
            QVERIFY(settle([&rig, stillOpen]() { return rig.receiver.liveConnections() == stillOpen; }));
        }
        QTRY_COMPARE_WITH_TIMEOUT(rig.results.size(), endOrder.size(), waitMs);

        for (int i = 0; i < endOrder.size(); ++i) {
            Result expected;
            QVERIFY(ResultReceiver::decodeRecord(records.at(endOrder.at(i)), expected));
            const Result &got = rig.results.at(i).first;
            QCOMPARE(got.taskID, expected.taskID);
            QCOMPARE(got.image, expected.image);
            QCOMPARE(got.leftImage, expected.leftImage);
            QCOMPARE(got.rightImage, expected.rightImage);
        }
        QVERIFY(rig.lines.isEmpty());
    }

    void silence_data()
    {
        QTest::addColumn<bool>("trickle");
        QTest::newRow("silent peer is closed") << false;
        QTest::newRow("trickling peer stays") << true;
    }

    void silence()
    {
        QFETCH(bool, trickle);
        const int idleLimit = 1500;
        const QByteArray bytes = record(jobID, QStringLiteral("1#1#1#city.blend"), 0, false, noiseImage(20, 20, 43));
        ReceiverRig rig;
        rig.receiver.setIdleLimit(idleLimit);
        QTcpSocket *peer = rig.connectPeer();
        QVERIFY(peer);
        peer->write(bytes.left(10));
        QVERIFY(peer->waitForBytesWritten(5000));

        if (!trickle) {
            QElapsedTimer clock;
            clock.start();
            QTRY_COMPARE_WITH_TIMEOUT(peer->state(), QAbstractSocket::UnconnectedState, waitMs);
            // The clock starts after the peer's last byte was written, so the close should not
            // come before the limit; 100 ms are allowed for timer inaccuracy, so 1400 ms passes.
            QVERIFY(clock.elapsed() >= idleLimit - 100);
            QCOMPARE(rig.lines, QStringList{QStringLiteral("Closed result connection from 127.0.0.1: silent for 1.5 s")});
            QCOMPARE(rig.receiver.liveConnections(), 0);
            // Leaves time for a late report, so the empty result list means that the ten bytes
            // were never passed on as a record.
            QTest::qWait(200);
            QVERIFY(rig.results.isEmpty());
            return;
        }

        // One byte every 400 ms for three times the limit: never silent long.
        for (int offset = 10; offset < 22; ++offset) {
            peer->write(bytes.mid(offset, 1));
            QVERIFY(peer->waitForBytesWritten(5000));
            QTest::qWait(400);
            // The wait before this ran the event loop, so a close by the receiver would already
            // show in the state.
            QCOMPARE(peer->state(), QAbstractSocket::ConnectedState);
        }
        // disconnectFromHost() sends what is still buffered before closing, so the rest of the
        // record needs no wait of its own.
        peer->write(bytes.mid(22));
        peer->disconnectFromHost();
        QTRY_COMPARE_WITH_TIMEOUT(rig.results.size(), 1, waitMs);
        QCOMPARE(rig.results.at(0).first.taskID, QStringLiteral("1#1#1#city.blend"));
        QVERIFY(rig.lines.isEmpty());
    }

    void connectionCap()
    {
        const int extra = 3;
        const int cap = ResultReceiver::maxConnections;
        ReceiverRig rig;
        QList<QTcpSocket *> idle;
        for (int i = 0; i < cap + extra; ++i) {
            QTcpSocket *peer = rig.connectPeer();
            QVERIFY(peer);
            peer->write("x");
            idle << peer;
            // Heard in the order they came, a few ms apart.
            const qint64 heard = qMin(i + 1, cap);
            QVERIFY(settle([&rig, heard]() { return ResultReceiverTestAccess::bufferedBytes(&rig.receiver) == heard; }));
            QTest::qWait(3);
        }
        const QString evicted = QStringLiteral("Closed result connection from 127.0.0.1: silent the longest of ")
                                + QString::number(cap) + QStringLiteral(" result connections");
        QStringList evictions;
        for (int i = 0; i < extra; ++i)
            evictions << evicted;
        QCOMPARE(rig.lines, evictions);
        for (int i = 0; i < idle.size(); ++i)
            QTRY_COMPARE_WITH_TIMEOUT(idle.at(i)->state() == QAbstractSocket::ConnectedState, i >= extra, waitMs);

        const QByteArray bytes = record(jobID, QStringLiteral("9#9#9#city.blend"), 0, false, noiseImage(30, 30, 44));
        QVERIFY(rig.upload(bytes));
        QTRY_COMPARE_WITH_TIMEOUT(rig.results.size(), 1, waitMs);
        QCOMPARE(rig.results.at(0).first.taskID, QStringLiteral("9#9#9#city.blend"));
        // The upload needed a place as well, so a fourth peer, idle[3], had to go.
        QCOMPARE(rig.lines.size(), extra + 1);
        QTRY_COMPARE_WITH_TIMEOUT(idle.at(extra)->state(), QAbstractSocket::UnconnectedState, waitMs);
        // The cap's worth of idle peers lost one to the upload, and the upload's own connection
        // has ended since, which leaves one below the cap.
        QCOMPARE(rig.receiver.liveConnections(), cap - 1);
    }

    void capHeldByRecordsStillDecoding()
    {
        ReceiverRig rig;
        ResultReceiverTestAccess::fillWithUndecodedRecords(&rig.receiver, ResultReceiver::maxConnections);
        QTcpSocket *peer = rig.connectPeer();
        QVERIFY(peer);
        // All places are held by records waiting for their decode and no open connection can be
        // closed in their favour, so the newcomer itself is turned away.
        QTRY_COMPARE_WITH_TIMEOUT(peer->state(), QAbstractSocket::UnconnectedState, waitMs);
        QCOMPARE(rig.lines, QStringList{QStringLiteral("Refused result connection from 127.0.0.1: ")
                                        + QString::number(ResultReceiver::maxConnections)
                                        + QStringLiteral(" results are being received already")});
        QCOMPARE(rig.receiver.liveConnections(), 0);
    }

    // Many connections from one host together stay within its budget, and
    // another host's result still comes in meanwhile.
    void hostBudget()
    {
        const qint64 budget = 1 << 20;
        ReceiverRig rig;
        rig.receiver.setHostBudget(budget);
        QTcpSocket *first = rig.connectPeer();
        QTcpSocket *second = rig.connectPeer();
        QVERIFY(first && second);
        first->write(QByteArray(700 * 1024, 'a'));
        // The first peer's bytes must all be counted before the second writes. Otherwise the first
        // could be the one to pass the budget and be closed.
        QVERIFY(settle([&rig]() { return ResultReceiverTestAccess::bufferedBytes(&rig.receiver) == 700 * 1024; }));
        // 700 KiB and 400 KiB make 1100 KiB against a budget of 1024 KiB. Each alone would fit, so
        // only the sum per host can trigger the close.
        second->write(QByteArray(400 * 1024, 'b'));
        QTRY_COMPARE_WITH_TIMEOUT(second->state(), QAbstractSocket::UnconnectedState, waitMs);
        QCOMPARE(rig.lines, QStringList{QStringLiteral("Closed result connection from 127.0.0.1: its host's results passed ")
                                        + QString::number(budget) + QStringLiteral(" bytes")});
        QVERIFY(ResultReceiverTestAccess::bufferedBytes(&rig.receiver) <= budget);

        QTcpSocket worker;
        QVERIFY(worker.bind(QHostAddress(QStringLiteral("127.0.0.2"))));
        worker.connectToHost(QHostAddress::LocalHost, rig.port());
        QVERIFY(worker.waitForConnected(5000));
        worker.write(record(jobID, QStringLiteral("5#5#5#city.blend"), 0, false, noiseImage(400, 300, 46)));
        QVERIFY(settle([&worker]() { return worker.bytesToWrite() == 0; }));
        worker.disconnectFromHost();
        QTRY_COMPARE_WITH_TIMEOUT(rig.results.size(), 1, waitMs);
        QCOMPARE(rig.results.at(0).second, QHostAddress(QStringLiteral("127.0.0.2")));
        QCOMPARE(first->state(), QAbstractSocket::ConnectedState);
        QCOMPARE(rig.lines.size(), 1);
    }

    void recordLimit_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("line");
        // At the limit the noise is received in full and then fails to decode, so it is reported
        // as dropped. One byte more and the connection is closed for its size, which is a
        // different line.
        QTest::newRow("at the limit") << ResultReceiver::maxRecordBytes << droppedLine(ResultReceiver::maxRecordBytes);
        QTest::newRow("one byte past") << ResultReceiver::maxRecordBytes + 1 << tooLargeLine;
    }

    void recordLimit()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, line);
        ReceiverRig rig;
        StreamingPeer peer(rig.port(), QByteArray(), bytes);
        QTRY_VERIFY_WITH_TIMEOUT(peer.done, 60000);
        QTRY_COMPARE_WITH_TIMEOUT(rig.lines, QStringList{line}, waitMs);
        QCOMPARE(rig.receiver.liveConnections(), 0);
        QVERIFY(rig.results.isEmpty());
    }

    void largestFramePasses()
    {
        // A stereo 8K result at its worst: three incompressible RGBA pictures.
        const QImage picture = alphaNoise(8192, 4320, 45);
        // Encoded once and used three times. The raw pixels alone are 8192 x 4320 x 4, about 135
        // MiB per picture or 405 MiB for the record, and PNG can't shrink them.
        const QByteArray pictureBytes = png(picture);
        const QString task = QStringLiteral("1700000000999#32767#32767#") + QString(255, QLatin1Char('s'));
        const QString job = QStringLiteral("1700000000000") + QString(255, QLatin1Char('s'));
        QByteArray bytes = wire::text(job) + wire::text(task) + wire::i16(32767) + wire::boolean(true);
        for (int i = 0; i < 3; ++i)
            bytes += wire::u32(1) + pictureBytes;
        qInfo() << "largest frame record:" << bytes.size() << "bytes, limit" << ResultReceiver::maxRecordBytes;
        QVERIFY(bytes.size() <= ResultReceiver::maxRecordBytes);

        ReceiverRig rig;
        {
            StreamingPeer peer(rig.port(), bytes, 0);
            QTRY_VERIFY_WITH_TIMEOUT(peer.done, 60000);
            QVERIFY(!peer.cut);
        }
        // The peer and its copy are gone after the block, so clearing this one frees the sender's
        // record of over 400 MiB before the wait for the decoded pictures.
        bytes.clear();
        QTRY_COMPARE_WITH_TIMEOUT(rig.results.size(), 1, 60000);
        const Result &result = rig.results.at(0).first;
        QCOMPARE(result.taskID, task);
        QVERIFY(result.stereo3D);
        for (const QImage *decoded : {&result.image, &result.leftImage, &result.rightImage})
            QVERIFY(*decoded == picture);
        QVERIFY(rig.lines.isEmpty());
    }

    void oversizedStreamAtTheEngine()
    {
        EngineRig rig;
        QVERIFY(rig.isReady());
        QVERIFY(!rig.submit(5, 5).isEmpty());
        const QString taskID = rig.taskOutTo(QStringLiteral("127.0.0.1"));
        QVERIFY(!taskID.isEmpty());
        ResultReceiver *receiver = rig.receiver();
        QVERIFY(receiver);

        // The peak must be reset before the stream starts, or memory used by earlier tests would
        // count as growth here.
        QVERIFY(probe::resetPeakMemory());
        const qint64 residentBefore = probe::statusKilobytes("VmRSS");
        QVERIFY(residentBefore > 0);
        // 320 MiB past the limit, well over the 200 MiB allowed in the final check, so an engine
        // that kept everything it was sent would fail that check.
        const qint64 streamed = ResultReceiver::maxRecordBytes + 320 * 1048576LL;
        StreamingPeer stranger(FarmPorts::serverResult, QByteArray(), streamed);
        // Waits until the stranger's stream is well under way, so the worker's result below has to
        // get through alongside it.
        QTRY_VERIFY_WITH_TIMEOUT(ResultReceiverTestAccess::largestBuffer(receiver) > 64 * 1048576, waitMs);

        QImage picture = noiseImage(160, 90, 46);
        QTcpSocket worker;
        worker.connectToHost(QHostAddress::LocalHost, FarmPorts::serverResult);
        QVERIFY(worker.waitForConnected(5000));
        worker.write(wire::serialized(Result(rig.jobID, taskID, 5, false, picture)));
        QVERIFY(worker.waitForBytesWritten(5000));
        worker.disconnectFromHost();

        QTRY_VERIFY_WITH_TIMEOUT(stranger.done, 60000);
        QVERIFY(stranger.cut);
        QVERIFY(stranger.sent < streamed);
        QTRY_VERIFY_WITH_TIMEOUT(rig.log().contains("Saving file with TaskID: " + taskID + "\n"), waitMs);
        QTRY_VERIFY_WITH_TIMEOUT(rig.console.contains(tooLargeLine), waitMs);
        QCOMPARE(receiver->liveConnections(), 0);

        // VmHWM is the highest resident size since the reset, in kilobytes. Engine and peer run in
        // this one process, so the growth includes both.
        const qint64 peakGrowth = (probe::statusKilobytes("VmHWM") - residentBefore) * 1024;
        qInfo() << "peak memory growth:" << peakGrowth / 1048576 << "MiB for" << stranger.sent / 1048576
                << "MiB streamed";
        QVERIFY2(peakGrowth < ResultReceiver::maxRecordBytes + 200 * 1048576LL, qPrintable(QString::number(peakGrowth)));
    }

    void engineEndsWithUploadsOpen_data()
    {
        QTest::addColumn<int>("halfSent");
        QTest::addColumn<bool>("oneEnded");
        QTest::newRow("one half-sent result") << 1 << false;
        QTest::newRow("a result still decoding") << 0 << true;
        QTest::newRow("many open and one decoding") << 12 << true;
    }

    void engineEndsWithUploadsOpen()
    {
        QFETCH(int, halfSent);
        QFETCH(bool, oneEnded);
        EngineRig rig;
        QVERIFY(rig.isReady());
        QVERIFY(!rig.submit(5, 5).isEmpty());
        const QString taskID = rig.taskOutTo(QStringLiteral("127.0.0.1"));
        QVERIFY(!taskID.isEmpty());
        ResultReceiver *receiver = rig.receiver();
        QVERIFY(receiver);

        const QByteArray bytes = recordWithPictures(rig.jobID, taskID, 5, true, largeStereoPictures());

        std::vector<std::unique_ptr<QTcpSocket>> workers;
        // The half-sent workers come first and the complete one, if there is one, last; the last
        // row thus opens 13 connections. workers.back() below relies on this order.
        for (int i = 0; i < halfSent + int(oneEnded); ++i) {
            workers.push_back(std::make_unique<QTcpSocket>());
            workers.back()->connectToHost(QHostAddress::LocalHost, FarmPorts::serverResult);
            QVERIFY(workers.back()->waitForConnected(5000));
            QTcpSocket *worker = workers.back().get();
            worker->write(i < halfSent ? bytes.left(bytes.size() / 2) : bytes);
            QVERIFY(settle([worker]() { return worker->bytesToWrite() == 0; }));
        }
        QTRY_COMPARE_WITH_TIMEOUT(receiver->liveConnections(), int(workers.size()), waitMs);
        if (oneEnded) {
            workers.back()->disconnectFromHost();
            // The count falls to the half-sent ones once the complete upload has ended. Its three
            // full HD pictures are slow to decode, so the engine is closed while that work is
            // going on.
            QVERIFY(settle([receiver, halfSent]() { return receiver->liveConnections() == halfSent; }));
        }

        rig.closeEngine();
        for (const auto &worker : workers)
            QTRY_COMPARE_WITH_TIMEOUT(worker->state(), QAbstractSocket::UnconnectedState, waitMs);
        // Gives a decode that finishes late the chance to report before the log is read.
        QTest::qWait(300);
        const QString log = rig.log();
        // A saved result would write its TaskID to the log, so this shows that neither the
        // half-sent uploads nor the one being decoded was stored.
        QVERIFY(!log.contains(QStringLiteral("TaskID")));
        QCOMPARE(log.count(QStringLiteral("Server dumped: ")), 1);
        // The job must still be in the dump, as its only task never got a result, and the dump
        // must be the last thing in the log.
        QVERIFY2(log.endsWith(QStringLiteral("Server dumped: \n") + rig.jobID + QStringLiteral("; \n\n")), qPrintable(log));
    }
};

// The Q_OBJECT class is defined in this .cpp, so the moc output has to be included after it;
// without it the program would not link.
QTEST_MAIN(TestResultReceiver)
#include "tst_resultreceiver.moc"
