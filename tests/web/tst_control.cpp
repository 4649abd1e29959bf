// Jobs, cancels and retries sent to the status port over real sockets: what
// is refused (and then leaves no job and no file), what a taken scene becomes
// (a job with the request's settings, its scene in the data folder, whether
// plain or compressed as Blender saves it), the bounds on uploads, and the
// farm key's proof that lets a keyed server take requests from other hosts.
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QMessageAuthenticationCode>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>
#include <zlib.h>
#include <zstd.h>

#include "common/farmports.h"
#include "server/serverengine.h"
#include "support/enginefixture.h"
#include "support/testfiles.h"
#include "support/testshell.h"
#include "web/controlrequest.h"
#include "web/requestproof.h"
#include "web/sceneupload.h"
#include "web/webcontrol.h"

namespace {
// An address of this test's own namespace (on its lo) outside 127.0.0.0/8.
const QHostAddress outsideAddress(QStringLiteral("10.77.0.1"));
// Bounds each single wait, in milliseconds. An exchange waits once for the connection and once for
// the close, so it can take twice this before it gives up.
const int answerMs = 10000;
const char okStatus[] = "HTTP/1.1 200 OK";
const QByteArray farmSecret = "the key of this test's own farm";
const QByteArray otherSecret = "the key of some other farm there";

// The 16 bytes of a Blender header and 4000 of filler, 4016 in all. The header is what the
// server's check looks for. The filler leaves enough to cut a piece off the end, and its last 'x'
// is the byte that a row with another body changes.
QByteArray blenderBytes()
{
    return QByteArrayLiteral("BLENDER-v304REND") + QByteArray(4000, 'x');
}

QByteArray gzipped(const QByteArray &bytes)
{
    z_stream stream{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // format.
    deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // The bound is asked for after deflateInit2 because it depends on the stream's settings. With
    // that much room one deflate call with Z_FINISH writes everything, so no loop is needed.
    QByteArray out(int(deflateBound(&stream, uLong(bytes.size()))) + 32, '\0');
    // zlib's input pointer is not const, though deflate only reads from it.
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.constData()));
    stream.avail_in = uInt(bytes.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(int(stream.total_out));
    deflateEnd(&stream);
    return out;
}

QByteArray zstdCompressed(const QByteArray &bytes)
{
    // The worst-case size lets a single call succeed; its return value, the bytes really written,
    // then trims the buffer.
    QByteArray out(int(ZSTD_compressBound(size_t(bytes.size()))), '\0');
    out.resize(int(ZSTD_compress(out.data(), size_t(out.size()), bytes.constData(), size_t(bytes.size()), 3)));
    return out;
}

// Each line in extraHeaders must bring its own "\r\n", since it is pasted in as it stands.
// Content-Length is written even for an empty body, as 0, so a request without any length has to
// be built by hand.
QByteArray post(const QByteArray &target, const QByteArray &body, const QByteArray &extraHeaders = QByteArray())
{
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Brenvik-Control: 1\r\n" + extraHeaders
           + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// The whole answer, once the server has closed the connection.
QByteArray exchange(const QByteArray &request, bool fromOutside = false)
{
    // The server closes the connection after its answer, and that close is what marks the answer
    // as whole. Requests are therefore sent one to a connection.
    QTcpSocket socket;
    if (fromOutside)
        socket.bind(outsideAddress);
    socket.connectToHost(fromOutside ? outsideAddress : QHostAddress(QHostAddress::LocalHost), FarmPorts::statusPage);
    if (!socket.waitForConnected(answerMs))
        return QByteArray();
    socket.write(request);
    QByteArray answer;
    // qWaitFor keeps this thread's event loop turning. The engine was started in the same thread,
    // so a wait that blocked the loop could keep it from answering.
    const bool closed = QTest::qWaitFor([&] {
        answer += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    }, answerMs);
    // The last read takes bytes that came in between the previous read and the close. After a
    // timeout the prefix spoils the status line, so the comparison fails and shows whatever had
    // arrived.
    return closed ? answer + socket.readAll() : QByteArray("no answer: ") + answer;
}

QString statusLine(const QByteArray &answer)
{
    // Without a line end indexOf gives -1 and left(-1) returns everything, so a malformed answer
    // appears in full in the failure message.
    return QString::fromLatin1(answer.left(answer.indexOf("\r\n")));
}

// After an interim "100 Continue", the final answer's.
QString bodyLine(const QByteArray &answer)
{
    // The last blank line is the one before the final body, which holds only as long as that body
    // has no blank line itself. An answer with no blank line gives a null string.
    const int end = answer.lastIndexOf("\r\n\r\n");
    return end < 0 ? QString() : QString::fromUtf8(answer.mid(end + 4)).trimmed();
}

QStringList uploads()
{
    return TestFiles::treeOf(WebControl::uploadFolder());
}

QByteArray sha256(const QByteArray &bytes)
{
    // Gives the 32 raw bytes. The proof header carries them as 64 hex digits, while
    // RequestProof::header() is handed the raw form.
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// The proof header as a program of another make would write it.
QByteArray proofLine(const QByteArray &secret, const QByteArray &method, const QByteArray &target,
                     const QByteArray &body, qint64 timeMs, const QByteArray &nonceHex)
{
    const QByteArray time = QByteArray::number(timeMs);
    const QByteArray bodyHex = sha256(body).toHex();
    // The signed text is the prefix and method, the target, the time, the nonce and the body's
    // digest, joined by line feeds. The header repeats only the last three, so a proof made for
    // another method or target fails on its MAC, with nothing else in the header to show it.
    const QByteArray mac = QMessageAuthenticationCode::hash("TKH1/H/" + method + '\n' + target + '\n' + time + '\n'
                                                                + nonceHex + '\n' + bodyHex,
                                                            secret, QCryptographicHash::Sha256);
    return "X-Brenvik-Proof: " + time + ' ' + nonceHex + ' ' + bodyHex + ' ' + mac.toHex() + "\r\n";
}

// What is wrong with a row's proof, if anything. Each value after Made changes one thing, so the
// refusal can be tied to that check. The test columns hold the values as int, which needs no
// metatype declaration.
enum class Proof { None, Made, OtherKey, Stale, Early, OtherTarget, OtherBody, Unreadable };
} // namespace

// Every test talks to one engine on the real status port and looks into the same engine for the
// result. The port, the upload folder and the journal are shared by all rows, so the rows depend
// on startEngine() to separate them and cannot run side by side.
class TestControl : public QObject
{
    Q_OBJECT

private:
    // Declared before the engine so that it is destroyed after it: the folder must outlive the
    // engine that keeps its data there.
    QTemporaryDir folder;
    std::unique_ptr<ServerEngine> engine;
    QString scenePath;

    // Fresh for every row: no job, no upload.
    void startEngine(bool keyed = false)
    {
        // The old engine must go first. The assignment below builds the new one before it would
        // drop the old, and two engines would then want the same port. Deleting the files also has
        // to wait until nothing uses them.
        engine.reset();
        QDir(WebControl::uploadFolder()).removeRecursively();
        QFile::remove(folder.filePath(QStringLiteral("jobs.journal")));
        ServerSettings settings = EngineFixture::quietSettings(folder.path());
        // The requests go to the status port, so the tests need the page switched on.
        settings.statusPage = true;
        settings.callAddress = QHostAddress::LocalHost;
        if (keyed)
            settings.farmKey = FarmKey::fromSecret(farmSecret);
        engine = std::make_unique<ServerEngine>(settings);
        engine->start();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(folder.isValid());
        // Needs the right to change the network interface. If it fails, Qt Test runs none of the
        // tests, rather than letting the outside rows fail one by one.
        QVERIFY(TestShell::run(QStringLiteral("ip addr add %1/32 dev lo")
                          .arg(outsideAddress.toString())));
        scenePath = folder.filePath(QStringLiteral("shot.blend"));
        QFile scene(scenePath);
        QVERIFY(scene.open(QIODevice::WriteOnly));
        // The bytes reach the disk when the QFile is destroyed at the end of this function, before
        // any test reads the scene.
        scene.write(blenderBytes());
    }

    // Qt Test calls this before each test function and again before each data row. It starts a
    // server without a key; a test that needs one starts the engine again.
    void init() { startEngine(); }

    void refusals_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<bool>("fromOutside");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("reason");

        const QByteArray target = "/submit?scene=shot.blend&frames=1-4";
        // The empty body is sent as Content-Length: 0, which is a different refusal from the next
        // row's, where the header is absent.
        QTest::newRow("no scene") << post(target, QByteArray()) << false << "HTTP/1.1 400 Bad Request"
                                  << "no scene in the request";
        QTest::newRow("no length") << QByteArray("POST " + target + " HTTP/1.1\r\nX-Brenvik-Control: 1\r\n\r\n")
                                   << false << "HTTP/1.1 400 Bad Request"
                                   << "the scene's length (Content-Length) is missing";
        QTest::newRow("end before start") << post("/submit?scene=shot.blend&frames=5-3", blenderBytes()) << false
                                          << "HTTP/1.1 400 Bad Request"
                                          << "the end frame 3 lies before the start frame 5";
        QTest::newRow("no frames") << post("/submit?scene=shot.blend", blenderBytes()) << false
                                   << "HTTP/1.1 400 Bad Request"
                                   << "frames must be given as START-END, two frame numbers";
        QTest::newRow("unknown priority") << post(target + "&priority=urgent", blenderBytes()) << false
                                          << "HTTP/1.1 400 Bad Request"
                                          << "unknown priority 'urgent': choose high or low";
        QTest::newRow("no normal queue") << post(target + "&priority=normal", blenderBytes()) << false
                                         << "HTTP/1.1 400 Bad Request"
                                         << "unknown priority 'normal': choose high or low";
        // %2F is an encoded slash, so the name decodes to "../shot.blend". The check has to look
        // at the decoded name.
        QTest::newRow("name leading elsewhere")
            << post("/submit?scene=..%2Fshot.blend&frames=1-4", blenderBytes()) << false << "HTTP/1.1 400 Bad Request"
            << "the scene needs a plain file name";
        // 2147483648 is one more than the largest signed 32-bit number. Only the headers are sent,
        // so the server must refuse on the announced length, and before any "100 Continue",
        // because the test reads the first status line.
        QTest::newRow("body over the limit")
            << QByteArray("POST " + target + " HTTP/1.1\r\nX-Brenvik-Control: 1\r\nContent-Length: 2147483648\r\n"
                          "Expect: 100-continue\r\n\r\n")
            << false << "HTTP/1.1 413 Payload Too Large"
            << "the scene has 2147483648 bytes, more than the 2147483647 a job may have";
        QTest::newRow("not a Blender file") << post(target, "a text file named .blend\n") << false
                                            << "HTTP/1.1 400 Bad Request" << "the file is not a Blender scene";
        // The gzip stream itself is valid, so the server can only tell by unpacking the start of
        // it. The zstd row below does the same for the other format.
        QTest::newRow("gzip of another file") << post(target, gzipped("PNG and more")) << false
                                              << "HTTP/1.1 400 Bad Request" << "the file is not a Blender scene";
        QTest::newRow("zstd of another file") << post(target, zstdCompressed("PNG and more")) << false
                                              << "HTTP/1.1 400 Bad Request" << "the file is not a Blender scene";
        QTest::newRow("a non-loopback peer") << post(target, blenderBytes()) << true << "HTTP/1.1 403 Forbidden"
                                             << "jobs are taken from the server's own machine only";
        // Everything else about this request is in order: the length matches the 20 bytes sent and
        // they begin with Blender's header. Only the missing control header can be the reason.
        QTest::newRow("without the control header")
            << QByteArray("POST " + target + " HTTP/1.1\r\nContent-Length: 20\r\n\r\n" + blenderBytes().left(20))
            << false << "HTTP/1.1 403 Forbidden" << "the request lacks the header X-Brenvik-Control: 1";
        QTest::newRow("cancel without a job") << post("/cancel", QByteArray()) << false << "HTTP/1.1 400 Bad Request"
                                              << "no job named";
        QTest::newRow("cancel of an unknown job") << post("/cancel?job=1700000000000shot.blend", QByteArray()) << false
                                                  << "HTTP/1.1 404 Not Found"
                                                  << "no job 1700000000000shot.blend that has not ended";
        QTest::newRow("retry of an unknown job") << post("/retry-failed?job=42shot.blend", QByteArray()) << false
                                                 << "HTTP/1.1 404 Not Found"
                                                 << "no job 42shot.blend with failed frames";
    }

    void refusals()
    {
        QFETCH(QByteArray, request);
        QFETCH(bool, fromOutside);
        QFETCH(QString, status);
        QFETCH(QString, reason);
        const QByteArray answer = exchange(request, fromOutside);
        QCOMPARE(statusLine(answer), status);
        QVERIFY2(answer.contains("\r\nContent-Type: text/plain; charset=utf-8\r\n"), answer.constData());
        // exchange() relies on this: without the close it would wait until its time is up.
        QVERIFY2(answer.contains("\r\nConnection: close\r\n"), answer.constData());
        QCOMPARE(bodyLine(answer), reason);
        // A refusal has to leave the engine as it was, so both the job list and the upload folder
        // are checked, not just the answer.
        QCOMPARE(engine->jobs().jobIDs(), QStringList());
        QCOMPARE(uploads(), QStringList());
    }

    // A keyed server takes a request from any host whose proof holds, and
    // refuses all others before a job or a file exists; a server without a
    // key takes them from its own machine alone, proof or not.
    void proofs_data()
    {
        QTest::addColumn<bool>("keyed");
        QTest::addColumn<bool>("fromOutside");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("proof");
        QTest::addColumn<bool>("controlHeader");
        QTest::addColumn<bool>("sentBefore");
        QTest::addColumn<QString>("status");
        // The answer's line, unless a job was taken.
        QTest::addColumn<QString>("reason");

        const QByteArray submit = "/submit?scene=shot.blend&frames=1-4";
        const QByteArray cancel = "/cancel?job=42shot.blend";
        const QString taken = okStatus;
        const QString forbidden = "HTTP/1.1 403 Forbidden";
        // Returns a pointer because a lambda's plain return type would drop the reference and try
        // to copy the row.
        const auto row = [](const char *name) { return &QTest::newRow(name); };
        *row("proven from another host") << true << true << submit << int(Proof::Made) << true << false << taken
                                         << QString();
        *row("proven from loopback") << true << false << submit << int(Proof::Made) << true << false << taken
                                     << QString();
        *row("proven cancel from another host")
            << true << true << cancel << int(Proof::Made) << true << false << "HTTP/1.1 404 Not Found"
            << "no job 42shot.blend that has not ended";
        *row("no proof from another host") << true << true << submit << int(Proof::None) << true << false << forbidden
                                           << "the request lacks the farm key's proof (X-Brenvik-Proof)";
        *row("no proof from loopback") << true << false << submit << int(Proof::None) << true << false << forbidden
                                       << "the request lacks the farm key's proof (X-Brenvik-Proof)";
        *row("another key") << true << true << submit << int(Proof::OtherKey) << true << false << forbidden
                            << "the proof was not made with the farm key for this request";
        *row("proof of another request") << true << true << submit << int(Proof::OtherTarget) << true << false
                                         << forbidden << "the proof was not made with the farm key for this request";
        *row("unreadable proof") << true << true << submit << int(Proof::Unreadable) << true << false << forbidden
                                 << "the farm key's proof cannot be read";
        *row("stale time") << true << true << submit << int(Proof::Stale) << true << false << forbidden
                           << "the proof's time is more than 30 s from the server's clock";
        *row("time ahead") << true << true << submit << int(Proof::Early) << true << false << forbidden
                           << "the proof's time is more than 30 s from the server's clock";
        *row("replayed proof") << true << true << submit << int(Proof::Made) << true << true << forbidden
                               << "the proof was used before";
        *row("body other than signed") << true << true << submit << int(Proof::OtherBody) << true << false
                                       << forbidden << "the body is not the one the proof signed";
        *row("cancel signing a body") << true << true << cancel << int(Proof::OtherBody) << true << false << forbidden
                                      << "the body is not the one the proof signed";
        *row("proven without the control header")
            << true << true << submit << int(Proof::Made) << false << false << forbidden
            << "the request lacks the header X-Brenvik-Control: 1";
        *row("no key, proven from another host") << false << true << submit << int(Proof::Made) << true << false
                                                 << forbidden << "jobs are taken from the server's own machine only";
        *row("no key, proof ignored on loopback")
            << false << false << submit << int(Proof::OtherKey) << true << false << taken << QString();
    }

    void proofs()
    {
        QFETCH(bool, keyed);
        QFETCH(bool, fromOutside);
        QFETCH(QByteArray, target);
        QFETCH(int, proof);
        QFETCH(bool, controlHeader);
        QFETCH(bool, sentBefore);
        QFETCH(QString, status);
        QFETCH(QString, reason);
        // Replaces the engine that init() has just started, since only here is it known whether
        // the row wants a key.
        startEngine(keyed);

        const bool submits = target.startsWith("/submit");
        const QByteArray body = submits ? blenderBytes() : QByteArray();
        // The request sent is always built from target and body. The signed copies start out equal
        // to them, and the switch changes only what goes into the proof.
        QByteArray signedBody = body;
        QByteArray signedTarget = target;
        QByteArray secret = farmSecret;
        qint64 time = QDateTime::currentMSecsSinceEpoch();
        switch (Proof(proof)) {
        case Proof::OtherKey:
            secret = otherSecret;
            break;
        case Proof::Stale:
            // Twice the 30 s allowed. A stale proof only gets older while the test runs, and one
            // from the future stays refused unless more than 30 s pass before the server reads it.
            time -= 2 * 30000;
            break;
        case Proof::Early:
            time += 2 * 30000;
            break;
        case Proof::OtherTarget:
            // Still a valid submission, for frames 1 to 400 instead of 1 to 4: the kind of change
            // a proof must not carry over to.
            signedTarget = "/submit?scene=shot.blend&frames=1-400";
            break;
        case Proof::OtherBody:
            // As long as the body: only its digest tells them apart.
            signedBody = submits ? QByteArray(body).replace(body.size() - 1, 1, "y") : QByteArray("x");
            break;
        case Proof::None:
        case Proof::Made:
        case Proof::Unreadable:
            break;
        }
        // The unreadable header has four fields like a real one, but they are far too short. The
        // others share one nonce, 32 hex digits for 16 bytes. That works because each row has a
        // new engine; within a row it makes the second sending a replay.
        QByteArray headers;
        if (Proof(proof) == Proof::Unreadable)
            headers = "X-Brenvik-Proof: " + QByteArray::number(time) + " 00 11 22\r\n";
        else if (Proof(proof) != Proof::None)
            headers = proofLine(secret, "POST", signedTarget, signedBody, time, QByteArray(32, 'a'));
        QByteArray request = post(target, body, headers);
        if (!controlHeader)
            request.replace("X-Brenvik-Control: 1\r\n", "");

        // The very same bytes go out twice. The first must be taken, or the second would be
        // refused for some other reason than its used nonce.
        if (sentBefore) {
            const QByteArray first = exchange(request, fromOutside);
            QCOMPARE(statusLine(first), QString(okStatus));
        }
        const QByteArray answer = exchange(request, fromOutside);
        QCOMPARE(statusLine(answer), status);
        if (status == QString(okStatus)) {
            // The answer to a submission that was taken is the new job's identifier alone, so it
            // can be looked up directly.
            QVERIFY(engine->jobs().job(bodyLine(answer)));
        } else {
            QCOMPARE(bodyLine(answer), reason);
            // After a replay the job of the first sending is still there, and the second must not
            // have added another.
            QCOMPARE(engine->jobs().jobIDs().size(), sentBefore ? 1 : 0);
        }
        // Holds for taken scenes too: by the time of the answer the scene has left the upload
        // folder.
        QCOMPARE(uploads(), QStringList());
    }

    // The proof header of the command line, byte for byte.
    void proofHeader()
    {
        const QByteArray target = "/submit?scene=shot.blend&frames=1-4";
        // A fixed nonce and time make both headers repeatable. RequestProof gets the nonce as 16
        // raw bytes, proofLine() as the hex digits it will print.
        const QByteArray nonce = QByteArray::fromHex("00112233445566778899aabbccddeeff");
        QCOMPARE(RequestProof(FarmKey::fromSecret(farmSecret))
                     .header("POST", target, sha256(blenderBytes()), 1766135056000, nonce),
                 proofLine(farmSecret, "POST", target, blenderBytes(), 1766135056000,
                           "00112233445566778899aabbccddeeff"));
    }

    // The settings travel in the query; the job is the one a dropped scene
    // with the same settings makes.
    void takesScene_data()
    {
        QTest::addColumn<QByteArray>("scene");
        QTest::newRow("plain") << blenderBytes();
        QTest::newRow("gzip") << gzipped(blenderBytes());
        QTest::newRow("zstd") << zstdCompressed(blenderBytes());
    }

    void takesScene()
    {
        QFETCH(QByteArray, scene);
        // %26 keeps the ampersand in the name from ending the scene parameter; the name decodes to
        // "my shot&co.blend". The body is sent at once, without waiting for the interim answer.
        const QByteArray answer =
            exchange(post("/submit?scene=my%20shot%26co.blend&frames=2-4&priority=low&gpu=1&stereo=1&video=1", scene,
                          "Expect: 100-continue\r\n"));
        QVERIFY2(answer.startsWith("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"), answer.constData());
        const QString jobID = bodyLine(answer);
        QVERIFY2(jobID.endsWith(QStringLiteral("my shot&co.blend")), qPrintable(jobID));
        // Answered once the job is queued.
        QVERIFY(engine->jobs().job(jobID));
        // A reference into the engine's own jobs, good only while the engine keeps this job.
        const JobModel::Job &job = *engine->jobs().job(jobID);
        QCOMPARE(job.settings.startFrame, 2);
        QCOMPARE(job.settings.endFrame, 4);
        // "low" in the query becomes 2 in the settings, and gpu=1 arrives as cpu being false.
        QCOMPARE(job.settings.priority, short(2));
        QCOMPARE(job.settings.cpu, false);
        QCOMPARE(job.settings.stereo3D, true);
        QCOMPARE(job.settings.video, true);
        // Both ends count: frames 2 to 4 are 4 - 2 + 1 = 3.
        QCOMPARE(job.frameCount(), 3);
        // The settings still name the place where the scene arrived, although that folder is empty
        // again. The file that remains is the job's sceneFile.
        QVERIFY2(job.settings.scenePath.startsWith(WebControl::uploadFolder() + QLatin1Char('/')),
                 qPrintable(job.settings.scenePath));
        QVERIFY(job.settings.scenePath.endsWith(QStringLiteral("/my shot&co.blend")));
        QVERIFY(TestFiles::treeOf(WebControl::uploadFolder()).isEmpty());
        QFile kept(job.sceneFile);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        // Compared with the bytes as sent, so a compressed scene must be kept compressed and not
        // unpacked on the way.
        QCOMPARE(kept.readAll(), scene);
        QVERIFY(TestFiles::text(folder.filePath(QStringLiteral("jobs.journal"))).contains(jobID));
    }

    void cancelsAndRetries()
    {
        // The job is handed to the engine directly, not through the port, so this test does not
        // depend on uploads working.
        const QString jobID = EngineFixture::submit(*engine, EngineFixture::job(scenePath, 1, 3));
        QVERIFY(!jobID.isEmpty());
        // The job exists but no frame of it has failed, which is answered just like an unknown
        // job. The identifier can go into the target unencoded because shot.blend has no character
        // that needs it.
        const QByteArray retry = exchange(post("/retry-failed?job=" + jobID.toUtf8(), QByteArray()));
        QCOMPARE(statusLine(retry), QStringLiteral("HTTP/1.1 404 Not Found"));
        QCOMPARE(bodyLine(retry), QStringLiteral("no job %1 with failed frames").arg(jobID));

        const QByteArray cancel = exchange(post("/cancel?job=" + jobID.toUtf8(), QByteArray()));
        QCOMPARE(statusLine(cancel), QStringLiteral("HTTP/1.1 200 OK"));
        QCOMPARE(bodyLine(cancel), QStringLiteral("Job %1 cancelled").arg(jobID));
        // A cancelled job stays in the list with its flag set. It counts as ended, so the second
        // cancel finds nothing to do and gets 404.
        QVERIFY(engine->jobs().job(jobID)->cancelled);
        const QByteArray again = exchange(post("/cancel?job=" + jobID.toUtf8(), QByteArray()));
        QCOMPARE(statusLine(again), QStringLiteral("HTTP/1.1 404 Not Found"));
    }

    // A peer that leaves before its scene is whole leaves nothing behind.
    void uploadCutShortLeavesNoFile()
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, FarmPorts::statusPage);
        QVERIFY(socket.waitForConnected(answerMs));
        // The length still announces 4016 bytes but only 3916 follow, so the server goes on
        // waiting for the rest.
        socket.write(post("/submit?scene=shot.blend&frames=1-1", blenderBytes()).chopped(100));
        // Waits until the upload has shown up on disk. Leaving earlier would prove nothing, as
        // there would be no file to clean away.
        QTRY_COMPARE_WITH_TIMEOUT(uploads().size(), 2, answerMs);
        socket.abort();
        QTRY_COMPARE_WITH_TIMEOUT(uploads(), QStringList(), answerMs);
        QCOMPARE(engine->jobs().jobIDs(), QStringList());
    }

    void scenesArrivingAtOnceAreBounded()
    {
        // Sockets cannot be copied or moved, hence the pointers. They are kept because each open
        // connection holds one of the places.
        std::vector<std::unique_ptr<QTcpSocket>> arriving;
        for (int index = 0; index < FarmLimits::submissionsAtOnce; ++index) {
            arriving.push_back(std::make_unique<QTcpSocket>());
            QTcpSocket &socket = *arriving.back();
            socket.connectToHost(QHostAddress::LocalHost, FarmPorts::statusPage);
            QVERIFY(socket.waitForConnected(answerMs));
            // Announces 100000 bytes and sends none, so the upload stays open for as long as its
            // socket does.
            socket.write("POST /submit?scene=shot.blend&frames=1-1 HTTP/1.1\r\nX-Brenvik-Control: 1\r\n"
                         "Content-Length: 100000\r\nExpect: 100-continue\r\n\r\n");
            QByteArray interim;
            // The interim answer shows that the server has let this scene in. Without waiting for
            // it, the request after the loop could get ahead and find a free place.
            QVERIFY(QTest::qWaitFor([&] { return (interim += socket.readAll()).contains("\r\n\r\n"); }, answerMs));
            QCOMPARE(interim, QByteArray("HTTP/1.1 100 Continue\r\n\r\n"));
        }
        const QByteArray answer = exchange(post("/submit?scene=shot.blend&frames=1-1", blenderBytes()));
        QCOMPARE(statusLine(answer), QStringLiteral("HTTP/1.1 429 Too Many Requests"));
        // The text has the number 4 written out while the loop uses the constant, so a change to
        // the limit needs a change here. The same goes for the 30 in the test below.
        QCOMPARE(bodyLine(answer), QStringLiteral("4 scenes are arriving already; try again when one is in"));
        arriving.clear();
        // The server learns of the closed connections only through its event loop. Once their
        // files are gone, the places can be expected to be free for the next scene.
        QTRY_COMPARE_WITH_TIMEOUT(uploads(), QStringList(), answerMs);
        QCOMPARE(statusLine(exchange(post("/submit?scene=shot.blend&frames=1-1", blenderBytes()))),
                 QStringLiteral("HTTP/1.1 200 OK"));
    }

    void submissionsPerMinuteAreBounded()
    {
        // All of these and the one after must fit within a minute, or the earliest would no longer
        // count and the last would be taken.
        for (int index = 0; index < FarmLimits::submissionsPerMinute; ++index)
            QCOMPARE(statusLine(exchange(post("/submit?scene=shot.blend&frames=1-1", blenderBytes()))),
                     QStringLiteral("HTTP/1.1 200 OK"));
        const QByteArray answer = exchange(post("/submit?scene=shot.blend&frames=1-1", blenderBytes()));
        QCOMPARE(statusLine(answer), QStringLiteral("HTTP/1.1 429 Too Many Requests"));
        QCOMPARE(bodyLine(answer), QStringLiteral("more than 30 jobs within a minute; try again later"));
    }

    // Both ends use these targets; they are checked against the bytes here.
    void targets_data()
    {
        QTest::addColumn<int>("action");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("target");
        // The plus sign is written as %2B because many readers of a query take a bare plus for a
        // space.
        QTest::newRow("submit") << int(ControlRequest::Action::Submit) << "my shot&co+1.blend"
                                << QByteArray("/submit?scene=my%20shot%26co%2B1.blend&frames=2-4&priority=low&gpu=1&"
                                              "stereo=1&video=1");
        QTest::newRow("cancel") << int(ControlRequest::Action::Cancel) << "1700000000000a b.blend"
                                << QByteArray("/cancel?job=1700000000000a%20b.blend");
        QTest::newRow("retry") << int(ControlRequest::Action::RetryFailed) << "17x.blend"
                               << QByteArray("/retry-failed?job=17x.blend");
    }

    void targets()
    {
        QFETCH(int, action);
        QFETCH(QString, name);
        QFETCH(QByteArray, target);
        ControlRequest request;
        request.action = ControlRequest::Action(action);
        if (request.action == ControlRequest::Action::Submit) {
            request.sceneName = name;
            // The scene path is left empty: a target carries the scene's name and settings, not
            // where the file lies on the sender's machine.
            request.settings = EngineFixture::job(QString(), 2, 4, false, false, true, true);
        } else {
            request.jobID = name;
        }
        QCOMPARE(request.target(), target);
        ControlRequest read;
        QString refusal;
        QVERIFY(ControlRequest::fromTarget(target, read, refusal));
        QCOMPARE(int(read.action), action);
        QCOMPARE(read.action == ControlRequest::Action::Submit ? read.sceneName : read.jobID, name);
        // Writing the target again from what was read compares every setting it carries at once. A
        // value lost or changed in reading would show here.
        QCOMPARE(read.target(), target);
    }

    // Stops the last row's engine, which would otherwise run until the test object is destroyed.
    void cleanupTestCase() { engine.reset(); }
};

// Runs on a QCoreApplication, which gives the sockets their event loop without needing a display.
QTEST_GUILESS_MAIN(TestControl)
#include "tst_control.moc"
