// Jobs, cancels and retries sent to the status port over real sockets: what
// is refused (and then leaves no job and no file), what a taken scene becomes
// (a job with the request's settings, its scene in the data folder, whether
// plain or compressed as Blender saves it), and the bounds on uploads.
#include <QDir>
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
#include "web/sceneupload.h"
#include "web/webcontrol.h"

namespace {
// An address of this test's own namespace (on its lo) outside 127.0.0.0/8.
const QHostAddress outsideAddress(QStringLiteral("10.77.0.1"));
const int answerMs = 10000;

QByteArray blenderBytes()
{
    return QByteArrayLiteral("BLENDER-v304REND") + QByteArray(4000, 'x');
}

QByteArray gzipped(const QByteArray &bytes)
{
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    QByteArray out(int(deflateBound(&stream, uLong(bytes.size()))) + 32, '\0');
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
    QByteArray out(int(ZSTD_compressBound(size_t(bytes.size()))), '\0');
    out.resize(int(ZSTD_compress(out.data(), size_t(out.size()), bytes.constData(), size_t(bytes.size()), 3)));
    return out;
}

QByteArray post(const QByteArray &target, const QByteArray &body, const QByteArray &extraHeaders = QByteArray())
{
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Brenvik-Control: 1\r\n" + extraHeaders
           + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// The whole answer, once the server has closed the connection.
QByteArray exchange(const QByteArray &request, bool fromOutside = false)
{
    QTcpSocket socket;
    if (fromOutside)
        socket.bind(outsideAddress);
    socket.connectToHost(fromOutside ? outsideAddress : QHostAddress(QHostAddress::LocalHost), FarmPorts::statusPage);
    if (!socket.waitForConnected(answerMs))
        return QByteArray();
    socket.write(request);
    QByteArray answer;
    const bool closed = QTest::qWaitFor([&] {
        answer += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    }, answerMs);
    return closed ? answer + socket.readAll() : QByteArray("no answer: ") + answer;
}

QString statusLine(const QByteArray &answer)
{
    return QString::fromLatin1(answer.left(answer.indexOf("\r\n")));
}

// After an interim "100 Continue", the final answer's.
QString bodyLine(const QByteArray &answer)
{
    const int end = answer.lastIndexOf("\r\n\r\n");
    return end < 0 ? QString() : QString::fromUtf8(answer.mid(end + 4)).trimmed();
}

QStringList uploads()
{
    return TestFiles::treeOf(WebControl::uploadFolder());
}
} // namespace

class TestControl : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir folder;
    std::unique_ptr<ServerEngine> engine;
    QString scenePath;

    // Fresh for every row: no job, no upload.
    void startEngine()
    {
        engine.reset();
        QDir(WebControl::uploadFolder()).removeRecursively();
        QFile::remove(folder.filePath(QStringLiteral("jobs.journal")));
        ServerSettings settings = EngineFixture::quietSettings(folder.path());
        settings.statusPage = true;
        settings.callAddress = QHostAddress::LocalHost;
        engine = std::make_unique<ServerEngine>(settings);
        engine->start();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(folder.isValid());
        QVERIFY(TestShell::run(QStringLiteral("ip addr add %1/32 dev lo")
                          .arg(outsideAddress.toString())));
        scenePath = folder.filePath(QStringLiteral("shot.blend"));
        QFile scene(scenePath);
        QVERIFY(scene.open(QIODevice::WriteOnly));
        scene.write(blenderBytes());
    }

    void init() { startEngine(); }

    void refusals_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<bool>("fromOutside");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("reason");

        const QByteArray target = "/submit?scene=shot.blend&frames=1-4";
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
        QTest::newRow("name leading elsewhere")
            << post("/submit?scene=..%2Fshot.blend&frames=1-4", blenderBytes()) << false << "HTTP/1.1 400 Bad Request"
            << "the scene needs a plain file name";
        QTest::newRow("body over the limit")
            << QByteArray("POST " + target + " HTTP/1.1\r\nX-Brenvik-Control: 1\r\nContent-Length: 2147483648\r\n"
                          "Expect: 100-continue\r\n\r\n")
            << false << "HTTP/1.1 413 Payload Too Large"
            << "the scene has 2147483648 bytes, more than the 2147483647 a job may have";
        QTest::newRow("not a Blender file") << post(target, "a text file named .blend\n") << false
                                            << "HTTP/1.1 400 Bad Request" << "the file is not a Blender scene";
        QTest::newRow("gzip of another file") << post(target, gzipped("PNG and more")) << false
                                              << "HTTP/1.1 400 Bad Request" << "the file is not a Blender scene";
        QTest::newRow("zstd of another file") << post(target, zstdCompressed("PNG and more")) << false
                                              << "HTTP/1.1 400 Bad Request" << "the file is not a Blender scene";
        QTest::newRow("a non-loopback peer") << post(target, blenderBytes()) << true << "HTTP/1.1 403 Forbidden"
                                             << "jobs are taken from the server's own machine only";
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
        QVERIFY2(answer.contains("\r\nConnection: close\r\n"), answer.constData());
        QCOMPARE(bodyLine(answer), reason);
        QCOMPARE(engine->jobs().jobIDs(), QStringList());
        QCOMPARE(uploads(), QStringList());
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
        const QByteArray answer =
            exchange(post("/submit?scene=my%20shot%26co.blend&frames=2-4&priority=low&gpu=1&stereo=1&video=1", scene,
                          "Expect: 100-continue\r\n"));
        QVERIFY2(answer.startsWith("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"), answer.constData());
        const QString jobID = bodyLine(answer);
        QVERIFY2(jobID.endsWith(QStringLiteral("my shot&co.blend")), qPrintable(jobID));
        // Answered once the job is queued.
        QVERIFY(engine->jobs().job(jobID));
        const JobModel::Job &job = *engine->jobs().job(jobID);
        QCOMPARE(job.settings.startFrame, 2);
        QCOMPARE(job.settings.endFrame, 4);
        QCOMPARE(job.settings.priority, short(2));
        QCOMPARE(job.settings.cpu, false);
        QCOMPARE(job.settings.stereo3D, true);
        QCOMPARE(job.settings.video, true);
        QCOMPARE(job.frameCount(), 3);
        QVERIFY2(job.settings.scenePath.startsWith(WebControl::uploadFolder() + QLatin1Char('/')),
                 qPrintable(job.settings.scenePath));
        QVERIFY(job.settings.scenePath.endsWith(QStringLiteral("/my shot&co.blend")));
        QVERIFY(TestFiles::treeOf(WebControl::uploadFolder()).isEmpty());
        QFile kept(job.sceneFile);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), scene);
        QVERIFY(TestFiles::text(folder.filePath(QStringLiteral("jobs.journal"))).contains(jobID));
    }

    void cancelsAndRetries()
    {
        const QString jobID = EngineFixture::submit(*engine, EngineFixture::job(scenePath, 1, 3));
        QVERIFY(!jobID.isEmpty());
        const QByteArray retry = exchange(post("/retry-failed?job=" + jobID.toUtf8(), QByteArray()));
        QCOMPARE(statusLine(retry), QStringLiteral("HTTP/1.1 404 Not Found"));
        QCOMPARE(bodyLine(retry), QStringLiteral("no job %1 with failed frames").arg(jobID));

        const QByteArray cancel = exchange(post("/cancel?job=" + jobID.toUtf8(), QByteArray()));
        QCOMPARE(statusLine(cancel), QStringLiteral("HTTP/1.1 200 OK"));
        QCOMPARE(bodyLine(cancel), QStringLiteral("Job %1 cancelled").arg(jobID));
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
        socket.write(post("/submit?scene=shot.blend&frames=1-1", blenderBytes()).chopped(100));
        QTRY_COMPARE_WITH_TIMEOUT(uploads().size(), 2, answerMs);
        socket.abort();
        QTRY_COMPARE_WITH_TIMEOUT(uploads(), QStringList(), answerMs);
        QCOMPARE(engine->jobs().jobIDs(), QStringList());
    }

    void scenesArrivingAtOnceAreBounded()
    {
        std::vector<std::unique_ptr<QTcpSocket>> arriving;
        for (int index = 0; index < FarmLimits::submissionsAtOnce; ++index) {
            arriving.push_back(std::make_unique<QTcpSocket>());
            QTcpSocket &socket = *arriving.back();
            socket.connectToHost(QHostAddress::LocalHost, FarmPorts::statusPage);
            QVERIFY(socket.waitForConnected(answerMs));
            socket.write("POST /submit?scene=shot.blend&frames=1-1 HTTP/1.1\r\nX-Brenvik-Control: 1\r\n"
                         "Content-Length: 100000\r\nExpect: 100-continue\r\n\r\n");
            QByteArray interim;
            QVERIFY(QTest::qWaitFor([&] { return (interim += socket.readAll()).contains("\r\n\r\n"); }, answerMs));
            QCOMPARE(interim, QByteArray("HTTP/1.1 100 Continue\r\n\r\n"));
        }
        const QByteArray answer = exchange(post("/submit?scene=shot.blend&frames=1-1", blenderBytes()));
        QCOMPARE(statusLine(answer), QStringLiteral("HTTP/1.1 429 Too Many Requests"));
        QCOMPARE(bodyLine(answer), QStringLiteral("4 scenes are arriving already; try again when one is in"));
        arriving.clear();
        QTRY_COMPARE_WITH_TIMEOUT(uploads(), QStringList(), answerMs);
        QCOMPARE(statusLine(exchange(post("/submit?scene=shot.blend&frames=1-1", blenderBytes()))),
                 QStringLiteral("HTTP/1.1 200 OK"));
    }

    void submissionsPerMinuteAreBounded()
    {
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
        QCOMPARE(read.target(), target);
    }

    void cleanupTestCase() { engine.reset(); }
};

QTEST_GUILESS_MAIN(TestControl)
#include "tst_control.moc"
