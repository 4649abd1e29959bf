// The status page and the farm page in a real browser (headless Chromium)
// from the running web server; the screenshots stay in the test's working
// directory for a person to look at.
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QRegularExpression>
#include <QMutex>
#include <QPainter>
#include <QProcess>
#include <QtTest>

#include <unistd.h>

#include "common/diagnostics.h"
#include "web/webserver.h"

namespace {
// Guards requestedPaths, which the server's threads append to through recordRequests while the
// test functions clear and read it. Each access in this file takes this lock first.
QMutex requestedMutex;
// Paths the browser asked for since the last clear, in order of arrival and with repeats kept. A
// test that checks it has to clear it before its browser run, or paths left by an earlier run
// would satisfy the check.
QStringList requestedPaths;
// The handler that was active before initTestCase installed recordRequests. It receives each
// message after the path has been picked out, and cleanupTestCase puts it back.
QtMessageHandler defaultHandler = nullptr;

// The handlers run on pool threads; their diagnostic lines, turned on for
// this test, tell which files the browser asked for.
void recordRequests(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Has to match the start of the server's diagnostic line exactly. A line ending in "LOADED:
    // /style.css" is stored as "/style.css"; if the wording on the server side changes, the list
    // stays empty and the path checks in the page tests fail.
    static const QString marker = QStringLiteral("SO THIS FILE SHOULD BE LOADED: ");
    if (message.startsWith(marker)) {
        // The lock is released at the end of this block, so the mutex is not held while the
        // message is passed on and printed.
        QMutexLocker lock(&requestedMutex);
        requestedPaths << message.mid(marker.size());
    }
    defaultHandler(type, context, message);
}

// A picture no part of the page has: its colour in the screenshot shows that
// the browser loaded and drew it.
const QColor thumbnailColour(20, 200, 90);

// Writes the picture below the working directory, under the same relative path that initTestCase
// later gives the server. The result is false if either the directory or the file cannot be made;
// without the directory, saving is not tried.
bool writeThumbnail()
{
    // 300 x 169 gives 50700 pixels. The page tests ask for more than 300 * 120 = 36000 of them in
    // the screenshot, about 71 percent, which leaves room for the white text and a partly cut-off
    // picture.
    QImage image(300, 169, QImage::Format_RGB32);
    image.fill(thumbnailColour);
    QPainter painter(&image);
    painter.setPen(Qt::white);
    painter.drawText(image.rect(), Qt::AlignCenter, QStringLiteral("frame 3"));
    painter.end();
    // The null format lets Qt choose JPEG from the file extension. JPEG is lossy, so the colours
    // read back differ slightly from thumbnailColour; thumbnailPixels allows for that.
    return QDir().mkpath(QStringLiteral("htdocs/images")) && image.save(QStringLiteral("htdocs/images/thumb.jpg"), nullptr, 75);
}

// Two jobs and three workers as the window publishes them. Scene names,
// addresses and failure reasons come from the network and carry markup here.
const QByteArray farmSnapshot = R"({"generated":1700000300000,"thumbnail":"images/thumb.jpg",
"jobs":[
 {"id":"1700000000000<img src=x onerror=alert(1)>.blend","scene":"<img src=x onerror=alert(1)>.blend",
  "start":0,"end":9,"priority":"high","kind":"CPU","stereo":false,"video":true,
  "submitted":1700000000000,"finished":null,"state":"rendering",
  "total":10,"stored":4,"out":2,"waiting":3,"failed":1,"etaSeconds":95.5,
  "frames":[{"frame":0,"state":"stored","attempts":1,"worker":"10.0.0.5"},
            {"frame":1,"state":"stored","attempts":1,"worker":"10.0.0.6"},
            {"frame":2,"state":"stored","attempts":1,"worker":"10.0.0.5"},
            {"frame":3,"state":"failed","attempts":3,"worker":null},
            {"frame":4,"state":"stored","attempts":2,"worker":"10.0.0.6"},
            {"frame":5,"state":"out","attempts":1,"worker":"10.0.0.5"},
            {"frame":6,"state":"out","attempts":1,"worker":"10.0.0.6"},
            {"frame":7,"state":"waiting","attempts":0,"worker":null},
            {"frame":8,"state":"waiting","attempts":0,"worker":null},
            {"frame":9,"state":"waiting","attempts":0,"worker":null}],
  "failedFrames":[{"frame":3,"reasons":["Blender said <script>alert(2)</script>","no image after 3 tries"]}]},
 {"id":"1699999000000spaceship_final.blend","scene":"spaceship_final.blend",
  "start":1,"end":4,"priority":"low","kind":"GPU","stereo":true,"video":false,
  "submitted":1699999000000,"finished":1699999900000,"state":"finished",
  "total":4,"stored":4,"out":0,"waiting":0,"failed":0,"etaSeconds":null,
  "frames":[{"frame":1,"state":"stored","attempts":1,"worker":"10.0.0.7"},
            {"frame":2,"state":"stored","attempts":1,"worker":"10.0.0.7"},
            {"frame":3,"state":"stored","attempts":1,"worker":"10.0.0.7"},
            {"frame":4,"state":"stored","attempts":1,"worker":"10.0.0.7"}],
  "failedFrames":[]}],
"workers":[
 {"address":"10.0.0.5","kind":"CPU","state":"busy","since":1700000240000,"scene":"<img src=x onerror=alert(1)>.blend",
  "job":"1700000000000<img src=x onerror=alert(1)>.blend","frame":5,"stored":2,"failures":0,"barredJobs":[]},
 {"address":"10.0.0.6","kind":"CPU","state":"free","since":1700000290000,"scene":"","job":null,"frame":null,
  "stored":2,"failures":1,"barredJobs":["1700000000000<img src=x onerror=alert(1)>.blend"]},
 {"address":"10.0.0.7","kind":"GPU","state":"offline","since":1699999950000,"scene":"spaceship_final.blend",
  "job":null,"frame":null,"stored":4,"failures":0,"barredJobs":[]}]})";

// Three jobs in the order the server lists them, oldest first: a cancelled
// one whose waiting frames were dropped, one that cannot run, and the newest.
const QByteArray orderSnapshot = R"({"generated":1700000300000,"thumbnail":null,
"jobs":[
 {"id":"1700000000000oldest.blend","scene":"oldest.blend","start":1,"end":3,"priority":"high","kind":"CPU",
  "submitted":1700000000000,"finished":1700000100000,"state":"cancelled","total":3,"stored":1,"out":0,"waiting":0,
  "failed":0,"etaSeconds":null,"waitReason":null,
  "frames":[{"frame":1,"state":"stored","attempts":1,"worker":"10.0.0.5"},
            {"frame":2,"state":"dropped","attempts":0,"worker":null},
            {"frame":3,"state":"dropped","attempts":0,"worker":null}],"failedFrames":[]},
 {"id":"1700000100000middle.blend","scene":"middle.blend","start":1,"end":2,"priority":"high","kind":"GPU",
  "submitted":1700000100000,"finished":null,"state":"waiting","total":2,"stored":0,"out":0,"waiting":2,
  "failed":0,"etaSeconds":null,"waitReason":"no GPU worker: every worker that answers renders with the CPU",
  "frames":[{"frame":1,"state":"waiting","attempts":0,"worker":null},
            {"frame":2,"state":"waiting","attempts":0,"worker":null}],"failedFrames":[]},
 {"id":"1700000200000newest.blend","scene":"newest.blend","start":1,"end":1,"priority":"low","kind":"CPU",
  "submitted":1700000200000,"finished":null,"state":"rendering","total":1,"stored":0,"out":1,"waiting":0,
  "failed":0,"etaSeconds":null,"waitReason":null,
  "frames":[{"frame":1,"state":"out","attempts":1,"worker":"10.0.0.5"}],"failedFrames":[]}],
"workers":[]})";

struct Chromium
{
    // True only if the browser started and ended by itself without crashing within the time limit.
    // The exit code is not part of it.
    bool finished = false;
    // Standard output only; with --dump-dom this is the serialized page that the DOM tests search.
    QByteArray output;
};

// One headless Chromium run on a fresh profile; the server answers from its
// own thread while this one waits.
Chromium runChromium(const QString &profileName, const QStringList &options, const QString &url)
{
    const QString profile = QDir::currentPath() + QStringLiteral("/chromium-profile-") + profileName;
    // An interrupted run can leave its profile behind. A browser cache in it could answer for the
    // server, and the expected requests would then never be recorded.
    QDir(profile).removeRecursively();
    QStringList arguments{QStringLiteral("--headless"),
                          QStringLiteral("--disable-gpu"),
                          QStringLiteral("--disable-quic"),
                          QStringLiteral("--no-first-run"),
                          QStringLiteral("--disable-background-networking"),
                          QStringLiteral("--disable-component-update"),
                          QStringLiteral("--disable-sync"),
                          QStringLiteral("--user-data-dir=") + profile,
                          QStringLiteral("--hide-scrollbars")};
    arguments << options;
    // Chromium refuses to start as root with its sandbox on, as happens in many containers. Other
    // users keep the sandbox.
    if (geteuid() == 0)
        arguments << QStringLiteral("--no-sandbox");
    arguments << url;

    Chromium run;
    QProcess chromium;
    // Browser log lines go straight to the test's own error output, so they stay visible and do
    // not mix with the page text in run.output.
    chromium.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    chromium.setReadChannel(QProcess::StandardOutput);
    chromium.start(QStringLiteral("chromium"), arguments);
    // If the browser cannot be started within ten seconds, the result goes back with finished
    // false and empty output, and the caller's QVERIFY fails.
    if (chromium.waitForStarted(10000)) {
        QElapsedTimer clock;
        clock.start();
        // Waits in slices of 100 ms, collecting output after each one, for at most 90 seconds in
        // total.
        while (chromium.state() != QProcess::NotRunning && clock.elapsed() < 90000) {
            chromium.waitForFinished(100);
            run.output += chromium.readAllStandardOutput();
        }
        // Picks up what arrived after the last read in the loop, or everything if the process had
        // already ended before the loop began.
        run.output += chromium.readAllStandardOutput();
        // The state has to be tested as well: after a timeout the process is still running, and
        // exitStatus alone would still report a normal exit.
        run.finished = chromium.state() == QProcess::NotRunning && chromium.exitStatus() == QProcess::NormalExit;
    }
    // Reached with a live process after a timeout. It is killed and given up to five seconds to go
    // away, so that it no longer writes to the profile directory when that is removed below.
    if (chromium.state() != QProcess::NotRunning) {
        chromium.kill();
        chromium.waitForFinished(5000);
    }
    QDir(profile).removeRecursively();
    return run;
}

// Counts the pixels close to thumbnailColour over the whole screenshot, wherever the page placed
// the picture. An image that failed to load has no width or height and gives 0.
int thumbnailPixels(const QImage &shot)
{
    int count = 0;
    for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            const QColor c = shot.pixelColor(x, y);
            // Each channel may differ by up to 23, which accepts red 0 to 43, green 177 to 223 and
            // blue 67 to 113. The white caption falls outside and is not counted.
            if (qAbs(c.red() - thumbnailColour.red()) < 24 && qAbs(c.green() - thumbnailColour.green()) < 24
                && qAbs(c.blue() - thumbnailColour.blue()) < 24)
                ++count;
        }
    }
    return count;
}
} // namespace

// One server is started in initTestCase and shared by all tests, which QtTest runs in the order of
// their declaration. The screenshot tests combine two kinds of evidence, the recorded requests and
// the pixels drawn; the other two search the DOM that the browser prints. What a test publishes
// stays on the server, so one that changes the farm snapshot has to put farmSnapshot back.
class TestStatusPageBrowser : public QObject
{
    Q_OBJECT

private:
    WebServer server;

private slots:
    void initTestCase()
    {
        showFarmDiagnostics();
        // Installed before the server starts, so no request can come in unrecorded.
        defaultHandler = qInstallMessageHandler(recordRequests);
        QVERIFY(writeThumbnail());
        server.start();
        // When initTestCase fails, QtTest skips the test functions, so no browser is launched
        // without a listening server.
        QVERIFY(server.isListening());
        server.onSetCurrentRenderThumbnail(QStringLiteral("images/thumb.jpg"));
        server.onSetCurrentRenderTime(93512);
        server.onSetRenderNodes(3);
        // Fits the counts below: 3 of 10 frames rendered leaves 7, each taken at the render time
        // set above.
        server.onSetRemainingRenderTime(7 * 93512);
        server.onSetJobName(QStringLiteral("1700000000000spaceship_final.blend"));
        server.onSetFramesRendered(QStringLiteral("3"));
        server.onSetFramesTotal(QStringLiteral("10"));
        server.onSetFarmStatus(farmSnapshot);
    }

    void cleanupTestCase() { qInstallMessageHandler(defaultHandler); }

    void pageWithThumbnail_data()
    {
        QTest::addColumn<QSize>("window");
        QTest::newRow("web view of the window") << QSize(850, 325);
        QTest::newRow("desktop browser") << QSize(1280, 800);
    }

    void pageWithThumbnail()
    {
        QFETCH(QSize, window);
        {
            QMutexLocker lock(&requestedMutex);
            requestedPaths.clear();
        }
        const QString shotFile = QDir::currentPath()
                                 + QStringLiteral("/statuspage-%1x%2.png").arg(window.width()).arg(window.height());
        // Without this, a screenshot from an earlier run could pass the checks although the
        // browser wrote none this time.
        QFile::remove(shotFile);
        const Chromium run = runChromium(QString::number(window.width()),
                                         {QStringLiteral("--screenshot=") + shotFile,
                                          QStringLiteral("--window-size=%1,%2").arg(window.width()).arg(window.height())},
                                         QStringLiteral("http://127.0.0.1:8080/"));
        QVERIFY(run.finished);

        {
            QMutexLocker lock(&requestedMutex);
            QVERIFY2(requestedPaths.contains(QStringLiteral("/")), qPrintable(requestedPaths.join(' ')));
            QVERIFY2(requestedPaths.contains(QStringLiteral("/images/thumb.jpg")), qPrintable(requestedPaths.join(' ')));
            QVERIFY2(requestedPaths.contains(QStringLiteral("/style.css")), qPrintable(requestedPaths.join(' ')));
        }
        // A missing or unreadable file gives a null image of size 0 x 0, which the size comparison
        // below rejects.
        const QImage shot(shotFile);
        QCOMPARE(shot.size(), window);
        // Most of the 300 x 169 picture is on screen.
        QVERIFY2(thumbnailPixels(shot) > 300 * 120, qPrintable(QString::number(thumbnailPixels(shot))));
        qInfo().noquote() << "screenshot for a person to look at:" << shotFile;
    }

    void farmPage_data()
    {
        QTest::addColumn<QSize>("window");
        QTest::newRow("web view of the window") << QSize(850, 325);
        QTest::newRow("desktop browser") << QSize(1280, 800);
    }

    void farmPage()
    {
        QFETCH(QSize, window);
        {
            QMutexLocker lock(&requestedMutex);
            requestedPaths.clear();
        }
        const QString shotFile =
            QDir::currentPath() + QStringLiteral("/farmpage-%1x%2.png").arg(window.width()).arg(window.height());
        QFile::remove(shotFile);
        // Virtual time stands still while a fetch is under way, so the
        // snapshot and the picture are in before the shot.
        const Chromium run = runChromium(QStringLiteral("farm-") + QString::number(window.width()),
                                         {QStringLiteral("--screenshot=") + shotFile,
                                          QStringLiteral("--window-size=%1,%2").arg(window.width()).arg(window.height()),
                                          QStringLiteral("--virtual-time-budget=5000")},
                                         QStringLiteral("http://127.0.0.1:8080/farm.html"));
        QVERIFY(run.finished);
        {
            QMutexLocker lock(&requestedMutex);
            QVERIFY2(requestedPaths.contains(QStringLiteral("/farm.html")), qPrintable(requestedPaths.join(' ')));
            // Shows that the page's script ran and fetched the snapshot, beyond the HTML having
            // been delivered.
            QVERIFY2(requestedPaths.contains(QStringLiteral("/status.json")), qPrintable(requestedPaths.join(' ')));
            QVERIFY2(requestedPaths.contains(QStringLiteral("/images/thumb.jpg")), qPrintable(requestedPaths.join(' ')));
        }
        const QImage shot(shotFile);
        QCOMPARE(shot.size(), window);
        QVERIFY2(thumbnailPixels(shot) > 300 * 120, qPrintable(QString::number(thumbnailPixels(shot))));
        qInfo().noquote() << "screenshot for a person to look at:" << shotFile;
    }

    // The newest job comes first; dropped frames are drawn as dropped, not
    // as waiting; a job that cannot run says why.
    void farmPageOrderAndStates()
    {
        server.onSetFarmStatus(orderSnapshot);
        const Chromium run = runChromium(QStringLiteral("farm-order"),
                                         {QStringLiteral("--dump-dom"), QStringLiteral("--window-size=1280,800"),
                                          QStringLiteral("--virtual-time-budget=5000")},
                                         QStringLiteral("http://127.0.0.1:8080/farm.html"));
        // Restored before the first check, because a failing QVERIFY leaves the function at once
        // and farmPageEscapesNetworkText needs farmSnapshot.
        server.onSetFarmStatus(farmSnapshot);
        QVERIFY(run.finished);
        const QString dom = QString::fromUtf8(run.output);
        // The surrounding ">" and "</span>" restrict the match to an element's whole text. The job
        // id "1700000200000newest.blend" does not match, since a digit precedes the name.
        const int newest = dom.indexOf(QStringLiteral(">newest.blend</span>"));
        const int middle = dom.indexOf(QStringLiteral(">middle.blend</span>"));
        const int oldest = dom.indexOf(QStringLiteral(">oldest.blend</span>"));
        // One lower bound is enough: a missing name gives -1, and neither newest < -1 nor middle <
        // -1 can hold once newest is at least 0.
        QVERIFY2(newest >= 0 && newest < middle && middle < oldest, qPrintable(dom));
        // Frames 2 and 3 of the cancelled job. Drawn as waiting, they would raise the next count
        // from 2 to 4.
        QCOMPARE(dom.count(QStringLiteral("<i class=\"dropped\" title=\"frame ")), 2);
        QCOMPARE(dom.count(QStringLiteral("<i class=\"waiting\" title=\"frame ")), 2);
        const int reason = dom.indexOf(
            QStringLiteral("<p class=\"wait-reason\">cannot run: no GPU worker: every worker that answers renders with "
                           "the CPU</p>"));
        // Lying between the two scene names places the reason in the middle job's section. If it
        // is not found, -1 fails the first comparison.
        QVERIFY2(reason > middle && reason < oldest, qPrintable(dom));
        QCOMPARE(dom.count(QStringLiteral("class=\"wait-reason\"")), 1);
    }

    // The scene name with markup shows as text; nothing it carries becomes an
    // element.
    void farmPageEscapesNetworkText()
    {
        const Chromium run = runChromium(QStringLiteral("farm-dom"),
                                         {QStringLiteral("--dump-dom"), QStringLiteral("--window-size=1280,800"),
                                          QStringLiteral("--virtual-time-budget=5000")},
                                         QStringLiteral("http://127.0.0.1:8080/farm.html"));
        QVERIFY(run.finished);
        const QString dom = QString::fromUtf8(run.output);
        QVERIFY2(dom.contains(QStringLiteral("<span class=\"scene\"")), qPrintable(dom));
        // The serializer writes "<" in text as "&lt;", so this form appears only if the name was
        // inserted as text. Parsed as markup, it would show up as an img element.
        QVERIFY2(dom.contains(QStringLiteral(">&lt;img src=x onerror=alert(1)&gt;.blend</span>")), qPrintable(dom));
        QVERIFY(dom.contains(QStringLiteral("Blender said &lt;script&gt;alert(2)&lt;/script&gt;")));
        QVERIFY(dom.contains(QStringLiteral(">spaceship_final.blend</span>")));
        for (const QString &address : {QStringLiteral("10.0.0.5"), QStringLiteral("10.0.0.6"), QStringLiteral("10.0.0.7")})
            QVERIFY(dom.contains(QStringLiteral("<span class=\"address\">") + address + QStringLiteral("</span>")));
        QVERIFY(dom.contains(QStringLiteral("barred from 1 job")));
        // The only picture is the thumbnail, and no script came in with the texts.
        QCOMPARE(dom.count(QRegularExpression(QStringLiteral("<img\\b"))), 1);
        QVERIFY(dom.contains(QRegularExpression(QStringLiteral("<img alt=\"latest rendered frame\" src=\"blob:"))));
        QCOMPARE(dom.count(QRegularExpression(QStringLiteral("<script\\b"))), 1);
        // Serialized attributes have quoted values, so a real handler would read
        // onerror="alert(1)". The scene name shown as text has no quote after the equals sign and
        // does not match.
        QVERIFY(!dom.contains(QStringLiteral("onerror=\"")));
    }
};

QTEST_MAIN(TestStatusPageBrowser)
#include "tst_statuspage_browser.moc"
