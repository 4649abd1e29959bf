// The status page in a real browser (headless Chromium) from the running web
// server; the screenshots stay in the test's working directory for a person
// to look at.
#include <QDir>
#include <QImage>
#include <QMutex>
#include <QPainter>
#include <QProcess>
#include <QtTest>

#include <unistd.h>

#include "web/webserver.h"

namespace {
QMutex requestedMutex;
QStringList requestedPaths;
QtMessageHandler defaultHandler = nullptr;

// The handlers run on pool threads; their debug lines tell which files the
// browser asked for.
void recordRequests(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    static const QString marker = QStringLiteral("SO THIS FILE SHOULD BE LOADED: ");
    if (message.startsWith(marker)) {
        QMutexLocker lock(&requestedMutex);
        requestedPaths << message.mid(marker.size());
    }
    defaultHandler(type, context, message);
}

// A picture no part of the page has: its colour in the screenshot shows that
// the browser loaded and drew it.
const QColor thumbnailColour(20, 200, 90);

bool writeThumbnail()
{
    QImage image(300, 169, QImage::Format_RGB32);
    image.fill(thumbnailColour);
    QPainter painter(&image);
    painter.setPen(Qt::white);
    painter.drawText(image.rect(), Qt::AlignCenter, QStringLiteral("frame 3"));
    painter.end();
    return QDir().mkpath(QStringLiteral("htdocs/images")) && image.save(QStringLiteral("htdocs/images/thumb.jpg"), nullptr, 75);
}

int thumbnailPixels(const QImage &shot)
{
    int count = 0;
    for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            const QColor c = shot.pixelColor(x, y);
            if (qAbs(c.red() - thumbnailColour.red()) < 24 && qAbs(c.green() - thumbnailColour.green()) < 24
                && qAbs(c.blue() - thumbnailColour.blue()) < 24)
                ++count;
        }
    }
    return count;
}
} // namespace

class TestStatusPageBrowser : public QObject
{
    Q_OBJECT

private:
    WebServer server;

private slots:
    void initTestCase()
    {
        defaultHandler = qInstallMessageHandler(recordRequests);
        QVERIFY(writeThumbnail());
        server.start();
        QVERIFY(server.isListening());
        server.onSetCurrentRenderThumbnail(QStringLiteral("images/thumb.jpg"));
        server.onSetCurrentRenderTime(93512);
        server.onSetRenderNodes(3);
        server.onSetRemainingRenderTime(7 * 93512);
        server.onSetJobName(QStringLiteral("1700000000000spaceship_final.blend"));
        server.onSetFramesRendered(QStringLiteral("3"));
        server.onSetFramesTotal(QStringLiteral("10"));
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
        const QString profile = QDir::currentPath() + QStringLiteral("/chromium-profile-")
                                + QString::number(window.width());
        QDir(profile).removeRecursively();
        const QString shotFile = QDir::currentPath()
                                 + QStringLiteral("/statuspage-%1x%2.png").arg(window.width()).arg(window.height());
        QFile::remove(shotFile);

        QStringList arguments{QStringLiteral("--headless"),
                              QStringLiteral("--disable-gpu"),
                              QStringLiteral("--disable-quic"),
                              QStringLiteral("--no-first-run"),
                              QStringLiteral("--disable-background-networking"),
                              QStringLiteral("--disable-component-update"),
                              QStringLiteral("--disable-sync"),
                              QStringLiteral("--user-data-dir=") + profile,
                              QStringLiteral("--hide-scrollbars"),
                              QStringLiteral("--screenshot=") + shotFile,
                              QStringLiteral("--window-size=%1,%2").arg(window.width()).arg(window.height())};
        if (geteuid() == 0)
            arguments << QStringLiteral("--no-sandbox");
        arguments << QStringLiteral("http://127.0.0.1:8080/");

        QProcess chromium;
        chromium.setProcessChannelMode(QProcess::ForwardedChannels);
        chromium.start(QStringLiteral("chromium"), arguments);
        QVERIFY(chromium.waitForStarted(10000));
        // The page is served from this thread's event loop, so wait by turning it.
        QTRY_VERIFY_WITH_TIMEOUT(chromium.state() == QProcess::NotRunning, 90000);
        QCOMPARE(chromium.exitStatus(), QProcess::NormalExit);

        {
            QMutexLocker lock(&requestedMutex);
            QVERIFY2(requestedPaths.contains(QStringLiteral("/")), qPrintable(requestedPaths.join(' ')));
            QVERIFY2(requestedPaths.contains(QStringLiteral("/images/thumb.jpg")), qPrintable(requestedPaths.join(' ')));
            QVERIFY2(requestedPaths.contains(QStringLiteral("/style.css")), qPrintable(requestedPaths.join(' ')));
        }
        const QImage shot(shotFile);
        QCOMPARE(shot.size(), window);
        // Most of the 300 x 169 picture is on screen.
        QVERIFY2(thumbnailPixels(shot) > 300 * 120, qPrintable(QString::number(thumbnailPixels(shot))));
        qInfo().noquote() << "screenshot for a person to look at:" << shotFile;
        QDir(profile).removeRecursively();
    }
};

QTEST_MAIN(TestStatusPageBrowser)
#include "tst_statuspage_browser.moc"
