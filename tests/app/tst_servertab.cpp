// What the Server tab tells of the farm in both views: the status page, or
// why there is none.
#include <QBuffer>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebFrame>
#include <QWebView>
#include <QtTest>

#include "app/dialog.h"
#include "app/headlessnode.h"
#include "common/farmports.h"
#include "support/windowwidget.h"

namespace {
const QString pageTaken = QStringLiteral("Status page not served: port 8080 is already in use by another program");
const QUrl ownPage(QStringLiteral("http://127.0.0.1:%1/").arg(FarmPorts::statusPage));

// Another program on the status page's port, answering with a page of its own.
class PortSquatter
{
public:
    PortSquatter()
    {
        listening = server.listen(QHostAddress::Any, FarmPorts::statusPage);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            while (QTcpSocket *visitor = server.nextPendingConnection()) {
                ++visitors;
                visitor->write("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<p>another program</p>");
                visitor->disconnectFromHost();
                QObject::connect(visitor, &QTcpSocket::disconnected, visitor, &QObject::deleteLater);
            }
        });
    }

    void leave() { server.close(); }

    QTcpServer server;
    bool listening = false;
    int visitors = 0;
};

QWebView *pageView(const Dialog &dialog)
{
    return windowWidget<QWebView>(dialog, "webView");
}

QLabel *pageArea(const Dialog &dialog)
{
    return windowWidget<QLabel>(dialog, "lbl_pageUnavailable");
}

void chooseMode(Dialog &dialog, const char *button)
{
    windowWidget<QRadioButton>(dialog, button)->setChecked(true);
}
} // namespace

class TestServerTab : public QObject
{
    Q_OBJECT

private slots:
    // The window says so on its console and where the page would be, and its
    // view stays off the other program's page; once the port is free the
    // next server start shows this server's page.
    void statusPagePortTaken()
    {
        PortSquatter squatter;
        QVERIFY(squatter.listening);
        Dialog dialog;
        chooseMode(dialog, "rb_Server");
        QVERIFY(dialog.server().isRunning());
        QVERIFY2(serverConsoleLines(dialog).contains(pageTaken), qPrintable(serverConsoleText(dialog)));
        QCOMPARE(dialog.server().statusPageFailure(), pageTaken);
        QVERIFY(!pageArea(dialog)->isHidden());
        QCOMPARE(pageArea(dialog)->text(), pageTaken);
        QVERIFY(pageView(dialog)->isHidden());
        QCOMPARE(pageView(dialog)->page()->mainFrame()->requestedUrl(), QUrl(QStringLiteral("about:blank")));

        // Expert Mode shows the console in place of the page area, Simple
        // Mode the message again.
        windowWidget<QPushButton>(dialog, "btn_expertmode")->click();
        QTRY_VERIFY(pageArea(dialog)->isHidden());
        QVERIFY(pageView(dialog)->isHidden());
        windowWidget<QPushButton>(dialog, "btn_simplemode")->click();
        QTRY_VERIFY(!pageArea(dialog)->isHidden());
        QVERIFY(pageView(dialog)->isHidden());

        squatter.leave();
        chooseMode(dialog, "rb_Client");
        chooseMode(dialog, "rb_Server");
        QCOMPARE(dialog.server().statusPageFailure(), QString());
        QVERIFY(pageArea(dialog)->isHidden());
        QVERIFY(!pageView(dialog)->isHidden());
        QTRY_COMPARE(pageView(dialog)->page()->mainFrame()->requestedUrl(), ownPage);
        QCOMPARE(squatter.visitors, 0);
    }

    // Without a window the line goes to standard output with the others.
    void statusPagePortTakenHeadless()
    {
        PortSquatter squatter;
        QVERIFY(squatter.listening);
        QBuffer output;
        QVERIFY(output.open(QIODevice::WriteOnly));
        StartOptions options;
        options.headless = true;
        options.mode = StartOptions::Mode::Server;
        HeadlessNode node(options, output);
        QVERIFY(node.server().isRunning());
        const QString printed = QString::fromUtf8(output.data());
        QVERIFY2(printed.contains(QStringLiteral("server| ") + pageTaken), qPrintable(printed));
    }
};

QTEST_MAIN(TestServerTab)
#include "tst_servertab.moc"
