// The render engine's warm Blender, with the real Blender on scenes made for the test.
#include <QDir>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

#include "enginerig.h"

namespace {
// Upper bound for one awaited step, also passed to the scene makers. The waits poll and go on as
// soon as their condition holds, so a large value costs time just when something fails.
const int renderTimeoutMs = 120000;
// A stopped Blender must be gone within this.
const int stopBoundMs = 5000;

// The path is absolute, under the test's working directory. initTestCase makes the folder and the
// scenes, so nothing can be read here before it has run.
QString scenePath(const QString &name)
{
    return QDir::current().absoluteFilePath(QStringLiteral("scenes/") + name + QStringLiteral(".blend"));
}

// A file that cannot be opened gives an empty array, just like an empty file. processGone leans on
// this: a process that vanishes between its two checks reads as empty, counts as still there, and
// is found gone at the next poll.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The first task brings the scene, the next ones find it held, as the server sends them.
void renderFrames(EngineRig &rig, const QByteArray &scene, const QList<int> &frames, bool stereo)
{
    for (int i = 0; i < frames.size(); ++i) {
        // The flag must be set before the task is opened, and it has to agree with the task: false
        // goes with the scene's bytes, true with an empty array.
        rig.setFileCached(i > 0);
        rig.open(EngineRig::makeTask(short(frames.at(i)), i == 0 ? scene : QByteArray(), stereo));
        // The count is that of all tasks opened on the rig so far, so this helper needs a fresh
        // rig; a test that opens another task afterwards waits for the next number. A failed check
        // leaves this helper but not the test that called it.
        QVERIFY(rig.waitForIdle(i + 1, renderTimeoutMs));
    }
}

// The pids come in the order of the console lines, one for each start reported, so the size counts
// the starts and first() is the oldest. A spare that was given a scene appears here too, under the
// pid it had as a spare; an unused one does not.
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

// A killed child stays in /proc as a zombie until its parent has collected it, so a missing
// directory is not the sole sign of an end. The stat line reads like "4711 (blender) Z 4700 ...":
// the state follows the closing bracket of the name, which is why the bracket is part of the
// search.
bool processGone(qint64 pid)
{
    return !QFile::exists(QStringLiteral("/proc/%1").arg(pid))
           || readFile(QStringLiteral("/proc/%1/stat").arg(pid)).contains(") Z ");
}

// The engine is asked on its own thread. The lambda writes to a local variable by reference, so
// onEngineThread has to have finished it before it returns. 0 means that there is no spare.
qint64 sparePid(EngineRig &rig)
{
    qint64 pid = 0;
    rig.onEngineThread([&rig, &pid]() { pid = rig.engine->spareProcessId(); });
    return pid;
}

// The engine's spare, as the worker has it started when its engine starts.
qint64 startedSpare(EngineRig &rig)
{
    // The spare need not have a pid yet when this call returns, so the pid is polled. After the
    // time limit the answer is 0, and for that reason callers check for a pid above 0 before they
    // use it.
    rig.onEngineThread([&rig]() { rig.engine->prepareSpare(); });
    qint64 pid = 0;
    if (!QTest::qWaitFor([&rig, &pid]() { return (pid = sparePid(rig)) > 0; }, renderTimeoutMs))
        return 0;
    return pid;
}

// The script put into the "scripted" scene gets this path, and init removes the file, so its
// presence after a render shows that the script ran during that very test.
QString markerPath()
{
    return QDir::current().absoluteFilePath(QStringLiteral("scene-script-ran"));
}

int linesStartingWith(const EngineRig &rig, const QString &start)
{
    // One console entry may hold several lines, so entries are split first: "Fra:1 a\nFra:1 b"
    // counts as two. The start is used as a regular expression, so characters special to one would
    // need escaping.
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
        // The scenes are made once and shared by all tests; the tests read them and leave them as
        // they are. If a check fails here, Qt Test runs none of the test functions.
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

        // The blue scene is the input of this step, so it has to follow makeScenes. It yields a
        // copy under another name, and "blue" stays free of the script.
        QCOMPARE(EngineRig::addStartupScript(scenePath(QStringLiteral("blue")), markerPath(),
                                             scenePath(QStringLiteral("scripted")), renderTimeoutMs),
                 QString());
    }

    // Runs before each data row too, so no row can find pictures or a marker left by an earlier
    // one and pass on them.
    void init()
    {
        QDir work = QDir::current();
        // Directories are included because renderErrorMidSequence puts one where a picture should
        // go. QDir::remove deletes files alone, so a directory needs removeRecursively; if it
        // stayed, the mkdir there would fail.
        const QDir::Filters entries = QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot;
        for (const QString &name : work.entryList({QStringLiteral("awesome*")}, entries))
            QFileInfo(name).isDir() ? QDir(name).removeRecursively() : work.remove(name);
        QFile::remove(markerPath());
    }

    void framesEqualCold_data()
    {
        QTest::addColumn<QString>("scene");
        QTest::addColumn<QList<int>>("frames");
        QTest::addColumn<bool>("stereo");
        QTest::addColumn<bool>("throughSpare");
        // Frame 3 after frame 7 goes back in time, so anything a loaded Blender kept from the
        // later frame would show as a difference from the cold picture.
        const QList<int> animatedFrames{1, 2, 7, 3};
        QTest::newRow("keyed colour, motion and seed") << QStringLiteral("animated") << animatedFrames << false << false;
        QTest::newRow("stereo") << QStringLiteral("stereo") << QList<int>{4, 5} << true << false;
        QTest::newRow("keyed colour, motion and seed, through a spare")
            << QStringLiteral("animated") << animatedFrames << false << true;
        QTest::newRow("stereo, through a spare") << QStringLiteral("stereo") << QList<int>{4, 5} << true << true;
    }

    // One loaded Blender renders the same pictures, with the same console
    // lines and progress, as a Blender started for each frame; so does a
    // spare, started and warmed up before it was told the scene.
    void framesEqualCold()
    {
        QFETCH(QString, scene);
        QFETCH(QList<int>, frames);
        QFETCH(bool, stereo);
        QFETCH(bool, throughSpare);
        const QByteArray bytes = readFile(scenePath(scene));

        // The cold engine gives the reference. It gets the same tasks in the same order as the
        // warm one, so results, thumbnails and console lines can be compared index by index.
        EngineRig cold;
        renderFrames(cold, bytes, frames, stereo);
        EngineRig warm(true);
        // 0 stands for "no spare wanted" here, so the next check has force just in the rows that
        // go through a spare.
        const qint64 spare = throughSpare ? startedSpare(warm) : 0;
        QVERIFY(!throughSpare || spare > 0);
        renderFrames(warm, bytes, frames, stereo);

        // The cold run must report no warm start at all, or the test would compare warm with warm.
        // The warm run must report exactly one, however many frames the row has.
        QCOMPARE(warmPids(cold).size(), 0);
        QCOMPARE(warmPids(warm).size(), 1);
        if (throughSpare) {
            // The first frame started no Blender: the spare rendered it, and another took its place.
            QCOMPARE(warmPids(warm).first(), spare);
            QVERIFY(warm.consoleText().contains(QStringLiteral(" -- spare (started ahead), then opened \"")));
            // The replacement is started in the background and may come after the last frame,
            // hence the polling. The pid must also differ, since the used spare's number would
            // otherwise satisfy the check.
            QTRY_VERIFY_WITH_TIMEOUT(sparePid(warm) > 0 && sparePid(warm) != spare, renderTimeoutMs);
        }
        QCOMPARE(warm.results.size(), frames.size());
        QCOMPARE(cold.results.size(), frames.size());
        for (int i = 0; i < frames.size(); ++i) {
            const Result &expected = cold.results.at(i);
            const Result &got = warm.results.at(i);
            QVERIFY(got.failureReason.isEmpty());
            QCOMPARE(got.taskID, expected.taskID);
            if (stereo) {
                // Two null images compare as equal, so the reference is first shown to hold a
                // picture.
                QVERIFY(!expected.leftImage.isNull());
                QVERIFY(got.leftImage == expected.leftImage);
                QVERIFY(got.rightImage == expected.rightImage);
            } else {
                QVERIFY(!expected.image.isNull());
                QVERIFY2(got.image == expected.image, qPrintable(QStringLiteral("frame %1").arg(frames.at(i))));
            }
        }
        // Guards against an engine that keeps giving the first picture: frames 1 and 2 of the
        // animated scene have to differ. Stereo rows are let through, as their pictures are in
        // leftImage and rightImage.
        QVERIFY(warm.results.first().image != warm.results.at(1).image || stereo);
        QCOMPARE(warm.thumbnails.size(), cold.thumbnails.size());
        for (const QString &start : {QStringLiteral("Saved:"), QStringLiteral(" Time:")})
            QCOMPARE(linesStartingWith(warm, start), linesStartingWith(cold, start));
        // The blank after the number is needed: without it, "Fra:1" would also match the lines of
        // frame 12.
        for (int frame : frames)
            QVERIFY(linesStartingWith(warm, QStringLiteral("Fra:%1 ").arg(frame)) > 0);
        QVERIFY(warm.statuses.count(100) >= frames.size());
        QVERIFY(!warm.consoleText().contains(QStringLiteral("@warm-")));
        QVERIFY(!warm.consoleText().contains(QStringLiteral("ERROR")));
    }

    // A frame Blender cannot save fails alone; the same process renders the next.
    void renderErrorMidSequence()
    {
        // A directory under the name of frame 2's picture makes saving fail while the rendering
        // itself works. This holds as long as the engine writes into the working directory under
        // this name.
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
        // One reported start for three frames shows that the failed save did not cost the loaded
        // process.
        QCOMPARE(warmPids(rig).size(), 1);
    }

    void newSceneRestarts()
    {
        EngineRig rig(true);
        renderFrames(rig, readFile(scenePath(QStringLiteral("animated"))), {1}, false);
        // One frame was rendered before, so the rig still says that the scene is not held, and the
        // task brings its own bytes. A different scene cannot be rendered by the process that has
        // the first one loaded.
        rig.open(EngineRig::makeTask(1, readFile(scenePath(QStringLiteral("blue")))));
        QVERIFY(rig.waitForIdle(2, renderTimeoutMs));

        const QList<qint64> pids = warmPids(rig);
        QCOMPARE(pids.size(), 2);
        // There is no polling here: the old process has to be gone by the time the second task is
        // done.
        QVERIFY(processGone(pids.first()));
        QVERIFY(rig.console.contains(
            QStringLiteral("Warm Blender restarts: the scene, the Blender or an option changed")));
        QCOMPARE(rig.results.size(), 2);
        const QImage blue = rig.results.at(1).image;
        QVERIFY(blue != rig.results.at(0).image);
        // The limits leave room for small colour shifts: a pixel of (20, 20, 230) passes, one of
        // (100, 100, 255) fails because its red is not below 40.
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
        // The scene is heavy at frame 2 alone, so frame 1 loads Blender quickly. Frame 2 then has
        // a million samples to go through and is still rendering when the stop arrives.
        renderFrames(rig, readFile(scenePath(QStringLiteral("slow"))), {1}, false);
        rig.setFileCached(true);
        rig.open(EngineRig::makeTask(2, QByteArray()));
        // The stop is held back until Blender reports frame 2; sent earlier, it could hit a task
        // whose rendering had not begun.
        QTRY_VERIFY_WITH_TIMEOUT(rig.consoleText().contains(QStringLiteral("Fra:2")), renderTimeoutMs);
        const qint64 pid = warmPids(rig).value(0);
        QVERIFY(pid > 0);

        rig.onEngineThread([&rig, serverOrder]() {
            serverOrder ? rig.engine->stopBlenderOrdered() : rig.engine->abandonTask();
        });
        // Both must come true within the short limit: the engine reports the task as ended, and
        // the process has left the system.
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
        // Set before the first Blender starts. The 200 ms come back in the console line as 0.2 s,
        // so both have to be changed together.
        rig.onEngineThread([&rig]() { rig.engine->setWarmIdleLimitMs(200); });
        renderFrames(rig, readFile(scenePath(QStringLiteral("animated"))), {1}, false);
        const qint64 pid = warmPids(rig).value(0);
        QVERIFY(pid > 0);
        QTRY_VERIFY_WITH_TIMEOUT(processGone(pid), renderTimeoutMs);
        QTRY_VERIFY(rig.consoleText().contains(QStringLiteral("Warm Blender ended: idle for 0.2 s")));

        rig.setFileCached(true);
        // The task carries no scene, yet it must render: the new process has to be loaded with the
        // scene the worker still holds from the first task.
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
        // The engine must have noticed the end before the next task is opened. Otherwise the task
        // could meet a process that is dead but still taken for loaded, which is another case than
        // the one tested.
        QTRY_VERIFY_WITH_TIMEOUT(rig.consoleText().contains(QStringLiteral("Warm Blender ended: Blender was stopped")),
                                 renderTimeoutMs);

        rig.setFileCached(true);
        rig.open(EngineRig::makeTask(2, QByteArray()));
        QVERIFY(rig.waitForIdle(2, renderTimeoutMs));
        QCOMPARE(rig.results.size(), 2);
        QVERIFY(!rig.results.last().image.isNull());
        QCOMPARE(warmPids(rig).size(), 2);
    }

    // A spare ended from outside is not news; the next frame starts a loaded
    // Blender with the scene as without a spare, and a new spare after it.
    void endedSpareReplaced()
    {
        EngineRig rig(true);
        const qint64 spare = startedSpare(rig);
        QVERIFY(spare > 0);
        QCOMPARE(::kill(pid_t(spare), SIGKILL), 0);
        QTRY_VERIFY_WITH_TIMEOUT(sparePid(rig) == 0 && processGone(spare), renderTimeoutMs);
        QVERIFY(rig.console.isEmpty());

        // No call came in between, which would have started a new spare.
        rig.open(EngineRig::makeTask(1, readFile(scenePath(QStringLiteral("animated")))));
        QVERIFY(rig.waitForIdle(1, renderTimeoutMs));
        QCOMPARE(rig.results.size(), 1);
        QVERIFY(!rig.results.first().image.isNull());
        // The end of the spare is kept until a frame would have used it, and is told then. The
        // console was still empty before the task was opened.
        QVERIFY(rig.console.contains(QStringLiteral("Spare Blender not used: it ended (Blender was stopped)")));
        const QList<qint64> pids = warmPids(rig);
        QCOMPARE(pids.size(), 1);
        QVERIFY(pids.first() != spare);
        QVERIFY(!rig.consoleText().contains(QStringLiteral("(started ahead)")));
        QTRY_VERIFY_WITH_TIMEOUT(sparePid(rig) > 0, renderTimeoutMs);
    }

    void spareOfOtherOptionsNotUsed_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("inCommand");
        // The second column is the piece of the start command that proves the new option. The last
        // row looks for a slash before the name, which the full path of the link supplies.
        QTest::newRow("scripts allowed") << QStringLiteral("scripts") << QStringLiteral(" -b --enable-autoexec ");
        QTest::newRow("GPU worker") << QStringLiteral("gpu") << QStringLiteral(" -b --disable-autoexec ");
        QTest::newRow("another Blender") << QStringLiteral("blender") << QStringLiteral("/blender -b ");
    }

    // An option changed as the task arrives: the spare started before is
    // ended and the frame's Blender starts with the scene.
    void spareOfOtherOptionsNotUsed()
    {
        QFETCH(QString, option);
        QFETCH(QString, inCommand);
        // Declared before the rig, so it is destroyed after it and the link exists for as long as
        // the engine may start Blender through it.
        QTemporaryDir otherBlender;
        const QString link = otherBlender.filePath(QStringLiteral("blender"));
        QVERIFY(QFile::link(QStandardPaths::findExecutable(QStringLiteral("blender")), link));

        EngineRig rig(true);
        const qint64 spare = startedSpare(rig);
        QVERIFY(spare > 0);
        Task_Client task = EngineRig::makeTask(1, readFile(scenePath(QStringLiteral("animated"))));
        // The option and the task go in one call on the engine's thread, so no other event there
        // can come between them and have a matching spare started first.
        rig.onEngineThread([&rig, &task, &option, &link]() {
            if (option == QLatin1String("scripts"))
                rig.engine->setScriptsAllowed(true);
            else if (option == QLatin1String("gpu"))
                rig.engine->setGpuWorker(true);
            else
                rig.engine->setBlenderPath(link);
            rig.engine->open(task);
        });
        QVERIFY(rig.waitForIdle(1, renderTimeoutMs));

        QVERIFY(processGone(spare));
        QVERIFY(rig.console.contains(
            QStringLiteral("Spare Blender not used: it was started for another Blender or option")));
        const QList<qint64> pids = warmPids(rig);
        QCOMPARE(pids.size(), 1);
        QVERIFY(pids.first() != spare);
        const QStringList started = rig.console.filter(QStringLiteral("Warm Blender started"));
        QCOMPARE(started.size(), 1);
        QVERIFY2(started.first().contains(inCommand), qPrintable(started.first()));
        QCOMPARE(rig.results.size(), 1);
        QVERIFY(!rig.results.first().image.isNull());
        // The spare that takes its place is one of the new options.
        QTRY_VERIFY_WITH_TIMEOUT(sparePid(rig) > 0, renderTimeoutMs);
        rig.open(EngineRig::makeTask(1, readFile(scenePath(QStringLiteral("blue")))));
        QVERIFY(rig.waitForIdle(2, renderTimeoutMs));
        // The second task takes the new spare, giving one "opened" line, and the count of unused
        // spares stays at the one from before. A spare started with the old options would have
        // raised it to two.
        QCOMPARE(rig.console.filter(QStringLiteral("(started ahead), then opened")).size(), 1);
        QCOMPARE(rig.console.filter(QStringLiteral("Spare Blender not used")).size(), 1);
        QVERIFY(!rig.results.last().image.isNull());
    }

    void sceneScriptsThroughSpare_data()
    {
        QTest::addColumn<bool>("allowed");
        QTest::newRow("not allowed (default)") << false;
        QTest::newRow("allowed") << true;
    }

    // The scene a spare opens runs its scripts only when the worker allows it.
    void sceneScriptsThroughSpare()
    {
        QFETCH(bool, allowed);
        EngineRig rig(true);
        // Set before the spare starts; a later change would make the spare unfit, and the test
        // would no longer go through one.
        rig.onEngineThread([&rig, allowed]() { rig.engine->setScriptsAllowed(allowed); });
        const qint64 spare = startedSpare(rig);
        QVERIFY(spare > 0);
        renderFrames(rig, readFile(scenePath(QStringLiteral("scripted"))), {1}, false);

        QCOMPARE(warmPids(rig), QList<qint64>{spare});
        QCOMPARE(QFile::exists(markerPath()), allowed);
        QCOMPARE(rig.results.size(), 1);
        QVERIFY(!rig.results.first().image.isNull());
    }

    // An unused spare ends at the idle limit, without a console line, and is
    // started again by the next call of a server with a scene the worker
    // does not hold.
    void idleLimitEndsSpare()
    {
        EngineRig rig(true);
        rig.onEngineThread([&rig]() { rig.engine->setWarmIdleLimitMs(200); });
        const qint64 spare = startedSpare(rig);
        QVERIFY(spare > 0);
        QTRY_VERIFY_WITH_TIMEOUT(processGone(spare) && sparePid(rig) == 0, renderTimeoutMs);
        QVERIFY(rig.console.isEmpty());

        // While the scene counts as held, no spare may appear, even after the rig has settled.
        // This must be checked before the flag is turned back, so that the spare seen next can be
        // put down to that change.
        rig.setFileCached(true);
        rig.settle();
        QCOMPARE(sparePid(rig), 0);
        rig.setFileCached(false);
        QTRY_VERIFY_WITH_TIMEOUT(sparePid(rig) > 0, renderTimeoutMs);
        QVERIFY(sparePid(rig) != spare);
    }

    void stopEndsSpare_data()
    {
        QTest::addColumn<QString>("stop");
        QTest::newRow("the server's order") << QStringLiteral("order");
        QTest::newRow("the worker stopped") << QStringLiteral("worker");
        QTest::newRow("warm Blender turned off") << QStringLiteral("cold");
    }

    void stopEndsSpare()
    {
        QFETCH(QString, stop);
        EngineRig rig(true);
        const qint64 spare = startedSpare(rig);
        QVERIFY(spare > 0);
        rig.onEngineThread([&rig, &stop]() {
            if (stop == QLatin1String("order"))
                rig.engine->stopBlenderOrdered();
            else if (stop == QLatin1String("worker"))
                rig.engine->abandonTask();
            else
                rig.engine->setWarmAllowed(false);
        });
        QTRY_VERIFY_WITH_TIMEOUT(processGone(spare), stopBoundMs);
        QCOMPARE(sparePid(rig), 0);
        // The second look comes after the rig has settled, so a spare started again by something
        // still pending would be caught.
        rig.settle();
        QCOMPARE(sparePid(rig), 0);
    }
};

QTEST_MAIN(TestWarmBlender)
#include "tst_warmblender.moc"
