// The status web server over loopback: the filled page, files with their
// header block, the path rules, bounded request reading and the pool.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QThreadPool>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <vector>

#include "web/webserver.h"

class WebServerTestAccess
{
public:
    static QThreadPool *pool(WebServer &server) { return server.pool; }
};

namespace {
const quint16 webPort = 8080;

struct Reply
{
    QByteArray bytes;
    bool closedByServer = false;
};

// The server lives on this thread, so every wait here keeps its event loop
// turning.
Reply exchange(const QByteArray &request, int timeoutMs = 5000)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, webPort);
    Reply reply;
    bool sent = false;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        if (!sent && socket.state() == QAbstractSocket::ConnectedState) {
            socket.write(request);
            sent = true;
        }
        reply.bytes += socket.readAll();
        if (sent && socket.state() == QAbstractSocket::UnconnectedState) {
            reply.closedByServer = true;
            break;
        }
        QTest::qWait(5);
    }
    reply.bytes += socket.readAll();
    return reply;
}

QByteArray get(const QString &path)
{
    return QByteArrayLiteral("GET ") + path.toUtf8() + QByteArrayLiteral(" HTTP/1.1\r\nHost: localhost:8080\r\n\r\n");
}

QByteArray fileResponse(const QByteArray &contentType, const QByteArray &content)
{
    return QByteArrayLiteral("HTTP/1.1 200 OK\r\n"
                             "Last-Modified: Tue, 22 Jul 2014 16:31:06 GMT\r\n")
           + contentType + QByteArrayLiteral("Content-Length: ") + QByteArray::number(content.size())
           + QByteArrayLiteral("\r\n"
                               "Server: TALVE/0.0.1 (2014-07-24)\r\n"
                               "Date: Tue, 22 Jul 2014 16:31:06 GMT\r\n"
                               "Connection: Keep-Alive\r\n"
                               "\r\n")
           + content;
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}
} // namespace

class TestWebServer : public QObject
{
    Q_OBJECT

private:
    WebServer server;
    QByteArray projectTemplate;

private slots:
    void initTestCase()
    {
        projectTemplate = fileBytes(QStringLiteral("htdocs/index.html"));
        QVERIFY(!projectTemplate.isEmpty());
        QTest::ignoreMessage(QtDebugMsg, "Listening on Port 8080...");
        server.start();
        QVERIFY(server.isListening());
        QVERIFY(writeFile(QStringLiteral("notes.txt"), QByteArrayLiteral("outside of htdocs")));
    }

    void cleanup() { QVERIFY(writeFile(QStringLiteral("htdocs/index.html"), projectTemplate)); }

    void formatTime_data()
    {
        QTest::addColumn<qint64>("time");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "00:00:00:000";
        QTest::newRow("all fields") << qint64(3723004) << "01:02:03:004";
        QTest::newRow("hundred hours") << qint64(360000000) << "100:00:00:000";
        QTest::newRow("just under a minute") << qint64(59999) << "00:00:59:999";
    }

    void formatTime()
    {
        QFETCH(qint64, time);
        QFETCH(QString, text);
        QCOMPARE(WebServer::formatTime(time), text);
    }

    // Runs first among the page tests: the figures are never reset.
    void pageBeforeAnyResult()
    {
        const Reply reply = exchange(get(QStringLiteral("/")));
        QVERIFY(reply.closedByServer);
        QVERIFY(reply.bytes.startsWith(QByteArrayLiteral(
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=ISO-8859-1\nConnection: close\n\n<!DOCTYPE html>")));
        const QString page = QString::fromLatin1(reply.bytes);
        QVERIFY(page.contains(QStringLiteral("<span class=\"job\" title=\"- none -\">- none -</span>")));
        QVERIFY(page.contains(QStringLiteral("<img src=\"images/missing.jpg\"")));
        QCOMPARE(page.count(QStringLiteral("<td>--:--:--</td>")), 3);
        QVERIFY(page.contains(QStringLiteral("<tr><th>Render nodes at work</th><td>1</td></tr>")));
        QVERIFY(page.contains(QStringLiteral("<span class=\"count\"><b>-</b> of -</span>")));
        QVERIFY(page.contains(QStringLiteral("<progress value=\"-\" max=\"-\">")));
        QVERIFY(page.contains(QRegularExpression(QStringLiteral("updated \\d\\d:\\d\\d:\\d\\d "))));
        QVERIFY2(!page.contains(QRegularExpression(QStringLiteral("\\{[A-Z_]+\\}"))), qPrintable(page));
    }

    void templateFilledInOrder()
    {
        QVERIFY(writeFile(QStringLiteral("htdocs/index.html"),
                          QByteArrayLiteral("X-Test: 1\r\n\r\n{JOB_NAME}|{CURRENT_RENDER_THUMBNAIL}|{CURRENT_RENDER_TIME}|"
                                            "{REMAINING_RENDER_TIME}|{REMAINING_RENDER_TIME_TALVE}|{RENDER_NODES}|"
                                            "{FRAMES_RENDERED}/{TOTAL_FRAMES}|{JOB_NAME}\x00 after the NUL")));
        server.onSetRenderNodes(4);
        server.onSetRemainingRenderTime(2 * 3600000);
        server.onSetCurrentRenderTime(61001);
        server.onSetJobName(QStringLiteral("1700000000000sc\u00e9ne {TIME} \u0416.blend"));
        server.onSetCurrentRenderThumbnail(QStringLiteral("images/thumb.jpg"));
        server.onSetFramesRendered(QStringLiteral("3"));
        server.onSetFramesTotal(QStringLiteral("10"));

        const Reply reply = exchange(get(QStringLiteral("/")));
        const QRegularExpression expected(QStringLiteral(
            "^HTTP/1\\.1 200 OK\r\nX-Test: 1\n\n"
            "1700000000000sc\u00e9ne (\\d\\d:\\d\\d:\\d\\d) \\?\\.blend\\|images/thumb\\.jpg\\|00:01:01:001\\|"
            "02:00:00:000\\|00:30:00:000\\|4\\|3/10\\|1700000000000sc\u00e9ne \\1 \\?\\.blend$"));
        QVERIFY2(expected.match(QString::fromLatin1(reply.bytes)).hasMatch(), reply.bytes.constData());

        // With no node count the whole remaining time is shown.
        server.onSetRenderNodes(0);
        server.onSetRemainingRenderTime(2 * 3600000);
        QVERIFY(exchange(get(QStringLiteral("/"))).bytes.contains("|02:00:00:000|02:00:00:000|0|"));
    }

    void fileWithItsHeaderBlock()
    {
        const Reply reply = exchange(get(QStringLiteral("/images/missing.jpg")));
        QVERIFY(reply.closedByServer);
        QCOMPARE(reply.bytes, fileResponse(QByteArrayLiteral("Content-Type: image/jpeg\r\n"),
                                           fileBytes(QStringLiteral("htdocs/images/missing.jpg"))));
        QCOMPARE(exchange(get(QStringLiteral("/index.html"))).bytes,
                 fileResponse(QByteArrayLiteral("Content-Type: text/html\r\n"), projectTemplate));
    }

    void contentTypes_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("typeLine");
        QTest::newRow("jpg") << "a.jpg" << QByteArray("Content-Type: image/jpeg\r\n");
        QTest::newRow("png") << "a.png" << QByteArray("Content-Type: image/png\r\n");
        QTest::newRow("gif") << "a.gif" << QByteArray("Content-Type: image/gif\r\n");
        QTest::newRow("mp4") << "a.mp4" << QByteArray("Content-Type: video/mp4\r\n");
        QTest::newRow("html") << "a.html" << QByteArray("Content-Type: text/html\r\n");
        QTest::newRow("htm") << "a.htm" << QByteArray("Content-Type: text/html\r\n");
        QTest::newRow("css") << "a.css" << QByteArray("Content-Type: text/css\r\n");
        QTest::newRow("last ending counts") << "a.css.jpg" << QByteArray("Content-Type: image/jpeg\r\n");
        QTest::newRow("jpeg") << "photo.jpeg" << QByteArray();
        QTest::newRow("upper case") << "IMAGE.JPG" << QByteArray();
        QTest::newRow("text") << "notes.txt" << QByteArray();
        QTest::newRow("no ending") << "README" << QByteArray();
        QTest::newRow("empty file") << "empty.png" << QByteArray("Content-Type: image/png\r\n");
    }

    void contentTypes()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, typeLine);
        const QByteArray content = name == QLatin1String("empty.png")
                                       ? QByteArray()
                                       : QByteArrayLiteral("bytes of ") + name.toUtf8() + QByteArray(3, '\0') + "\r\n";
        QVERIFY(writeFile(QStringLiteral("htdocs/types/") + name, content));
        QCOMPARE(exchange(get(QStringLiteral("/types/") + name)).bytes, fileResponse(typeLine, content));
    }

    void shortRequests_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::newRow("one word") << QByteArray("GET\r\nHost: localhost\r\n\r\n");
        QTest::newRow("one word, bare line end") << QByteArray("HELLO\n");
        QTest::newRow("two words") << QByteArray("GET /\r\n\r\n");
    }

    void shortRequests()
    {
        QFETCH(QByteArray, request);
        const Reply reply = exchange(request);
        QVERIFY(reply.closedByServer);
        QCOMPARE(reply.bytes, QByteArrayLiteral("HTTP/1.1 200 OK\r\n"));
    }

    void onlyFilesInsideHtdocs_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("served");
        QTest::newRow("parent") << "/../notes.txt" << false;
        QTest::newRow("parent after a folder") << "/images/../../notes.txt" << false;
        QTest::newRow("doubled slash and parent") << "//../notes.txt" << false;
        QTest::newRow("dot then parent") << "/./../notes.txt" << false;
        QTest::newRow("encoded dots") << "/%2e%2e/notes.txt" << false;
        QTest::newRow("encoded slash") << "/..%2fnotes.txt" << false;
        QTest::newRow("without leading slash") << "../notes.txt" << false;
        QTest::newRow("link to a folder outside") << "/outside/notes.txt" << false;
        QTest::newRow("link to a file outside") << "/linked.txt" << false;
        QTest::newRow("folder") << "/images" << false;
        QTest::newRow("missing") << "/nothing.css" << false;
        QTest::newRow("query is part of the name") << "/style.css?v=2" << false;
        QTest::newRow("parent back inside") << "/images/../style.css" << true;
        QTest::newRow("link inside") << "/alias.css" << true;
    }

    void onlyFilesInsideHtdocs()
    {
        QFETCH(QString, path);
        QFETCH(bool, served);
        const QString outside = QDir::currentPath();
        QFile::link(outside, QStringLiteral("htdocs/outside"));
        QFile::link(outside + QStringLiteral("/notes.txt"), QStringLiteral("htdocs/linked.txt"));
        QFile::link(QStringLiteral("style.css"), QStringLiteral("htdocs/alias.css"));
        QVERIFY(QFile::exists(QStringLiteral("htdocs/outside/notes.txt")));

        const Reply reply = exchange(get(path));
        QVERIFY(reply.closedByServer);
        if (served)
            QCOMPARE(reply.bytes, fileResponse(QByteArrayLiteral("Content-Type: text/css\r\n"),
                                               fileBytes(QStringLiteral("htdocs/style.css"))));
        else
            QCOMPARE(reply.bytes, QByteArray());
    }

    void templateLeadingOutsideIsRefused()
    {
        QVERIFY(QFile::remove(QStringLiteral("htdocs/index.html")));
        QVERIFY(QFile::link(QDir::currentPath() + QStringLiteral("/notes.txt"), QStringLiteral("htdocs/index.html")));
        const Reply reply = exchange(get(QStringLiteral("/")));
        QVERIFY(reply.closedByServer);
        QCOMPARE(reply.bytes, QByteArray());
        QVERIFY(QFile::remove(QStringLiteral("htdocs/index.html")));
    }

    void overlongRequestLine()
    {
        const Reply reply = exchange(QByteArrayLiteral("GET /") + QByteArray(100000, 'a') + " HTTP/1.1\r\n\r\n");
        QVERIFY(reply.closedByServer);
        QCOMPARE(reply.bytes, QByteArray());
    }

    void endlessRequestLine()
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, webPort);
        QTRY_VERIFY(socket.state() == QAbstractSocket::ConnectedState);
        socket.write("GET /");
        qint64 sent = 0;
        QElapsedTimer clock;
        clock.start();
        while (socket.state() == QAbstractSocket::ConnectedState && clock.elapsed() < 10000) {
            if (socket.bytesToWrite() == 0) {
                socket.write(QByteArray(512, 'b'));
                sent += 512;
            }
            QTest::qWait(2);
        }
        QCOMPARE(socket.state(), QAbstractSocket::UnconnectedState);
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY2(sent < 1024 * 1024, qPrintable(QString::number(sent)));
        QCOMPARE(socket.readAll(), QByteArray());
    }

    void tenServedAtOnceTheEleventhWaits()
    {
        QThreadPool *pool = WebServerTestAccess::pool(server);
        QCOMPARE(pool->maxThreadCount(), 10);
        std::vector<std::unique_ptr<QTcpSocket>> stalled;
        for (int i = 0; i < 10; ++i) {
            stalled.push_back(std::make_unique<QTcpSocket>());
            stalled.back()->connectToHost(QHostAddress::LocalHost, webPort);
        }
        for (auto &socket : stalled) {
            QTRY_VERIFY(socket->state() == QAbstractSocket::ConnectedState);
            socket->write("GET /images/missing.jpg HTTP/1.1");
        }
        QTRY_COMPARE(pool->activeThreadCount(), 10);

        QTcpSocket eleventh;
        eleventh.connectToHost(QHostAddress::LocalHost, webPort);
        QTRY_VERIFY(eleventh.state() == QAbstractSocket::ConnectedState);
        eleventh.write(get(QStringLiteral("/images/missing.jpg")));
        QTest::qWait(1000);
        QCOMPARE(eleventh.bytesAvailable(), qint64(0));
        QCOMPARE(eleventh.state(), QAbstractSocket::ConnectedState);

        const QByteArray expected = fileResponse(QByteArrayLiteral("Content-Type: image/jpeg\r\n"),
                                                 fileBytes(QStringLiteral("htdocs/images/missing.jpg")));
        for (auto &socket : stalled)
            socket->write("\r\n\r\n");
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(stalled.begin(), stalled.end(),
                                             [](const std::unique_ptr<QTcpSocket> &socket) {
                                                 return socket->state() == QAbstractSocket::UnconnectedState;
                                             }),
                                 10000);
        for (auto &socket : stalled)
            QCOMPARE(socket->readAll(), expected);
        QTRY_VERIFY_WITH_TIMEOUT(eleventh.state() == QAbstractSocket::UnconnectedState, 10000);
        QCOMPARE(eleventh.readAll(), expected);
    }

    void stopAndStartAgain()
    {
        QTest::ignoreMessage(QtDebugMsg, "Error while starting the webserver on Port 8080 - is it already in use?");
        server.start();
        QVERIFY(server.isListening());
        QTest::ignoreMessage(QtDebugMsg, "Closed webserver: Not listening anymore!");
        server.stop();
        QVERIFY(!server.isListening());
        server.stop();

        QTcpServer squatter;
        QVERIFY(squatter.listen(QHostAddress::Any, webPort));
        QTest::ignoreMessage(QtDebugMsg, "Error while starting the webserver on Port 8080 - is it already in use?");
        server.start();
        QVERIFY(!server.isListening());
        squatter.close();
        QTest::ignoreMessage(QtDebugMsg, "Listening on Port 8080...");
        server.start();
        QVERIFY(server.isListening());
    }
};

QTEST_MAIN(TestWebServer)
#include "tst_webserver.moc"
