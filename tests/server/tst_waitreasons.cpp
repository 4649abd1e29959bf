// A job that cannot run says why, once when the reason starts and once when
// it ends, on the console and in the status page's JSON: no worker answers,
// none of the job's kind does, or every listed worker is barred from it. A
// job that merely waits its turn says nothing. The test gives a server
// engine the workers' answers, the hub's ticks and the results; a sink at
// the workers' task port takes the tasks in their place.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "output/outputtree.h"
#include "server/serverengine.h"
#include "support/consolelines.h"
#include "support/enginefixture.h"
#include "support/tasksink.h"

using namespace EngineFixture;

namespace {
const QString w1 = QStringLiteral("127.0.0.31");
const QString w2 = QStringLiteral("127.0.0.32");
const QString noWorker = QStringLiteral("no worker answers the server's calls");
const QString noGpuWorker = QStringLiteral("no GPU worker: every worker that answers renders with the CPU");
const QString noCpuWorker = QStringLiteral("no CPU worker: every worker that answers renders with the GPU");
const QString allBarred = QStringLiteral("every listed worker is barred from the job");

QString cannotRun(const QString &jobID, const QString &reason)
{
    return QStringLiteral("Job %1 cannot run: %2").arg(jobID, reason);
}

QString canRunAgain(const QString &jobID)
{
    return QStringLiteral("Job %1 can run again").arg(jobID);
}

// The job's "waitReason" in the engine's latest JSON for the page.
QJsonValue publishedReason(const QSignalSpy &published, const QString &jobID)
{
    if (published.isEmpty())
        return QJsonValue(QJsonValue::Undefined);
    const QJsonObject farm = QJsonDocument::fromJson(published.last().at(0).toByteArray()).object();
    for (const QJsonValue &job : farm.value(QStringLiteral("jobs")).toArray()) {
        if (job.toObject().value(QStringLiteral("id")).toString() == jobID)
            return job.toObject().value(QStringLiteral("waitReason"));
    }
    return QJsonValue(QJsonValue::Undefined);
}
// The body of the running server's /status.json, fetched over HTTP; empty
// when none came.
QByteArray fetchStatusJson()
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, FarmPorts::statusPage);
    if (!socket.waitForConnected(settleMs))
        return QByteArray();
    socket.write("GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray response;
    const bool closed = QTest::qWaitFor(
        [&] {
            response += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        },
        settleMs);
    response += socket.readAll();
    const int body = response.indexOf("\r\n\r\n");
    return !closed || body < 0 ? QByteArray() : response.mid(body + 4);
}
} // namespace

class TestWaitReasons : public QObject
{
    Q_OBJECT

    OutputTree tree;
    QTemporaryDir scenes;
    QTemporaryDir files;
    std::unique_ptr<TaskSink> sink;

    QString scene(const QString &tag) { return tree.writeScene(scenes.path(), QStringLiteral("waits"), tag); }

private slots:
    void initTestCase()
    {
        QVERIFY(scenes.isValid());
        QVERIFY(files.isValid());
        tree.rememberHtdocs();
    }
    void init()
    {
        QFile::remove(files.filePath(QStringLiteral("out.txt")));
        QFile::remove(files.filePath(QStringLiteral("jobs.journal")));
        sink = std::make_unique<TaskSink>();
        QVERIFY(sink->listen({w1, w2}, ServerSettings().workerTaskPort));
    }
    void cleanup()
    {
        sink.reset();
        tree.removeScenes();
    }

    // present: the kinds of the workers that answer before the job comes;
    // a worker of the job's kind that answers afterwards lets it run.
    void missingWorkersAreNamedOnce_data()
    {
        QTest::addColumn<bool>("cpuJob");
        QTest::addColumn<QList<bool>>("presentGpu");
        QTest::addColumn<QString>("reason");
        QTest::newRow("CPU job, no worker") << true << QList<bool>() << noWorker;
        QTest::newRow("GPU job, no worker") << false << QList<bool>() << noWorker;
        QTest::newRow("GPU job, CPU workers only") << false << QList<bool>{false} << noGpuWorker;
        QTest::newRow("CPU job, GPU workers only") << true << QList<bool>{true} << noCpuWorker;
        QTest::newRow("CPU job, a CPU worker listed") << true << QList<bool>{false} << QString();
        QTest::newRow("GPU job, CPU and GPU workers") << false << QList<bool>{false, true} << QString();
    }

    void missingWorkersAreNamedOnce()
    {
        QFETCH(bool, cpuJob);
        QFETCH(QList<bool>, presentGpu);
        QFETCH(QString, reason);
        ServerEngine engine(quietSettings(files.path()));
        ConsoleLines console(engine);
        QSignalSpy published(&engine, &ServerEngine::setFarmStatus);
        const QStringList addresses{w1, w2};
        for (int i = 0; i < presentGpu.size(); ++i)
            engine.takeFreeAnswer(addresses.at(i), presentGpu.at(i));
        const QString jobID = submit(engine, job(scene(QTest::currentDataTag()), 1, 2, cpuJob));
        QVERIFY(!jobID.isEmpty());
        engine.tick();
        engine.tick();
        QCOMPARE(engine.waitReason(jobID), reason);
        if (reason.isEmpty()) {
            QVERIFY(engine.tasksOut() > 0);
            QVERIFY2(!console.text().contains(QStringLiteral(" cannot run: ")), qPrintable(console.text()));
            return;
        }
        QCOMPARE(console.count(cannotRun(jobID, reason)), 1);
        QTRY_COMPARE(publishedReason(published, jobID), QJsonValue(reason));

        const QString joiner = presentGpu.isEmpty() ? w1 : w2;
        QVERIFY(!sendNext(engine, joiner, !cpuJob).isEmpty());
        engine.tick();
        QCOMPARE(engine.waitReason(jobID), QString());
        QCOMPARE(console.count(canRunAgain(jobID)), 1);
        QCOMPARE(console.count(cannotRun(jobID, reason)), 1);
        QTRY_COMPARE(publishedReason(published, jobID), QJsonValue(QJsonValue::Null));
    }

    // The running server's page reads the reason from /status.json while it
    // lasts.
    void reasonServedInStatusJson()
    {
        ServerSettings settings = quietSettings(files.path());
        settings.statusPage = true;
        ServerEngine engine(settings);
        engine.start();
        QVERIFY2(engine.statusPageFailure().isEmpty(), qPrintable(engine.statusPageFailure()));
        const QString jobID = submit(engine, job(scene(QStringLiteral("served")), 1, 1, false));
        QVERIFY(!jobID.isEmpty());
        engine.tick();
        const auto reasonServed = [&](const QJsonValue &expected) {
            return QTest::qWaitFor(
                [&] {
                    const QJsonArray jobs =
                        QJsonDocument::fromJson(fetchStatusJson()).object().value(QStringLiteral("jobs")).toArray();
                    return jobs.size() == 1 && jobs.at(0).toObject().value(QStringLiteral("waitReason")) == expected;
                },
                settleMs);
        };
        QVERIFY(reasonServed(QJsonValue(noWorker)));
        engine.takeFreeAnswer(w1, false);
        engine.tick();
        QVERIFY(reasonServed(QJsonValue(noGpuWorker)));
        QVERIFY(engine.cancel(jobID));
        QVERIFY(reasonServed(QJsonValue(QJsonValue::Null)));
        engine.stop();
    }

    // The job's only listed worker is barred from it while the other worker
    // renders another job: the job waits for that one, and says so until it
    // gets it. Cancelled meanwhile, it ends without a word of running again.
    void everyListedWorkerBarred_data()
    {
        QTest::addColumn<bool>("cancelWhileBarred");
        QTest::newRow("the other worker comes free") << false;
        QTest::newRow("cancelled while it waits") << true;
    }

    void everyListedWorkerBarred()
    {
        QFETCH(bool, cancelWhileBarred);
        ServerEngine engine(quietSettings(files.path()));
        ConsoleLines console(engine);
        engine.takeFreeAnswer(w2, false);
        const QString other = submit(engine, job(scene(QStringLiteral("other")), 1, 1));
        QVERIFY(!other.isEmpty());
        const QString otherTask = taskTo(engine, w2);
        QVERIFY(!otherTask.isEmpty());

        engine.takeFreeAnswer(w1, false);
        const QString jobID = submit(engine, job(scene(QStringLiteral("barred")), 1, 4));
        QVERIFY(!jobID.isEmpty());
        QString taskID = taskTo(engine, w1);
        for (int failure = 1; failure <= WorkerRoster::failuresInARowLimit; ++failure) {
            QVERIFY2(!taskID.isEmpty(), qPrintable(console.text()));
            QVERIFY(deliver(engine, taskID, w1, false));
            if (failure < WorkerRoster::failuresInARowLimit)
                taskID = sendNext(engine, w1);
        }
        QVERIFY(engine.workers().isBarred(w1, jobID));
        QVERIFY(!console.text().contains(QStringLiteral(" cannot run: ")));

        engine.takeFreeAnswer(w1, false);
        engine.tick();
        engine.tick();
        QCOMPARE(engine.waitReason(jobID), allBarred);
        QCOMPARE(console.count(cannotRun(jobID, allBarred)), 1);
        QCOMPARE(engine.waitReason(other), QString());

        if (cancelWhileBarred) {
            QVERIFY(engine.cancel(jobID));
            engine.tick();
            QCOMPARE(engine.waitReason(jobID), QString());
            QCOMPARE(console.count(canRunAgain(jobID)), 0);
            return;
        }
        QVERIFY(deliver(engine, otherTask, w2));
        QVERIFY(!sendNext(engine, w2).isEmpty());
        engine.tick();
        QCOMPARE(engine.waitReason(jobID), QString());
        QCOMPARE(console.count(canRunAgain(jobID)), 1);
        QCOMPARE(console.count(cannotRun(jobID, allBarred)), 1);
    }
};

QTEST_GUILESS_MAIN(TestWaitReasons)
#include "tst_waitreasons.moc"
