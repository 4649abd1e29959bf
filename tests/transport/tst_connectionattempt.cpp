// Connections whose SYNs are lost, as on a lossy link: the attempt is made
// again on a fresh socket instead of waiting for the kernel's retransmission
// a second later, for a bare attempt, a task and a result alike. The SYNs
// are dropped by an nftables rule in the test's own network namespace, which
// keeps the source port of every SYN it drops: the kernel's retransmission
// keeps its port, a fresh attempt has another.
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include "common/farmports.h"
#include "records/result.h"
#include "support/testshell.h"
#include "transport/connectionattempt.h"
#include "transport/resultupload.h"
#include "transport/task_server.h"

namespace {
const int waitMs = 20000;

// Every SYN to `port` is dropped and its source port kept, until passSyns().
bool dropSyns(quint16 port)
{
    return TestShell::run(
        QStringLiteral("nft add table inet lostsyn"
                       " && nft add set inet lostsyn ports '{ type inet_service; flags dynamic; }'"
                       " && nft add chain inet lostsyn out '{ type filter hook output priority 0; }'"
                       " && nft add rule inet lostsyn out tcp dport %1 'tcp flags & (syn | ack) == syn'"
                       " add @ports '{ tcp sport }' drop")
            .arg(port));
}

bool passSyns()
{
    return TestShell::run(QStringLiteral("nft flush chain inet lostsyn out"));
}

void removeRules()
{
    TestShell::run(QStringLiteral("nft delete table inet lostsyn 2>/dev/null || true"));
}

// The source ports of the SYNs dropped so far.
int droppedSourcePorts()
{
    QProcess nft;
    nft.start(QStringLiteral("nft"), {QStringLiteral("-j"), QStringLiteral("list"), QStringLiteral("set"),
                                      QStringLiteral("inet"), QStringLiteral("lostsyn"), QStringLiteral("ports")});
    if (!nft.waitForFinished(waitMs))
        return -1;
    const QJsonArray items = QJsonDocument::fromJson(nft.readAllStandardOutput()).object().value("nftables").toArray();
    for (const QJsonValue &item : items) {
        if (item.toObject().contains(QStringLiteral("set")))
            return item.toObject().value("set").toObject().value("elem").toArray().size();
    }
    return 0;
}

// Accepts connections and keeps each one's bytes.
struct Listener {
    QTcpServer server;
    QList<QTcpSocket *> accepted;

    bool listen(quint16 port)
    {
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection())
                accepted << socket;
        });
        return server.listen(QHostAddress::LocalHost, port);
    }
};
} // namespace

class TestConnectionAttempt : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        removeRules();
    }

    void cleanup()
    {
        removeRules();
    }

    void lostSynIsSentAgainFromAFreshSocket_data()
    {
        QTest::addColumn<QString>("connector");
        QTest::newRow("bare attempt") << QStringLiteral("attempt");
        QTest::newRow("task sender") << QStringLiteral("task");
        QTest::newRow("result upload") << QStringLiteral("result");
    }

    void lostSynIsSentAgainFromAFreshSocket()
    {
        QFETCH(QString, connector);
        const quint16 port = connector == QLatin1String("result") ? FarmPorts::serverResult : FarmPorts::workerTask;
        Listener listener;
        QVERIFY(listener.listen(port));
        QVERIFY(dropSyns(port));

        QTcpSocket socket;
        ConnectionAttempt attempt(&socket);
        QTemporaryDir folder;
        QPointer<Task_Server> sender;
        QPointer<ResultUpload> upload;
        if (connector == QLatin1String("attempt")) {
            attempt.start(QStringLiteral("127.0.0.1"), port);
        } else if (connector == QLatin1String("task")) {
            sender = new Task_Server;
            sender->initTask(QStringLiteral("/scenes/scene.blend"), 1, 1, QStringLiteral("CYCLES"), true, false,
                             folder.filePath(QStringLiteral("none.blend")), QStringLiteral("1766140800000scene.blend"),
                             false);
            sender->sendTo(QStringLiteral("127.0.0.1"), port);
        } else {
            QImage image(4, 2, QImage::Format_RGB32);
            image.fill(Qt::red);
            upload = new ResultUpload(Result(QStringLiteral("job"), QStringLiteral("task"), 1, false, image),
                                      QHostAddress::LocalHost);
        }
        // The kernel alone would send every SYN from the first socket's port.
        QTRY_VERIFY_WITH_TIMEOUT(droppedSourcePorts() >= 2, waitMs);
        QVERIFY(passSyns());
        QTRY_VERIFY_WITH_TIMEOUT(!listener.accepted.isEmpty(), waitMs);
        QCOMPARE(listener.accepted.size(), 1);
        if (connector == QLatin1String("attempt")) {
            QTRY_COMPARE(socket.state(), QAbstractSocket::ConnectedState);
            QVERIFY(attempt.attempts() >= 2);
            QCOMPARE(listener.accepted.first()->peerPort(), socket.localPort());
        }
        delete sender;
        delete upload;
    }

    // A refusal is an answer: nothing is attempted after it.
    void refusalEndsTheAttempts()
    {
        QTcpSocket socket;
        ConnectionAttempt attempt(&socket);
        QSignalSpy errors(&socket, &QAbstractSocket::errorOccurred);
        attempt.start(QStringLiteral("127.0.0.1"), FarmPorts::workerTask);
        QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, waitMs);
        QCOMPARE(errors.first().first().value<QAbstractSocket::SocketError>(),
                 QAbstractSocket::ConnectionRefusedError);
        QTest::qWait(4 * ConnectionAttempt::firstRetryMs);
        QCOMPARE(attempt.attempts(), 1);
        QCOMPARE(socket.state(), QAbstractSocket::UnconnectedState);
    }
};

QTEST_MAIN(TestConnectionAttempt)
#include "tst_connectionattempt.moc"
