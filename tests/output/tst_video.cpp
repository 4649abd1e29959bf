// The video of a completed job, made by the real ffmpeg from the stored
// frames.
#include <QCheckBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProcess>
#include <QtTest>

#include "app/dialog.h"
#include "support/jobfixture.h"
#include "output/outputtree.h"
#include "records/result.h"
#include "ui_dialog.h"

class DialogTestAccess
{
public:
    static Ui::Dialog *ui(Dialog &d) { return d.ui; }
    static void receive(Dialog &d, Result &result, const QString &worker)
    {
        d.checkResultFrom(result, QHostAddress(worker));
    }
    static JobModel &jobModel(Dialog &d) { return d.jobModel; }
};
using A = DialogTestAccess;

namespace {
const int videoWaitMs = 60000;

QImage frameImage(int frame)
{
    QImage image(160, 90, QImage::Format_RGB32);
    image.fill(QColor::fromHsv((frame * 40) % 360, 220, 220));
    QPainter painter(&image);
    painter.drawText(image.rect(), Qt::AlignCenter, QString::number(frame));
    return image;
}

// Submits a job with the video option as the user set it, and stores one
// result per frame as the receiver would, which completes the job.
void renderJob(Dialog &dialog, const QString &jobID, int firstFrame, int frameCount, bool video)
{
    const QString worker = QStringLiteral("10.0.0.7");
    JobFixture::addJob(A::jobModel(dialog), jobID, firstFrame, firstFrame + frameCount - 1, true, false, video);
    for (int frame = firstFrame; frame < firstFrame + frameCount; ++frame) {
        Result result;
        result.jobID = jobID;
        result.taskID = JobFixture::sendFrame(A::jobModel(dialog), jobID, frame, worker, 500);
        result.image = frameImage(frame);
        A::receive(dialog, result, worker);
    }
    QTRY_VERIFY(A::jobModel(dialog).job(jobID)->finishedMs != 0);
}

// "pix_fmt=...\nnb_read_frames=..." once ffmpeg has finished the file.
QString probe(const QString &video)
{
    QProcess ffprobe;
    ffprobe.start(QStringLiteral("ffprobe"),
                  {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-count_frames"),
                   QStringLiteral("-select_streams"), QStringLiteral("v:0"), QStringLiteral("-show_entries"),
                   QStringLiteral("stream=codec_name,pix_fmt,nb_read_frames"), QStringLiteral("-of"),
                   QStringLiteral("default=noprint_wrappers=1"), video});
    if (!ffprobe.waitForFinished(20000) || ffprobe.exitCode() != 0)
        return QString();
    return QString::fromUtf8(ffprobe.readAllStandardOutput()).trimmed();
}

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

QString expectedProbe(int frames)
{
    return QStringLiteral("codec_name=h264\npix_fmt=yuv420p\nnb_read_frames=%1").arg(frames);
}
} // namespace

class TestVideo : public QObject
{
    Q_OBJECT

private:
    OutputTree tree;

    QString scene(const QString &tag) { return tree.scene(QStringLiteral("video"), tag); }

private slots:
    void initTestCase() { tree.rememberHtdocs(); }

    void cleanup() { tree.removeScenes(); }

    void cleanupTestCase() { tree.restoreHtdocs(); }

    void videoOfCompletedJob_data()
    {
        QTest::addColumn<QString>("tag");
        QTest::addColumn<int>("firstFrame");
        QTest::addColumn<int>("frameCount");
        QTest::newRow("from frame 1") << "video" << 1 << 3;
        QTest::newRow("first frame above 4") << "late start" << 7 << 4;
        QTest::newRow("blank in the scene name") << "my video" << 2 << 3;
    }

    void videoOfCompletedJob()
    {
        QFETCH(QString, tag);
        QFETCH(int, firstFrame);
        QFETCH(int, frameCount);
        Dialog dialog;
        const QString sceneName = scene(tag);
        const QString jobID = QStringLiteral("1700000000000") + sceneName;

        renderJob(dialog, jobID, firstFrame, frameCount, true);

        const QString frames = OutputTree::appDir() + QLatin1Char('/') + sceneName + QStringLiteral("/render2d/");
        const QString console = A::ui(dialog)->txtConsole->toPlainText();
        const QString aviLine = QStringLiteral("ffmpeg -r 25 -i ") + frames + QStringLiteral("render%d.jpg ") + frames
                                + QStringLiteral("TALVE.avi\nproject rendering Video");
        QVERIFY2(console.contains(aviLine), qPrintable(console));
        QCOMPARE(probeWhenWritten(frames + QStringLiteral("render_2dVideo.mp4"), expectedProbe(frameCount)),
                 expectedProbe(frameCount));
    }

    void renderingAgainReplacesTheVideo()
    {
        Dialog dialog;
        const QString sceneName = scene(QStringLiteral("again"));
        const QString video = OutputTree::appDir() + QLatin1Char('/') + sceneName + QStringLiteral("/render2d/render_2dVideo.mp4");

        renderJob(dialog, QStringLiteral("1700000000001") + sceneName, 1, 2, true);
        QCOMPARE(probeWhenWritten(video, expectedProbe(2)), expectedProbe(2));
        renderJob(dialog, QStringLiteral("1700000000002") + sceneName, 1, 4, true);
        QCOMPARE(probeWhenWritten(video, expectedProbe(4)), expectedProbe(4));
    }

    // Jobs of one scene share render2d: a later job of fewer frames gets a
    // video of its own frames only.
    void laterJobOfFewerFramesGetsItsOwnFrames()
    {
        Dialog dialog;
        const QString sceneName = scene(QStringLiteral("fewer"));
        const QString video = OutputTree::appDir() + QLatin1Char('/') + sceneName + QStringLiteral("/render2d/render_2dVideo.mp4");

        renderJob(dialog, QStringLiteral("1700000000005") + sceneName, 0, 10, true);
        QCOMPARE(probeWhenWritten(video, expectedProbe(10)), expectedProbe(10));
        renderJob(dialog, QStringLiteral("1700000000006") + sceneName, 5, 2, true);
        QCOMPARE(probeWhenWritten(video, expectedProbe(2)), expectedProbe(2));
    }

    void optionOffShowsTheCommandOnly()
    {
        Dialog dialog;
        const QString sceneName = scene(QStringLiteral("off"));
        const QString jobID = QStringLiteral("1700000000003") + sceneName;

        renderJob(dialog, jobID, 1, 2, false);

        const QString frames = OutputTree::appDir() + QLatin1Char('/') + sceneName + QStringLiteral("/render2d/");
        const QString console = A::ui(dialog)->txtConsole->toPlainText();
        QVERIFY(console.endsWith(QStringLiteral("project ") + jobID + QStringLiteral(" finished successfuly\nffmpeg -r 25 -i ")
                                 + frames + QStringLiteral("render%d.jpg ") + frames + QStringLiteral("TALVE.avi")));
        QVERIFY(!console.contains(QStringLiteral("project rendering Video")));
        QTest::qWait(2000);
        QCOMPARE(QDir(frames).entryList(QDir::Files, QDir::Name),
                 (QStringList{QStringLiteral("render1.jpg"), QStringLiteral("render2.jpg")}));
    }
};

QTEST_MAIN(TestVideo)
#include "tst_video.moc"
