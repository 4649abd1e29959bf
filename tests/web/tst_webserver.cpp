// The status web server over loopback: the filled page, files with their
// header block, the path rules, bounded request reading, the clocks and the
// cap on connections, the file cache and the farm snapshot.
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QThreadPool>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <sys/socket.h>
#include <vector>

#include "common/diagnostics.h"
#include "common/farmports.h"
#include "web/webserver.h"

// Checks the server from the outside by sending raw request bytes to its real port and comparing
// whole replies byte for byte, dates included. One server object, started once before the first
// test, serves all of them, so figures set in one test are still there in the next and the order
// of the tests matters. Most tests go through exchange(), which sends one request and collects
// bytes until the server closes; tests on stalled, idle or slow peers hold their own sockets open.
// The page template and the connection deadline are put back after each test, and the access class
// opens the few private values that no reply shows.
class WebServerTestAccess
{
public:
    static QThreadPool *pool(WebServer &server) { return server.pool; }
    static int connectionDeadline(WebServer &server) { return server.connectionDeadlineMs; }
    static void setConnectionDeadline(WebServer &server, int ms) { server.connectionDeadlineMs = ms; }
    static int connectionLimit() { return WebServer::connectionLimit; }
    // The lambda runs on the thread the server object belongs to, and the caller waits for it, so
    // the count is read between two of the server's own events. The caller has to be on another
    // thread, because a blocking queued call to one's own thread waits for itself. Since the call
    // returns only after the lambda has run, the reference to open stays valid.
    static int openConnections(WebServer &server)
    {
        int open = 0;
        QMetaObject::invokeMethod(
            &server, [&] { open = server.connections.size(); }, Qt::BlockingQueuedConnection);
        return open;
    }
};

namespace {

// closedByServer tells a finished reply from a wait that ran out: on a timeout bytes holds what
// had arrived by then and the flag stays false. An empty reply with the flag set is how the tests
// recognise a refusal.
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
    socket.connectToHost(QHostAddress::LocalHost, FarmPorts::statusPage);
    Reply reply;
    bool sent = false;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        // The request goes out once, and only when the connection stands. Until then sent is
        // false, which also keeps a connection that failed from being taken for one the server
        // closed; such a call simply runs to its timeout.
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
    // Picks up what arrived during the last wait when the loop ended by its clock rather than by
    // the break.
    reply.bytes += socket.readAll();
    return reply;
}

// The path goes into the request line as it is, neither encoded nor tidied. The path tests depend
// on this, since they send dots, percent signs and a path without its leading slash.
QByteArray get(const QString &path)
{
    return QByteArrayLiteral("GET ") + path.toUtf8() + QByteArrayLiteral(" HTTP/1.1\r\nHost: localhost:8080\r\n\r\n");
}

// contentType is a complete header line with its line end, or empty for a file whose ending the
// server does not know; then Content-Length follows Last-Modified directly. The two dates are the
// same for any file, whatever its modification time, so replies can be compared as a whole. A
// content of 5 bytes gives "Content-Length: 5".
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

// Unlike a file's block this one carries no dates, forbids storing and announces the close. The
// length counts bytes, not characters.
QByteArray jsonResponse(const QByteArray &json)
{
    return QByteArrayLiteral("HTTP/1.1 200 OK\r\n"
                             "Content-Type: application/json\r\n"
                             "Content-Length: ")
           + QByteArray::number(json.size())
           + QByteArrayLiteral("\r\n"
                               "Cache-Control: no-store\r\n"
                               "Server: TALVE/0.0.1 (2014-07-24)\r\n"
                               "Connection: close\r\n"
                               "\r\n")
           + json;
}

// A connection that has sent its bytes and stays open as long as the caller
// keeps it.
std::unique_ptr<QTcpSocket> openConnection(const QByteArray &sent = QByteArray())
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(QHostAddress::LocalHost, FarmPorts::statusPage);
    if (socket->waitForConnected(5000) && !sent.isEmpty()) {
        socket->write(sent);
        socket->flush();
    }
    return socket;
}

// Holds for an empty list too. The states change only while the event loop turns, so this is meant
// to be asked repeatedly from a waiting macro, not once.
bool allClosed(const std::vector<std::unique_ptr<QTcpSocket>> &sockets)
{
    return std::all_of(sockets.begin(), sockets.end(), [](const std::unique_ptr<QTcpSocket> &socket) {
        return socket->state() == QAbstractSocket::UnconnectedState;
    });
}

// Times a file may be given to look settled, so that the cache keeps it.
bool setModified(const QString &path, const QDateTime &time)
{
    // ReadWrite opens the file without emptying it, which WriteOnly would do, and setFileTime()
    // needs an open file.
    QFile file(path);
    return file.open(QIODevice::ReadWrite) && file.setFileTime(time, QFileDevice::FileModificationTime);
}

// A file that cannot be opened and an empty one give the same result, so a caller that needs real
// content has to check for it.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The folder is made first and its result is not looked at, because open() fails anyway if the
// folder is missing. A short write counts as a failure. Opening follows a symbolic link, so
// writing to a linked name changes the file behind it.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}
} // namespace

// Qt Test runs the slots in the order they are declared and runs cleanup() after each one, and
// after each data row. A new test that sets figures on the server therefore belongs behind
// pageBeforeAnyResult().
class TestWebServer : public QObject
{
    Q_OBJECT

private:
    WebServer server;
    // The template as it was before any test wrote over it; cleanup() writes it back, and the test
    // of /index.html expects exactly these bytes.
    QByteArray projectTemplate;
    int productionDeadline = 0;

private slots:
    void initTestCase()
    {
        // The paths are relative, so the working directory must hold an htdocs folder with the
        // site's files.
        projectTemplate = fileBytes(QStringLiteral("htdocs/index.html"));
        QVERIFY(!projectTemplate.isEmpty());
        // The server's reports of its start and stop are diagnostic lines, off by default.
        showFarmDiagnostics();
        // The expected message has to be announced before the call that prints it, and the test
        // fails if it does not come.
        QTest::ignoreMessage(QtDebugMsg, "Listening on Port 8080...");
        server.start();
        QVERIFY(server.isListening());
        // This file lies beside htdocs and is what the path tests try to reach. It has to exist,
        // or their refusals would only show that there was nothing to find.
        QVERIFY(writeFile(QStringLiteral("notes.txt"), QByteArrayLiteral("outside of htdocs")));
        productionDeadline = WebServerTestAccess::connectionDeadline(server);
        // Fixes the normal deadline at 30 s before a test shortens it. Other tests rely on it: a
        // close within 5 s cannot have come from the deadline.
        QCOMPARE(productionDeadline, 30000);
    }

    // Runs after a failed test as well, so a changed template or a 1.5 s deadline does not reach
    // the next one.
    void cleanup()
    {
        QVERIFY(writeFile(QStringLiteral("htdocs/index.html"), projectTemplate));
        WebServerTestAccess::setConnectionDeadline(server, productionDeadline);
    }

    void formatTime_data()
    {
        QTest::addColumn<qint64>("time");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "00:00:00:000";
        // 3723004 ms is 1 h (3600000) + 2 min (120000) + 3 s (3000) + 4 ms. The last field is
        // milliseconds and has three digits.
        QTest::newRow("all fields") << qint64(3723004) << "01:02:03:004";
        // 360000000 / 3600000 = 100 hours: the hours neither wrap at a day nor stop at two digits,
        // the field just grows.
        QTest::newRow("hundred hours") << qint64(360000000) << "100:00:00:000";
        // One millisecond short of a minute is cut down to 59 s and 999 ms, not rounded up.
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
        // The template file brings its own header lines. The server puts only the status line
        // before them, with CRLF, and the template's own line ends arrive as a bare LF, hence the
        // mix in the expected text.
        QVERIFY(reply.bytes.startsWith(QByteArrayLiteral(
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=ISO-8859-1\nConnection: close\n\n<!DOCTYPE html>")));
        // Latin-1 turns each byte into one character, which matches the charset the page
        // announces.
        const QString page = QString::fromLatin1(reply.bytes);
        QVERIFY(page.contains(QStringLiteral("<span class=\"job\" title=\"- none -\">- none -</span>")));
        QVERIFY(page.contains(QStringLiteral("<img src=\"images/missing.jpg\"")));
        QCOMPARE(page.count(QStringLiteral("<td>--:--:--</td>")), 3);
        QVERIFY(page.contains(QStringLiteral("<tr><th>Render nodes at work</th><td>1</td></tr>")));
        QVERIFY(page.contains(QStringLiteral("<span class=\"count\"><b>-</b> of -</span>")));
        QVERIFY(page.contains(QStringLiteral("<progress value=\"-\" max=\"-\">")));
        // The time of day cannot be foreseen, so only its form is checked.
        QVERIFY(page.contains(QRegularExpression(QStringLiteral("updated \\d\\d:\\d\\d:\\d\\d "))));
        // Any name in braces still in the page would be a placeholder that nothing filled.
        QVERIFY2(!page.contains(QRegularExpression(QStringLiteral("\\{[A-Z_]+\\}"))), qPrintable(page));
    }

    void templateFilledInOrder()
    {
        // The template holds JOB_NAME twice, so both places must be filled, and it has text behind
        // a NUL byte. The expected reply ends before the NUL, which shows that the page is cut
        // there.
        QVERIFY(writeFile(QStringLiteral("htdocs/index.html"),
                          QByteArrayLiteral("X-Test: 1\r\n\r\n{JOB_NAME}|{CURRENT_RENDER_THUMBNAIL}|{CURRENT_RENDER_TIME}|"
                                            "{REMAINING_RENDER_TIME}|{REMAINING_RENDER_TIME_TALVE}|{RENDER_NODES}|"
                                            "{FRAMES_RENDERED}/{TOTAL_FRAMES}|{JOB_NAME}\x00 after the NUL")));
        // With 4 nodes the 7200000 ms that remain give a share of 1800000 ms, shown as
        // 00:30:00:000 beside the full 02:00:00:000. The 61001 ms of the current frame become
        // 00:01:01:001.
        server.onSetRenderNodes(4);
        server.onSetRemainingRenderTime(2 * 3600000);
        server.onSetCurrentRenderTime(61001);
        // The name tests three things: é exists in Latin-1 and stays, the Cyrillic letter does not
        // and becomes a question mark, and {TIME} inside the name is itself replaced, because the
        // time is filled in after the job name.
        server.onSetJobName(QStringLiteral("1700000000000sc\u00e9ne {TIME} \u0416.blend"));
        server.onSetCurrentRenderThumbnail(QStringLiteral("images/thumb.jpg"));
        server.onSetFramesRendered(QStringLiteral("3"));
        server.onSetFramesTotal(QStringLiteral("10"));

        const Reply reply = exchange(get(QStringLiteral("/")));
        // The back reference asks for the same time in both places, so one page uses one reading
        // of the clock.
        const QRegularExpression expected(QStringLiteral(
            "^HTTP/1\\.1 200 OK\r\nX-Test: 1\n\n"
            "1700000000000sc\u00e9ne (\\d\\d:\\d\\d:\\d\\d) \\?\\.blend\\|images/thumb\\.jpg\\|00:01:01:001\\|"
            "02:00:00:000\\|00:30:00:000\\|4\\|3/10\\|1700000000000sc\u00e9ne \\1 \\?\\.blend$"));
        QVERIFY2(expected.match(QString::fromLatin1(reply.bytes)).hasMatch(), reply.bytes.constData());

        // With no node count the whole remaining time is shown.
        server.onSetRenderNodes(0);
        // Set again after the node count, so that the share is worked out with zero nodes; it must
        // then equal the full time and not divide by zero.
        server.onSetRemainingRenderTime(2 * 3600000);
        QVERIFY(exchange(get(QStringLiteral("/"))).bytes.contains("|02:00:00:000|02:00:00:000|0|"));
    }

    // A page built in the same second is sent again only while nothing it
    // was built from has changed.
    void pageFollowsEveryChange()
    {
        const QString templateFile = QStringLiteral("htdocs/index.html");
        // A modification time a minute back makes the template look settled, so that the server
        // may keep what it read.
        const QDateTime settled = QDateTime::currentDateTime().addSecs(-60);
        QVERIFY(writeFile(templateFile, QByteArrayLiteral("X-Test: 1\r\n\r\n{JOB_NAME}|{FRAMES_RENDERED}|")));
        QVERIFY(setModified(templateFile, settled));
        server.onSetJobName(QStringLiteral("first.blend"));
        server.onSetFramesRendered(QStringLiteral("1"));
        // The repeated requests give the server the chance to answer from a kept page; the figures
        // changed afterwards must show in the very next reply all the same. The template has no
        // clock in it, so the replies are equal whatever second they fall in.
        for (int i = 0; i < 3; ++i)
            QCOMPARE(exchange(get(QStringLiteral("/"))).bytes, QByteArray("HTTP/1.1 200 OK\r\nX-Test: 1\n\nfirst.blend|1|"));

        server.onSetFramesRendered(QStringLiteral("2"));
        QCOMPARE(exchange(get(QStringLiteral("/"))).bytes, QByteArray("HTTP/1.1 200 OK\r\nX-Test: 1\n\nfirst.blend|2|"));
        server.onSetJobName(QStringLiteral("second.blend"));
        QCOMPARE(exchange(get(QStringLiteral("/"))).bytes, QByteArray("HTTP/1.1 200 OK\r\nX-Test: 1\n\nsecond.blend|2|"));

        // The new template is exactly as long as the old one, so its size does not give the change
        // away. The modification time moves on by one second.
        QVERIFY(writeFile(templateFile, QByteArrayLiteral("X-Test: 2\r\n\r\n{FRAMES_RENDERED}|{JOB_NAME}|")));
        QVERIFY(setModified(templateFile, settled.addSecs(1)));
        QCOMPARE(exchange(get(QStringLiteral("/"))).bytes, QByteArray("HTTP/1.1 200 OK\r\nX-Test: 2\n\n2|second.blend|"));
    }

    void fileWithItsHeaderBlock()
    {
        const Reply reply = exchange(get(QStringLiteral("/images/missing.jpg")));
        QVERIFY(reply.closedByServer);
        QCOMPARE(reply.bytes, fileResponse(QByteArrayLiteral("Content-Type: image/jpeg\r\n"),
                                           fileBytes(QStringLiteral("htdocs/images/missing.jpg"))));
        // Asked for by name, the template is an ordinary file: it goes out unfilled, behind the
        // usual header block. Only the path "/" fills it.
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
        // Only the part behind the last dot decides, so a.css.jpg is an image.
        QTest::newRow("last ending counts") << "a.css.jpg" << QByteArray("Content-Type: image/jpeg\r\n");
        // The list of endings is exact: jpeg is not jpg and JPG is not jpg. Such files are still
        // served, only without a type line.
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
        // The NUL bytes and the line end in the content show that a file is sent by its length and
        // not cut at a NUL as the template is. The empty file must still get a full header block
        // with a length of 0.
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
        // No blank line follows here, yet the answer has to come within the 5 s of exchange(): a
        // line of one word is answered without waiting for headers.
        QTest::newRow("one word, bare line end") << QByteArray("HELLO\n");
        QTest::newRow("two words") << QByteArray("GET /\r\n\r\n");
    }

    void shortRequests()
    {
        QFETCH(QByteArray, request);
        const Reply reply = exchange(request);
        QVERIFY(reply.closedByServer);
        // Fewer than three words in the request line bring the bare status line and nothing more,
        // not even the blank line that would end a header block.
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
        // The encoded forms must be refused whether they are decoded or taken as literal names.
        QTest::newRow("encoded dots") << "/%2e%2e/notes.txt" << false;
        QTest::newRow("encoded slash") << "/..%2fnotes.txt" << false;
        QTest::newRow("without leading slash") << "../notes.txt" << false;
        QTest::newRow("link to a folder outside") << "/outside/notes.txt" << false;
        QTest::newRow("link to a file outside") << "/linked.txt" << false;
        QTest::newRow("folder") << "/images" << false;
        QTest::newRow("missing") << "/nothing.css" << false;
        // No file has the question mark in its name, so nothing is found although style.css
        // exists.
        QTest::newRow("query is part of the name") << "/style.css?v=2" << false;
        // The path is judged by where it ends up, not by whether it contains dots: this one leads
        // back to style.css inside htdocs. The same holds for links, so alias.css is served and
        // linked.txt is not.
        QTest::newRow("parent back inside") << "/images/../style.css" << true;
        QTest::newRow("link inside") << "/alias.css" << true;
    }

    void onlyFilesInsideHtdocs()
    {
        QFETCH(QString, path);
        QFETCH(bool, served);
        const QString outside = QDir::currentPath();
        // The links are left in place, so from the second row on these calls fail because the
        // names exist; their results are not checked for that reason. The target style.css is
        // relative to the link's own folder, htdocs.
        QFile::link(outside, QStringLiteral("htdocs/outside"));
        QFile::link(outside + QStringLiteral("/notes.txt"), QStringLiteral("htdocs/linked.txt"));
        QFile::link(QStringLiteral("style.css"), QStringLiteral("htdocs/alias.css"));
        // Proves that the link really leads to the file. With a broken link the refusal would
        // prove nothing.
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
        // The name has to be free first, since link() does not replace an existing file.
        QVERIFY(QFile::remove(QStringLiteral("htdocs/index.html")));
        QVERIFY(QFile::link(QDir::currentPath() + QStringLiteral("/notes.txt"), QStringLiteral("htdocs/index.html")));
        const Reply reply = exchange(get(QStringLiteral("/")));
        QVERIFY(reply.closedByServer);
        QCOMPARE(reply.bytes, QByteArray());
        // The link must go before cleanup() writes the template back; otherwise the write would
        // follow it and overwrite notes.txt.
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
        socket.connectToHost(QHostAddress::LocalHost, FarmPorts::statusPage);
        QTRY_VERIFY(socket.state() == QAbstractSocket::ConnectedState);
        socket.write("GET /");
        qint64 sent = 0;
        QElapsedTimer clock;
        clock.start();
        while (socket.state() == QAbstractSocket::ConnectedState && clock.elapsed() < 10000) {
            // A new block is queued only when the last one has left the socket's buffer, so sent
            // counts what was really taken and not what piled up on this side. With the 5 bytes of
            // "GET /", the 16th block brings the line to 8197 bytes, past the 8192 allowed.
            if (socket.bytesToWrite() == 0) {
                socket.write(QByteArray(512, 'b'));
                sent += 512;
            }
            QTest::qWait(2);
        }
        QCOMPARE(socket.state(), QAbstractSocket::UnconnectedState);
        // Well below the 30 s deadline, so it is the length of the line that ended the connection.
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY2(sent < 1024 * 1024, qPrintable(QString::number(sent)));
        QCOMPARE(socket.readAll(), QByteArray());
    }

    void requestLineLimit_data()
    {
        QTest::addColumn<int>("lineBytes");
        QTest::addColumn<bool>("served");
        QTest::newRow("line end in the last byte allowed") << 8192 << true;
        QTest::newRow("one byte more") << 8193 << false;
    }

    // The method and the path come first; the rest of the line is not looked at.
    void requestLineLimit()
    {
        QFETCH(int, lineBytes);
        QFETCH(bool, served);
        const QByteArray start("GET /style.css HTTP/1.1");
        // The fill makes the line exactly lineBytes long, its CRLF included: start has 23 bytes,
        // so 8192 needs 8192 - 23 - 2 = 8167 letters. They lengthen the third word, and the
        // request still asks for style.css.
        const QByteArray line = start + QByteArray(lineBytes - start.size() - 2, 'x') + "\r\n";
        QCOMPARE(line.size(), lineBytes);
        const Reply reply = exchange(line + "Host: localhost:8080\r\n\r\n");
        QVERIFY(reply.closedByServer);
        QCOMPARE(reply.bytes, served ? fileResponse(QByteArrayLiteral("Content-Type: text/css\r\n"),
                                                    fileBytes(QStringLiteral("htdocs/style.css")))
                                     : QByteArray());
    }

    // A peer that ends its side after the request line still gets its answer.
    void halfClosedPeerIsAnswered()
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, FarmPorts::statusPage);
        QVERIFY(socket.waitForConnected(5000));
        socket.write("GET /images/missing.jpg HTTP/1.0\r\n");
        // The bytes have to be out before the sending side is shut, or the request would be cut
        // off.
        QVERIFY(socket.waitForBytesWritten(5000));
        // QTcpSocket cannot close one direction alone, so the system call does it on the
        // descriptor. No blank line was sent; the end of the input takes its place.
        QCOMPARE(::shutdown(int(socket.socketDescriptor()), SHUT_WR), 0);
        QByteArray received;
        // The comma expression collects what has arrived at each poll and then tests the state.
        QTRY_VERIFY_WITH_TIMEOUT((received += socket.readAll(), socket.state() == QAbstractSocket::UnconnectedState),
                                 5000);
        received += socket.readAll();
        QCOMPARE(received, fileResponse(QByteArrayLiteral("Content-Type: image/jpeg\r\n"),
                                        fileBytes(QStringLiteral("htdocs/images/missing.jpg"))));
    }

    // Reading requests takes no thread: stalled peers hold nobody up, and each
    // is answered once its request is complete.
    void stalledConnectionsHoldNobodyUp()
    {
        // The pool has ten threads and ten peers stall below. If each of them held a thread, the
        // eleventh request would find none free.
        QCOMPARE(WebServerTestAccess::pool(server)->maxThreadCount(), 10);
        std::vector<std::unique_ptr<QTcpSocket>> stalled;
        for (int i = 0; i < 10; ++i)
            stalled.push_back(openConnection("GET /images/missing.jpg HTTP/1.1"));
        const QByteArray expected = fileResponse(QByteArrayLiteral("Content-Type: image/jpeg\r\n"),
                                                 fileBytes(QStringLiteral("htdocs/images/missing.jpg")));
        const Reply eleventh = exchange(get(QStringLiteral("/images/missing.jpg")), 3000);
        QVERIFY(eleventh.closedByServer);
        QCOMPARE(eleventh.bytes, expected);

        // Each must be open and unanswered up to here. The first CRLF then ends the request line
        // and the second ends the headers, which makes the request complete.
        for (auto &socket : stalled) {
            QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);
            QCOMPARE(socket->bytesAvailable(), qint64(0));
            socket->write("\r\n\r\n");
        }
        QTRY_VERIFY_WITH_TIMEOUT(allClosed(stalled), 10000);
        for (auto &socket : stalled)
            QCOMPARE(socket->readAll(), expected);
    }

    void idleAndSlowPeersDoNotHoldThePage()
    {
        std::vector<std::unique_ptr<QTcpSocket>> idle;
        // Twenty silent peers are twice the number of pool threads.
        for (int i = 0; i < 20; ++i)
            idle.push_back(openConnection());
        std::unique_ptr<QTcpSocket> slow = openConnection("GET /");
        QTimer trickle;
        // Naming the socket as the context ends the connection to the timer when the socket is
        // destroyed.
        connect(&trickle, &QTimer::timeout, slow.get(), [&slow] { slow->write("a"); });
        trickle.start(100);
        QTest::qWait(500);

        // Ten threads waiting on idle sockets once made this take 30 s.
        const Reply page = exchange(get(QStringLiteral("/")), 3000);
        QVERIFY(page.closedByServer);
        QVERIFY(page.bytes.startsWith("HTTP/1.1 200 OK\r\nContent-Type: text/html"));
        QVERIFY(page.bytes.trimmed().endsWith("</html>"));
        // The page must not have been bought by dropping the others: they are still connected
        // after it.
        for (auto &socket : idle)
            QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);
        QCOMPARE(slow->state(), QAbstractSocket::ConnectedState);
    }

    void connectionsEndAtTheirDeadline_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<int>("trickleMs");
        QTest::newRow("silent") << QByteArray() << 0;
        QTest::newRow("request line, a byte every 100 ms") << QByteArray("GET /") << 100;
        // About 75 bytes arrive in 1500 ms, far too few to reach the limit on the line, so only
        // the deadline can end this connection.
        QTest::newRow("header lines, a byte every 20 ms") << QByteArray("GET / HTTP/1.1\r\nX-Slow: ") << 20;
    }

    void connectionsEndAtTheirDeadline()
    {
        QFETCH(QByteArray, sent);
        QFETCH(int, trickleMs);
        const int deadlineMs = 1500;
        // Set before the connection is opened, so that it applies to the new connection.
        WebServerTestAccess::setConnectionDeadline(server, deadlineMs);
        std::unique_ptr<QTcpSocket> connection = openConnection(sent);
        QElapsedTimer clock;
        clock.start();
        QTimer trickle;
        connect(&trickle, &QTimer::timeout, connection.get(), [&connection] { connection->write("b"); });
        // A timer with an interval of 0 would fire on each turn of the event loop, so the silent
        // row leaves it stopped.
        if (trickleMs > 0)
            trickle.start(trickleMs);

        QTRY_VERIFY_WITH_TIMEOUT(connection->state() == QAbstractSocket::UnconnectedState, 10000);
        // The clock starts only after the connection stands, so a little less than the deadline
        // may be measured. In the trickling rows bytes keep coming, so the deadline does not start
        // again with each byte.
        QVERIFY2(clock.elapsed() >= deadlineMs - 100, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(connection->readAll(), QByteArray());
    }

    void fullServerDropsTheLongestIdle()
    {
        // Connections of earlier tests may still be closing and would upset the count.
        QTRY_COMPARE(WebServerTestAccess::openConnections(server), 0);
        const int limit = WebServerTestAccess::connectionLimit();
        std::vector<std::unique_ptr<QTcpSocket>> idle;
        // The short waits give the first two a clear order of age. The second has sent part of a
        // request, to show that this does not protect it once it is the one silent longest.
        idle.push_back(openConnection());
        QTest::qWait(50);
        idle.push_back(openConnection("GET /images/missing.jpg HTTP/1.1"));
        QTest::qWait(50);
        while (int(idle.size()) < limit)
            idle.push_back(openConnection());
        // waitForConnected() may return before the server has taken the connection in, so the
        // count is waited for.
        QTRY_COMPARE(WebServerTestAccess::openConnections(server), limit);

        const QByteArray expected = fileResponse(QByteArrayLiteral("Content-Type: image/jpeg\r\n"),
                                                 fileBytes(QStringLiteral("htdocs/images/missing.jpg")));
        QCOMPARE(exchange(get(QStringLiteral("/images/missing.jpg")), 3000).bytes, expected);
        QTRY_COMPARE(idle.front()->state(), QAbstractSocket::UnconnectedState);
        // The exchange above closed its own connection and the first peer was dropped, which
        // leaves one place free. Filling it makes the server full again.
        idle.push_back(openConnection());
        QTRY_COMPARE(WebServerTestAccess::openConnections(server), limit);
        // The second one has been silent longest now.
        QCOMPARE(exchange(get(QStringLiteral("/images/missing.jpg")), 3000).bytes, expected);
        QTRY_COMPARE(idle.at(1)->state(), QAbstractSocket::UnconnectedState);
        for (std::size_t i = 2; i < idle.size(); ++i)
            QCOMPARE(idle.at(i)->state(), QAbstractSocket::ConnectedState);
        idle.clear();
        QTRY_COMPARE(WebServerTestAccess::openConnections(server), 0);
    }

    void changedFilesServedFresh_data()
    {
        QTest::addColumn<bool>("byRename");
        QTest::newRow("replaced by rename, same size and time") << true;
        QTest::newRow("rewritten in place, same size") << false;
    }

    // The thumbnail is replaced while the server runs: a cached copy must
    // never outlive the file it came from.
    void changedFilesServedFresh()
    {
        QFETCH(bool, byRename);
        const QString thumbnail = QStringLiteral("htdocs/images/thumb.jpg");
        const QDateTime settled = QDateTime::currentDateTime().addSecs(-60);
        const QByteArray first = QByteArrayLiteral("first frame ") + QByteArray(4000, '1');
        const QByteArray second = QByteArrayLiteral("second frame") + QByteArray(4000, '2');
        // Both contents have 4012 bytes, so neither row can be noticed by size.
        QCOMPARE(first.size(), second.size());
        QVERIFY(writeFile(thumbnail, first));
        QVERIFY(setModified(thumbnail, settled));
        for (int i = 0; i < 3; ++i)
            QCOMPARE(exchange(get(QStringLiteral("/images/thumb.jpg"))).bytes,
                     fileResponse(QByteArrayLiteral("Content-Type: image/jpeg\r\n"), first));

        if (byRename) {
            const QString next = QStringLiteral("htdocs/images/thumb.jpg.next");
            QVERIFY(writeFile(next, second));
            QVERIFY(setModified(next, settled));
            // The system's rename() replaces the existing thumbnail in one step, while
            // QFile::rename() refuses a name that is taken. The new file has the same size and
            // modification time, so those two alone cannot reveal the change.
            QVERIFY(::rename(QFile::encodeName(next).constData(), QFile::encodeName(thumbnail).constData()) == 0);
        } else {
            QVERIFY(writeFile(thumbnail, second));
            QVERIFY(setModified(thumbnail, settled.addSecs(1)));
        }
        QCOMPARE(exchange(get(QStringLiteral("/images/thumb.jpg"))).bytes,
                 fileResponse(QByteArrayLiteral("Content-Type: image/jpeg\r\n"), second));
        // Once the file is gone the path must be refused, even though its content was served a
        // moment ago.
        QVERIFY(QFile::remove(thumbnail));
        QCOMPARE(exchange(get(QStringLiteral("/images/thumb.jpg"))).bytes, QByteArray());
    }

    // Beyond what is kept in memory a file is sent from the disk.
    void largeFileServedWhole()
    {
        QByteArray video(5 * 1024 * 1024 + 17, Qt::Uninitialized);
        // The bytes repeat every 256 and shift by one every 4093, so a block of 4096 sent twice or
        // left out does not go unnoticed: byte 0 is 0, while byte 4096 is (28672 + 1) & 0xff = 1.
        for (int i = 0; i < video.size(); ++i)
            video[i] = char((i * 7 + i / 4093) & 0xff);
        QVERIFY(writeFile(QStringLiteral("htdocs/videos/render.mp4"), video));
        const Reply reply = exchange(get(QStringLiteral("/videos/render.mp4")), 20000);
        QVERIFY(reply.closedByServer);
        QVERIFY(reply.bytes == fileResponse(QByteArrayLiteral("Content-Type: video/mp4\r\n"), video));
    }

    void farmStatusAsJson()
    {
        // Needs a server that has not been given a snapshot yet; this is the first test to set
        // one. The default is complete JSON with empty lists, so a reader needs no special case.
        QCOMPARE(exchange(get(QStringLiteral("/status.json"))).bytes,
                 jsonResponse(QByteArrayLiteral("{\"jobs\":[],\"workers\":[],\"thumbnail\":null}")));
        const QByteArray snapshot = QByteArrayLiteral(
            "{\"generated\":1700000000000,\"thumbnail\":\"images/thumb.jpg\",\"jobs\":[],"
            "\"workers\":[{\"address\":\"10.0.0.5\",\"kind\":\"CPU\",\"state\":\"free\"}]}");
        server.onSetFarmStatus(snapshot);
        // The snapshot is passed on byte for byte, neither parsed into another form nor reordered.
        QCOMPARE(exchange(get(QStringLiteral("/status.json"))).bytes, jsonResponse(snapshot));
    }

    void farmPageServed()
    {
        const QByteArray page = fileBytes(QStringLiteral("htdocs/farm.html"));
        // An unreadable file would give an empty page, and the search for banned texts below would
        // then pass without having looked at anything.
        QVERIFY(!page.isEmpty());
        QCOMPARE(exchange(get(QStringLiteral("/farm.html"))).bytes,
                 fileResponse(QByteArrayLiteral("Content-Type: text/html\r\n"), page));
        QVERIFY(projectTemplate.contains("<a class=\"alljobs\" href=\"farm.html\">All jobs</a>"));
        // Texts from the network never become markup; the page changes nothing
        // and needs nothing from outside.
        for (const char *banned : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval(",
                                   "<form", "<button", "<input", "http://", "https://", "src=\"//"})
            QVERIFY2(!page.contains(banned), banned);
    }

    // Runs last because it takes the server down. A second start() reports an error but leaves the
    // running server listening, and a second stop() on a stopped one must do no harm.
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
        // Another listener holds the port, so start() must fail and leave the server not
        // listening. Once the port is free the same object can start again.
        QVERIFY(squatter.listen(QHostAddress::Any, FarmPorts::statusPage));
        QTest::ignoreMessage(QtDebugMsg, "Error while starting the webserver on Port 8080 - is it already in use?");
        server.start();
        QVERIFY(!server.isListening());
        squatter.close();
        QTest::ignoreMessage(QtDebugMsg, "Listening on Port 8080...");
        server.start();
        QVERIFY(server.isListening());
    }
};

// Supplies main() with the application object whose event loop the sockets and timers need. The
// moc file is included below because the class with Q_OBJECT is defined in this source file.
QTEST_MAIN(TestWebServer)
#include "tst_webserver.moc"
