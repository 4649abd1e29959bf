// The video of a completed job, made by the real ffmpeg from the stored
// frames.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPainter>
#include <QProcess>
#include <QtTest>

#include "output/outputtree.h"
#include "records/result.h"
#include "support/loopbackfarm.h"

namespace {
// This limit is checked between probes, so a probe already running may end up to its own 20
// seconds later.
const int videoWaitMs = 60000;

// Gives each frame a picture that can be told apart by its number, even where hues repeat: frames
// 0 and 9 both get hue 0. Width and height are even, which yuv420p video needs.
QImage frameImage(int frame)
{
    QImage image(160, 90, QImage::Format_RGB32);
    // The modulo keeps the hue within fromHsv's range of 0 to 359; frame 10 gives 400 and so hue
    // 40.
    image.fill(QColor::fromHsv((frame * 40) % 360, 220, 220));
    QPainter painter(&image);
    painter.drawText(image.rect(), Qt::AlignCenter, QString::number(frame));
    return image;
}

// Submits a job with the video option as the user set it, sends each frame
// to a worker of its own and stores the results as the receiver would,
// which completes the job; the job's identifier, empty when it did not end.
QString renderJob(LoopbackFarm &farm, const QString &sceneName, int firstFrame, int frameCount, bool video)
{
    // The last frame is inclusive: first frame 7 and 4 frames give 7 to 10.
    const QString jobID = farm.submit(sceneName, firstFrame, firstFrame + frameCount - 1, video);
    if (jobID.isEmpty())
        return QString();
    QStringList tasks;
    for (int n = 0; n < frameCount; ++n) {
        tasks << farm.sendTo(QStringLiteral("127.0.0.%1").arg(10 + n));
        if (tasks.last().isEmpty())
            return QString();
    }
    for (const QString &taskID : tasks) {
        Result result;
        result.jobID = jobID;
        result.taskID = taskID;
        // The frame is looked up by task rather than taken from the loop, so the picture fits the
        // task whatever order the frames were handed out in.
        result.image = frameImage(farm.engine.jobs().frameOfTask(taskID));
        if (!farm.store(result))
            return QString();
    }
    // Waiting here keeps the event loop running, and the job is looked up afresh at each poll.
    const bool ended = QTest::qWaitFor([&] { return farm.engine.jobs().job(jobID)->finishedMs != 0; },
                                       LoopbackFarm::waitMs);
    return ended ? jobID : QString();
}

// "pix_fmt=...\nnb_read_frames=..." once ffmpeg has finished the file.
QString probe(const QString &video)
{
    // With -count_frames ffprobe decodes the stream and counts what it read, so the number comes
    // from the pictures really present and not from a header.
    QProcess ffprobe;
    ffprobe.start(QStringLiteral("ffprobe"),
                  {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-count_frames"),
                   QStringLiteral("-select_streams"), QStringLiteral("v:0"), QStringLiteral("-show_entries"),
                   QStringLiteral("stream=codec_name,pix_fmt,nb_read_frames"), QStringLiteral("-of"),
                   QStringLiteral("default=noprint_wrappers=1"), video});
    // A timeout or a non-zero exit, as for a file still being written, gives an empty string,
    // which the caller takes as "not yet".
    if (!ffprobe.waitForFinished(20000) || ffprobe.exitCode() != 0)
        return QString();
    return QString::fromUtf8(ffprobe.readAllStandardOutput()).trimmed();
}

// Polls until the probe matches and otherwise returns what it saw last, so that a failing
// comparison shows the real stream. An older video at the same path would match at once if it had
// the expected frame count, so successive jobs of one scene need different counts.
QString probeWhenWritten(const QString &video, const QString &expected)
{
    QElapsedTimer clock;
    clock.start();
    QString seen;
    while (clock.elapsed() < videoWaitMs) {
        seen = QFile::exists(video) ? probe(video) : QString();
        if (seen == expected)
            break;
        QTest::qWait(200);
    }
    return seen;
}

// The text is compared as a whole, so the order of the lines matters too.
QString expectedProbe(int frames)
{
    return QStringLiteral("codec_name=h264\npix_fmt=yuv420p\nnb_read_frames=%1").arg(frames);
}
} // namespace

// Each test renders through a farm of its own and then inspects the console and the scene's
// render2d folder under the application directory.
class TestVideo : public QObject
{
    Q_OBJECT

private:
    OutputTree tree;

    QString scene(const QString &tag) { return tree.scene(QStringLiteral("video"), tag); }

private slots:
    void initTestCase() { tree.rememberHtdocs(); }

    // Runs after each test and each data row, so a scene's files do not reach the next one.
    void cleanup() { tree.removeScenes(); }

    void cleanupTestCase() { tree.restoreHtdocs(); }

    void videoOfCompletedJob_data()
    {
        QTest::addColumn<QString>("tag");
        QTest::addColumn<int>("firstFrame");
        QTest::addColumn<int>("frameCount");
        QTest::newRow("from frame 1") << "video" << 1 << 3;
        // By default ffmpeg looks for the first picture of a numbered sequence at 0 to 4, so a job
        // starting at 7 needs more than the plain pattern.
        QTest::newRow("first frame above 4") << "late start" << 7 << 4;
        QTest::newRow("blank in the scene name") << "my video" << 2 << 3;
    }

    void videoOfCompletedJob()
    {
        QFETCH(QString, tag);
        QFETCH(int, firstFrame);
        QFETCH(int, frameCount);
        LoopbackFarm farm;
        QVERIFY(farm.isReady());
        const QString sceneName = scene(tag);

        QVERIFY(!renderJob(farm, sceneName, firstFrame, frameCount, true).isEmpty());

        const QString frames = OutputTree::appDir() + QLatin1Char('/') + sceneName + QStringLiteral("/render2d/");
        const QString aviLine = QStringLiteral("ffmpeg -r 25 -i ") + frames + QStringLiteral("render%d.jpg ") + frames
                                + QStringLiteral("TALVE.avi");
        // The search matches a whole console line, not a part of one.
        const int aviAt = farm.console.indexOf(aviLine);
        QVERIFY2(aviAt >= 0, qPrintable(farm.console.join(QLatin1Char('\n'))));
        QCOMPARE(farm.console.value(aviAt + 1), QStringLiteral("project rendering Video"));
        // The console line names TALVE.avi, while the video that is probed is render_2dVideo.mp4.
        QCOMPARE(probeWhenWritten(frames + QStringLiteral("render_2dVideo.mp4"), expectedProbe(frameCount)),
                 expectedProbe(frameCount));
    }

    void renderingAgainReplacesTheVideo()
    {
        LoopbackFarm farm;
        QVERIFY(farm.isReady());
        const QString sceneName = scene(QStringLiteral("again"));
        const QString video = OutputTree::appDir() + QLatin1Char('/') + sceneName + QStringLiteral("/render2d/render_2dVideo.mp4");

        QVERIFY(!renderJob(farm, sceneName, 1, 2, true).isEmpty());
        // The first video must be complete before the second job starts; the change from 2 to 4
        // frames then proves the replacement.
        QCOMPARE(probeWhenWritten(video, expectedProbe(2)), expectedProbe(2));
        QVERIFY(!renderJob(farm, sceneName, 1, 4, true).isEmpty());
        QCOMPARE(probeWhenWritten(video, expectedProbe(4)), expectedProbe(4));
    }

    // Jobs of one scene share render2d: a later job of fewer frames gets a
    // video of its own frames only.
    void laterJobOfFewerFramesGetsItsOwnFrames()
    {
        LoopbackFarm farm;
        QVERIFY(farm.isReady());
        const QString sceneName = scene(QStringLiteral("fewer"));
        const QString video = OutputTree::appDir() + QLatin1Char('/') + sceneName + QStringLiteral("/render2d/render_2dVideo.mp4");

        // Frames 0 to 9 come first, then 5 and 6. Counting on from 5 through the earlier pictures
        // would give 5 frames instead of 2.
        QVERIFY(!renderJob(farm, sceneName, 0, 10, true).isEmpty());
        QCOMPARE(probeWhenWritten(video, expectedProbe(10)), expectedProbe(10));
        QVERIFY(!renderJob(farm, sceneName, 5, 2, true).isEmpty());
        QCOMPARE(probeWhenWritten(video, expectedProbe(2)), expectedProbe(2));
    }

    void optionOffShowsTheCommandOnly()
    {
        LoopbackFarm farm;
        QVERIFY(farm.isReady());
        const QString sceneName = scene(QStringLiteral("off"));

        const QString jobID = renderJob(farm, sceneName, 1, 2, false);
        QVERIFY(!jobID.isEmpty());

        const QString frames = OutputTree::appDir() + QLatin1Char('/') + sceneName + QStringLiteral("/render2d/");
        // These must be the last two lines, so nothing may follow the command.
        QCOMPARE(farm.console.mid(farm.console.size() - 2),
                 QStringList({QStringLiteral("project ") + jobID + QStringLiteral(" finished successfuly"),
                              QStringLiteral("ffmpeg -r 25 -i ") + frames + QStringLiteral("render%d.jpg ") + frames
                                  + QStringLiteral("TALVE.avi")}));
        QVERIFY(!farm.console.contains(QStringLiteral("project rendering Video")));
        // Leaves time for a video to appear, since its absence right after the job would prove
        // little.
        QTest::qWait(2000);
        QCOMPARE(QDir(frames).entryList(QDir::Files, QDir::Name),
                 (QStringList{QStringLiteral("render1.jpg"), QStringLiteral("render2.jpg")}));
    }
};

QTEST_MAIN(TestVideo)
#include "tst_video.moc"
