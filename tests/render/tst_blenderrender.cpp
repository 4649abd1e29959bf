// The render engine with the real Blender on scenes made for the test.
#include <QDir>
#include <QFile>
#include <QImage>
#include <QtTest>

#include "enginerig.h"

namespace {
// Limit for one wait on the real Blender, well above the rig's default of 30 seconds.
const int renderTimeoutMs = 120000;

// An absolute path, because it is stored in the scripted scene and must mean the same file
// whatever directory Blender runs in.
QString markerPath()
{
    return QDir::current().absoluteFilePath(QStringLiteral("scene-script-ran.txt"));
}

// A file that cannot be opened reads as empty, so the two cases look alike to the caller.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Progress never goes back and stays between 5 and 100.
bool progressInOrder(const QList<int> &progress)
{
    // Repeated values pass: 25, 25, 50 is in order and 50, 25 is not. An empty list passes as
    // well, which is why the caller also asks for 100.
    int previous = 5;
    for (int value : progress) {
        if (value < previous || value > 100)
            return false;
        previous = value;
    }
    return true;
}

// Leaves a 4 by 4 picture under a name the engine will use. Its size differs from the 64 by 36 of
// a real render, so it would show if it were sent.
void makeStaleImage(const QString &name)
{
    QImage stale(4, 4, QImage::Format_RGB32);
    stale.fill(Qt::red);
    QVERIFY(stale.save(name, "JPEG"));
}
} // namespace

// The tests share the working directory: the scenes are made once at the start, and each test then
// has the engine write its awesome files beside them.
class TestBlenderRender : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(QDir::current().mkpath(QStringLiteral("scenes")));
        const QString scenes = QDir::current().absoluteFilePath(QStringLiteral("scenes"));
        const QString output = QStringLiteral("--output");
        QCOMPARE(EngineRig::makeScenes({{output, scenes + QStringLiteral("/plain.blend")},
                                        {output, scenes + QStringLiteral("/stereo.blend"), QStringLiteral("--stereo")},
                                        {output, scenes + QStringLiteral("/nocamera.blend"),
                                         QStringLiteral("--no-camera")}},
                                       renderTimeoutMs),
                 QString());
        // Exit code 0 alone does not show that a file was written.
        for (const char *scene : {"scenes/plain.blend", "scenes/stereo.blend", "scenes/nocamera.blend"})
            QVERIFY(QFile::exists(QLatin1String(scene)));

        // Needs the plain scene made above. The check after it shows that adding the script did
        // not already run it, so a marker found later comes from a render.
        QCOMPARE(EngineRig::addStartupScript(scenes + QStringLiteral("/plain.blend"), markerPath(),
                                             scenes + QStringLiteral("/scripted.blend"), renderTimeoutMs),
                 QString());
        QVERIFY(!QFile::exists(markerPath()));
    }

    // Runs before each test and data row. A marker left over would spoil the script test, and a
    // left-over awesome.blend would make the copy in rendersHeldFile fail, since QFile::copy does
    // not overwrite.
    void init()
    {
        QFile::remove(markerPath());
        QDir work = QDir::current();
        for (const QString &name : work.entryList({QStringLiteral("awesome*")}, QDir::Files))
            work.remove(name);
    }

    void rendersReceivedFrame()
    {
        const QByteArray scene = readFile(QStringLiteral("scenes/plain.blend"));
        EngineRig rig;
        rig.open(EngineRig::makeTask(12, scene));
        QVERIFY(rig.waitForIdle(1, renderTimeoutMs));
        // Time for a second idle report or result to arrive, so that the exact counts below mean
        // something.
        rig.settle();

        // Status 3 belongs to a task that brought its scene; rendersHeldFile expects the same
        // sequence without it.
        QCOMPARE(rig.statuses.mid(0, 5), (QList<int>{0, 2, 3, 4, 5}));
        QCOMPARE(rig.statuses.last(), 200);
        QCOMPARE(rig.statuses.count(200), 1);
        const QList<int> progress = rig.progressBetweenStartAndIdle();
        QVERIFY2(progressInOrder(progress), qPrintable(QString::number(progress.size())));
        // Cycles reports its samples only as "Sample a/b"; the last one is 4/4.
        QVERIFY(progress.contains(100));

        QCOMPARE(rig.results.size(), 1);
        const Result &result = rig.results.first();
        QCOMPARE(result.jobID, QStringLiteral("1700000000000scene.blend"));
        QCOMPARE(result.taskID, QStringLiteral("1700000000123#12#24#scene.blend"));
        QVERIFY(!result.stereo3D);
        QCOMPARE(result.image.size(), QSize(64, 36));
        QVERIFY(result.leftImage.isNull());
        QVERIFY(result.rightImage.isNull());
        QCOMPARE(rig.thumbnails.size(), 1);
        QCOMPARE(rig.thumbnails.first().size(), QSize(64, 36));

        const QString cwd = QDir::currentPath();
        // The first and the last frame are both 12, and the six # signs become 000012 in the file
        // name.
        QVERIFY(rig.console.contains(QStringLiteral("Command = blender -b --disable-autoexec \"") + cwd + QStringLiteral("/awesome.blend\" -o \"")
                                     + cwd + QStringLiteral("/awesomeRender_######\" -F JPEG -x 1 -s 12 -e 12 -a")));
        QVERIFY(rig.console.contains(QStringLiteral("RenderFilename: awesomeRender_000012.jpg")));
        QVERIFY(QFile::exists(QStringLiteral("awesomeRender_000012.jpg")));
        // The scene must reach the disk byte for byte.
        QCOMPARE(readFile(QStringLiteral("awesome.blend")), scene);
        QVERIFY(!rig.consoleText().contains(QStringLiteral("ERROR")));
    }

    void rendersStereoHalves()
    {
        // If the engine did not clear this frame's earlier picture, the null check on the plain
        // image below would fail.
        makeStaleImage(QStringLiteral("awesomeRender_000012.jpg"));
        EngineRig rig;
        rig.open(EngineRig::makeTask(12, readFile(QStringLiteral("scenes/stereo.blend")), true));
        QVERIFY(rig.waitForIdle(1, renderTimeoutMs));

        QCOMPARE(rig.results.size(), 1);
        const Result &result = rig.results.first();
        QVERIFY(result.stereo3D);
        QCOMPARE(result.leftImage.size(), QSize(64, 36));
        QCOMPARE(result.rightImage.size(), QSize(64, 36));
        // Blender writes no plain picture for a stereo scene; the earlier one is gone.
        QVERIFY(result.image.isNull());
        const QString cwd = QDir::currentPath();
        // Joined without a separator, so a message sent in several pieces is still found whole.
        const QString messages = rig.console.join(QString());
        QVERIFY(messages.contains(QStringLiteral("Render3D_left saved! (") + cwd
                                  + QStringLiteral("/awesomeRender_000012_left.jpg)")));
        QVERIFY(messages.contains(QStringLiteral("Render3D_right saved! (") + cwd
                                  + QStringLiteral("/awesomeRender_000012_right.jpg)")));
        QVERIFY(!messages.contains(QStringLiteral("ERROR!")));
    }

    void sceneScripts_data()
    {
        QTest::addColumn<bool>("allowed");
        QTest::newRow("not allowed (default)") << false;
        QTest::newRow("allowed") << true;
    }

    // A scene from the network runs its script only when the user allows it;
    // it renders either way.
    void sceneScripts()
    {
        QFETCH(bool, allowed);
        EngineRig rig;
        // This call blocks until the setting is made, and the task is queued after it.
        if (allowed)
            rig.onEngineThread([&rig]() { rig.engine->setScriptsAllowed(true); });
        rig.open(EngineRig::makeTask(2, readFile(QStringLiteral("scenes/scripted.blend"))));
        QVERIFY(rig.waitForIdle(1, renderTimeoutMs));

        // The marker file is the evidence: it exists exactly when the scene's script ran.
        QCOMPARE(QFile::exists(markerPath()), allowed);
        QCOMPARE(rig.results.size(), 1);
        QCOMPARE(rig.results.first().image.size(), QSize(64, 36));
    }

    void rendersHeldFile()
    {
        // Takes the place of a scene kept from an earlier task; the task itself brings no bytes,
        // so the engine has to use this file.
        QVERIFY(QFile::copy(QStringLiteral("scenes/plain.blend"), QStringLiteral("awesome.blend")));
        EngineRig rig;
        rig.setFileCached(true);
        rig.open(EngineRig::makeTask(5, QByteArray()));
        QVERIFY(rig.waitForIdle(1, renderTimeoutMs));

        QCOMPARE(rig.statuses.mid(0, 4), (QList<int>{0, 2, 4, 5}));
        QVERIFY(!rig.statuses.contains(3));
        QCOMPARE(rig.results.size(), 1);
        QCOMPARE(rig.results.first().image.size(), QSize(64, 36));
        QCOMPARE(rig.results.first().taskID, QStringLiteral("1700000000123#5#24#scene.blend"));
        QCOMPARE(rig.thumbnails.size(), 1);
    }

    // Blender prints the no-camera error itself; the result still goes out.
    void sceneWithoutCamera()
    {
        // An earlier picture of frame 3. The result below must come without it, although Blender
        // writes no new one.
        makeStaleImage(QStringLiteral("awesomeRender_000003.jpg"));
        EngineRig rig;
        rig.open(EngineRig::makeTask(3, readFile(QStringLiteral("scenes/nocamera.blend"))));
        QVERIFY(rig.waitForIdle(1, renderTimeoutMs));
        rig.settle();

        QVERIFY(rig.consoleText().contains(QStringLiteral("Error: Cannot render, no camera")));
        // The message is followed by text that is not compared here, so the match ends at the
        // colon.
        QVERIFY(rig.consoleText().contains(
            QStringLiteral("<span style=\"color:red; font-weight:bold;\">Blender: ERROR!\nThe file could not be opened in Blender: ")));
        QCOMPARE(rig.results.size(), 1);
        QVERIFY(rig.results.first().image.isNull());
        QVERIFY(rig.thumbnails.isEmpty());
        QCOMPARE(rig.statuses.last(), 200);
    }
};

QTEST_MAIN(TestBlenderRender)
#include "tst_blenderrender.moc"
