// A job's scene as it was at "Render" lives in a file of the server's own,
// in the "scenes" folder beside the journal, named after the job: its tasks
// carry that file's bytes whatever happens to the user's file, and the copy
// goes once the job can use it no more. A job left unfinished by a closed
// or crashed server keeps its copy and resumes from it.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "output/outputtree.h"
#include "server/serverengine.h"
#include "support/consolelines.h"
#include "support/enginefixture.h"
#include "support/tasksink.h"
#include "support/testfiles.h"

using namespace EngineFixture;

namespace {
const QString worker = QStringLiteral("127.0.0.31");

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

QByteArray sceneBytes()
{
    QByteArray bytes(300000, '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((quint32(i) * 7919u) >> 3);
    return bytes;
}
} // namespace

class TestJobScenes : public QObject
{
    Q_OBJECT

    OutputTree tree;
    QTemporaryDir scenes;
    QTemporaryDir files;
    std::unique_ptr<TaskSink> sink;
    int taken = 0;

    ServerSettings settings() const { return quietSettings(files.path()); }
    QString copyOf(const QString &jobID) const { return files.filePath(QStringLiteral("scenes/")) + jobID; }

    // The scene bytes of the worker's next task, once it has come whole; a
    // worker that holds the job's scene gets none.
    QByteArray nextSentScene()
    {
        const int next = taken++;
        if (!QTest::qWaitFor([&] { return sink->count() > next; }, settleMs))
            return QByteArray();
        return sink->deliveries().at(next).task.blendFile;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(scenes.isValid());
        QVERIFY(files.isValid());
        tree.rememberHtdocs();
    }
    void init()
    {
        QFile::remove(settings().journalPath);
        QDir(files.filePath(QStringLiteral("scenes"))).removeRecursively();
        sink = std::make_unique<TaskSink>();
        taken = 0;
        QVERIFY(sink->listen({worker}, ServerSettings().workerTaskPort));
    }
    void cleanup()
    {
        sink.reset();
        tree.removeScenes();
    }
    void cleanupTestCase() { tree.restoreHtdocs(); }

    void copyLastsAsLongAsTheJobNeedsIt_data()
    {
        QTest::addColumn<QString>("end");
        QTest::addColumn<bool>("keptWhileRunning");
        QTest::addColumn<bool>("keptAfterRestart");
        QTest::newRow("every frame stored") << "stored" << false << false;
        QTest::newRow("cancelled") << "cancelled" << false << false;
        // Its failed frames may still be retried, until the server stops.
        QTest::newRow("a frame failed") << "failed" << true << false;
        QTest::newRow("server closed mid-job") << "closed" << true << true;
    }

    void copyLastsAsLongAsTheJobNeedsIt()
    {
        QFETCH(QString, end);
        QFETCH(bool, keptWhileRunning);
        QFETCH(bool, keptAfterRestart);
        const QString scene = scenes.filePath(tree.scene(QStringLiteral("copy"), end));
        const QByteArray rendered = sceneBytes();
        writeFile(scene, rendered);

        QString jobID;
        {
            ServerEngine engine(settings());
            engine.start();
            jobID = submit(engine, job(scene, 1, 2));
            QVERIFY(!jobID.isEmpty());
            QVERIFY(TestFiles::bytes(copyOf(jobID)) == rendered);
            writeFile(scene, "saved again after Render");

            const QString first = sendNext(engine, worker);
            QVERIFY(!first.isEmpty());
            QVERIFY(nextSentScene() == rendered);
            if (end == QLatin1String("stored")) {
                QVERIFY(deliver(engine, first, worker));
                QVERIFY(deliver(engine, sendNext(engine, worker), worker));
            } else if (end == QLatin1String("cancelled")) {
                QVERIFY(engine.cancel(jobID));
            } else if (end == QLatin1String("failed")) {
                QVERIFY(deliver(engine, first, worker));
                for (int attempt = 0; attempt < JobModel::failedAttemptsLimit; ++attempt)
                    QVERIFY(deliver(engine, sendNext(engine, worker), worker, false));
                QVERIFY(engine.jobs().job(jobID)->ended());
            }
            QCOMPARE(engine.jobs().job(jobID)->ended(), end != QLatin1String("closed"));
            QCOMPARE(QFile::exists(copyOf(jobID)), keptWhileRunning);
        }
        QCOMPARE(QFile::exists(copyOf(jobID)), keptAfterRestart);

        ServerEngine next(settings());
        ConsoleLines lines(next);
        next.start();
        QCOMPARE(QFile::exists(copyOf(jobID)), keptAfterRestart);
        QCOMPARE(next.resumableJobs().size(), keptAfterRestart ? 1 : 0);
        if (!keptAfterRestart)
            return;

        // The user's file has changed since, its copy has not.
        next.resume();
        QTRY_VERIFY2(lines.all().contains(QStringLiteral("Job %1 resumed: 2 of 2 frames to render").arg(jobID)),
                     qPrintable(lines.text()));
        for (int frame = 1; frame <= 2; ++frame) {
            const QString taskID = sendNext(next, worker);
            QVERIFY(!taskID.isEmpty());
            const QByteArray sent = nextSentScene();
            QVERIFY(sent == rendered || (frame > 1 && sent.isEmpty()));
            QVERIFY(deliver(next, taskID, worker));
        }
        QVERIFY(next.jobs().job(jobID)->ended());
        QVERIFY(!QFile::exists(copyOf(jobID)));
    }

    // Many jobs of one scene: each has a copy of its own while it runs, and
    // none is left once they have ended.
    void jobsOfOneSceneEachHaveTheirCopy()
    {
        const QString scene = scenes.filePath(tree.scene(QStringLiteral("copy"), QStringLiteral("many")));
        const QByteArray rendered = sceneBytes();
        writeFile(scene, rendered);
        ServerEngine engine(settings());
        engine.start();
        QStringList jobIDs;
        for (int i = 0; i < 5; ++i) {
            // A job is named by the millisecond of its submission.
            const qint64 lastMs = QDateTime::currentMSecsSinceEpoch();
            QTRY_VERIFY(QDateTime::currentMSecsSinceEpoch() > lastMs);
            const QString jobID = submit(engine, job(scene, 1, 1));
            QVERIFY(!jobID.isEmpty());
            jobIDs << jobID;
        }
        for (const QString &jobID : jobIDs)
            QVERIFY(TestFiles::bytes(copyOf(jobID)) == rendered);
        for (int i = 0; i < jobIDs.size(); ++i)
            QVERIFY(deliver(engine, sendNext(engine, worker), worker));
        for (const QString &jobID : jobIDs)
            QVERIFY(engine.jobs().job(jobID)->ended());
        QCOMPARE(QDir(files.filePath(QStringLiteral("scenes"))).entryList(QDir::Files), QStringList());
    }
};

QTEST_MAIN(TestJobScenes)
#include "tst_jobscenes.moc"
