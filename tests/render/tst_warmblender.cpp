// The render engine's warm Blender, with the real Blender on scenes made for the test.
#include <QDir>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QtTest>

#include <csignal>

#include "enginerig.h"

namespace {
const int renderTimeoutMs = 120000;
// A stopped Blender must be gone within this.
const int stopBoundMs = 5000;

QString scenePath(const QString &name)
{
    return QDir::current().absoluteFilePath(QStringLiteral("scenes/") + name + QStringLiteral(".blend"));
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The first task brings the scene, the next ones find it held, as the server sends them.
void renderFrames(EngineRig &rig, const QByteArray &scene, const QList<int> &frames, bool stereo)
{
    for (int i = 0; i < frames.size(); ++i) {
        rig.setFileCached(i > 0);
        rig.open(EngineRig::makeTask(short(frames.at(i)), i == 0 ? scene : QByteArray(), stereo));
        QVERIFY(rig.waitForIdle(i + 1, renderTimeoutMs));
    }
}

QList<qint64> warmPids(const EngineRig &rig)
{
    static const QRegularExpression started(QStringLiteral("^Warm Blender started \\(pid (\\d+)\\)"));
    QList<qint64> pids;
    for (const QString &line : rig.console) {
        const QRegularExpressionMatch match = started.match(line);
        if (match.hasMatch())
            pids << match.captured(1).toLongLong();
    }
    return pids;
}

bool processGone(qint64 pid)
{
    return !QFile::exists(QStringLiteral("/proc/%1").arg(pid))
           || readFile(QStringLiteral("/proc/%1/stat").arg(pid)).contains(") Z ");
}

int linesStartingWith(const EngineRig &rig, const QString &start)
{
    int count = 0;
    for (const QString &line : rig.console)
        count += line.split(QLatin1Char('\n')).filter(QRegularExpression(QLatin1Char('^') + start)).size();
    return count;
}
} // namespace

class TestWarmBlender : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(QDir::current().mkpath(QStringLiteral("scenes")));
        const QString output = QStringLiteral("--output");
        QCOMPARE(EngineRig::makeScenes(
                     {
                         {output, scenePath(QStringLiteral("animated")), QStringLiteral("--animated")},
                         {output, scenePath(QStringLiteral("stereo")), QStringLiteral("--stereo")},
                         {output, scenePath(QStringLiteral("blue")), QStringLiteral("--colour"),
                          QStringLiteral("0,0,1")},
                         {output, scenePath(QStringLiteral("slow")), QStringLiteral("--heavy-frame"),
                          QStringLiteral("2"), QStringLiteral("--heavy-samples"), QStringLiteral("1000000"),
                          QStringLiteral("--width"), QStringLiteral("640"), QStringLiteral("--height"),
                          QStringLiteral("360")},
                     },
                     renderTimeoutMs),
                 QString());
    }

    void init()
    {
        QDir work = QDir::current();
        const QDir::Filters entries = QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot;
        for (const QString &name : work.entryList({QStringLiteral("awesome*")}, entries))
            QFileInfo(name).isDir() ? QDir(name).removeRecursively() : work.remove(name);
    }

    void framesEqualCold_data()
    {
        QTest::addColumn<QString>("scene");
        QTest::addColumn<QList<int>>("frames");
        QTest::addColumn<bool>("stereo");
        QTest::newRow("keyed colour, motion and seed") << QStringLiteral("animated") << QList<int>{1, 2, 7, 3} << false;
        QTest::newRow("stereo") << QStringLiteral("stereo") << QList<int>{4, 5} << true;
    }

    // One loaded Blender renders the same pictures, with the same console
    // lines and progress, as a Blender started for each frame.
    void framesEqualCold()
    {
        QFETCH(QString, scene);
        QFETCH(QList<int>, frames);
        QFETCH(bool, stereo);
        const QByteArray bytes = readFile(scenePath(scene));

        EngineRig cold;
        renderFrames(cold, bytes, frames, stereo);
        EngineRig warm(true);
        renderFrames(warm, bytes, frames, stereo);

        QCOMPARE(warmPids(cold).size(), 0);
        QCOMPARE(warmPids(warm).size(), 1);
        QCOMPARE(warm.results.size(), frames.size());
        QCOMPARE(cold.results.size(), frames.size());
        for (int i = 0; i < frames.size(); ++i) {
            const Result &expected = cold.results.at(i);
            const Result &got = warm.results.at(i);
            QVERIFY(got.failureReason.isEmpty());
            QCOMPARE(got.taskID, expected.taskID);
            if (stereo) {
                QVERIFY(!expected.leftImage.isNull());
                QVERIFY(got.leftImage == expected.leftImage);
                QVERIFY(got.rightImage == expected.rightImage);
            } else {
                QVERIFY(!expected.image.isNull());
                QVERIFY2(got.image == expected.image, qPrintable(QStringLiteral("frame %1").arg(frames.at(i))));
            }
        }
        QVERIFY(warm.results.first().image != warm.results.at(1).image || stereo);
        QCOMPARE(warm.thumbnails.size(), cold.thumbnails.size());
        for (const QString &start : {QStringLiteral("Saved:"), QStringLiteral(" Time:")})
            QCOMPARE(linesStartingWith(warm, start), linesStartingWith(cold, start));
        for (int frame : frames)
            QVERIFY(linesStartingWith(warm, QStringLiteral("Fra:%1 ").arg(frame)) > 0);
        QVERIFY(warm.statuses.count(100) >= frames.size());
        QVERIFY(!warm.consoleText().contains(QStringLiteral("@warm-")));
        QVERIFY(!warm.consoleText().contains(QStringLiteral("ERROR")));
    }

    // A frame Blender cannot save fails alone; the same process renders the next.
    void renderErrorMidSequence()
    {
        QVERIFY(QDir::current().mkdir(QStringLiteral("awesomeRender_000002.jpg")));
        EngineRig rig(true);
        renderFrames(rig, readFile(scenePath(QStringLiteral("animated"))), {1, 2, 3}, false);

        QCOMPARE(rig.results.size(), 3);
        QVERIFY(!rig.results.at(0).image.isNull());
        QVERIFY(rig.results.at(1).image.isNull());
        QVERIFY2(rig.results.at(1).failureReason.contains(QStringLiteral("cannot save")),
                 qPrintable(rig.results.at(1).failureReason));
        QVERIFY(!rig.results.at(2).image.isNull());
        QVERIFY(rig.results.at(2).failureReason.isEmpty());
        QCOMPARE(warmPids(rig).size(), 1);
    }

    void newSceneRestarts()
    {
        EngineRig rig(true);
        renderFrames(rig, readFile(scenePath(QStringLiteral("animated"))), {1}, false);
        rig.open(EngineRig::makeTask(1, readFile(scenePath(QStringLiteral("blue")))));
        QVERIFY(rig.waitForIdle(2, renderTimeoutMs));

        const QList<qint64> pids = warmPids(rig);
        QCOMPARE(pids.size(), 2);
        QVERIFY(processGone(pids.first()));
        QVERIFY(rig.console.contains(
            QStringLiteral("Warm Blender restarts: the scene, the Blender or an option changed")));
        QCOMPARE(rig.results.size(), 2);
        const QImage blue = rig.results.at(1).image;
        QVERIFY(blue != rig.results.at(0).image);
        QCOMPARE(QColor(blue.pixel(0, 0)).blue() > 200 && QColor(blue.pixel(0, 0)).red() < 40, true);
    }

    void stopDuringRender_data()
    {
        QTest::addColumn<bool>("serverOrder");
        QTest::newRow("the server's order") << true;
        QTest::newRow("the worker stopped") << false;
    }

    // A stop ends the loaded Blender mid-frame; the engine is free at once.
    void stopDuringRender()
    {
        QFETCH(bool, serverOrder);
        EngineRig rig(true);
        renderFrames(rig, readFile(scenePath(QStringLiteral("slow"))), {1}, false);
        rig.setFileCached(true);
        rig.open(EngineRig::makeTask(2, QByteArray()));
        QTRY_VERIFY_WITH_TIMEOUT(rig.consoleText().contains(QStringLiteral("Fra:2")), renderTimeoutMs);
        const qint64 pid = warmPids(rig).value(0);
        QVERIFY(pid > 0);

        rig.onEngineThread([&rig, serverOrder]() {
            serverOrder ? rig.engine->stopBlenderOrdered() : rig.engine->abandonTask();
        });
        QTRY_VERIFY_WITH_TIMEOUT(rig.tasksEnded == 2 && processGone(pid), stopBoundMs);
        QCOMPARE(rig.statuses.last(), 200);
        // The server's order answers the frame as failed; a stopped worker leaves it to be sent again.
        QCOMPARE(rig.results.size(), serverOrder ? 2 : 1);
        if (serverOrder)
            QVERIFY(rig.results.last().image.isNull() && !rig.results.last().failureReason.isEmpty());
    }

    void idleLimitEndsProcess()
    {
        EngineRig rig(true);
        rig.onEngineThread([&rig]() { rig.engine->setWarmIdleLimitMs(200); });
        renderFrames(rig, readFile(scenePath(QStringLiteral("animated"))), {1}, false);
        const qint64 pid = warmPids(rig).value(0);
        QVERIFY(pid > 0);
        QTRY_VERIFY_WITH_TIMEOUT(processGone(pid), renderTimeoutMs);
        QTRY_VERIFY(rig.consoleText().contains(QStringLiteral("Warm Blender ended: idle for 0.2 s")));

        rig.setFileCached(true);
        rig.open(EngineRig::makeTask(2, QByteArray()));
        QVERIFY(rig.waitForIdle(2, renderTimeoutMs));
        QCOMPARE(warmPids(rig).size(), 2);
        QVERIFY(!rig.results.last().image.isNull());
    }

    // A loaded Blender killed from outside while idle is replaced at the next frame.
    void killedWhileIdle()
    {
        EngineRig rig(true);
        renderFrames(rig, readFile(scenePath(QStringLiteral("animated"))), {1}, false);
        const qint64 pid = warmPids(rig).value(0);
        QVERIFY(pid > 0);
        QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
        QTRY_VERIFY_WITH_TIMEOUT(rig.consoleText().contains(QStringLiteral("Warm Blender ended: Blender was stopped")),
                                 renderTimeoutMs);

        rig.setFileCached(true);
        rig.open(EngineRig::makeTask(2, QByteArray()));
        QVERIFY(rig.waitForIdle(2, renderTimeoutMs));
        QCOMPARE(rig.results.size(), 2);
        QVERIFY(!rig.results.last().image.isNull());
        QCOMPARE(warmPids(rig).size(), 2);
    }
};

QTEST_MAIN(TestWarmBlender)
#include "tst_warmblender.moc"
