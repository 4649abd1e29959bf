// Storing accepted results under the executable's directory, the status
// figures sent for each, and job completion.
#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QtTest>

#include "app/dialog.h"
#include "output/outputtree.h"
#include "support/jobfixture.h"
#include "records/result.h"
#include "support/testfiles.h"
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
    static int tasksOut(Dialog &d) { return d.tasksOut(); }
    static int &resendCounter(Dialog &d) { return d.resendCounter; }
    static TaskHandler &taskHandler(Dialog &d) { return d.taskHandler; }
};
using A = DialogTestAccess;

namespace {
QImage picture(QColor colour, int width = 96, int height = 54)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            image.setPixelColor(x, y, QColor::fromHsv((colour.hue() + x) % 360, 200, 80 + y));
    }
    return image;
}

QByteArray jpeg(const QImage &image, int quality)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", quality);
    return bytes;
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

const QString worker = QStringLiteral("10.0.0.7");

// A task of the frame that went out to the worker sentAgoMs ago, as the hub
// leaves it.
QString sendTask(Dialog &dialog, const QString &jobID, int frame, qint64 sentAgoMs = 1000)
{
    return JobFixture::sendFrame(A::jobModel(dialog), jobID, frame, worker, sentAgoMs);
}

// Hands the result to the window as the receiver does, and waits until its
// files are written or refused.
void store(Dialog &dialog, Result &result)
{
    A::receive(dialog, result, worker);
    const QString jobID = A::jobModel(dialog).jobOfTask(result.taskID);
    const int frame = A::jobModel(dialog).frameOfTask(result.taskID);
    QTRY_VERIFY(!A::jobModel(dialog).job(jobID)->frames.value(frame).storing);
}

Result result2D(const QString &jobID, const QString &taskID, const QImage &image)
{
    Result result;
    result.jobID = jobID;
    result.taskID = taskID;
    result.image = image;
    return result;
}

struct Emission
{
    QString signal;
    QVariant value;
};

// Records the seven status signals in the order they leave the window.
class StatusRecorder
{
public:
    explicit StatusRecorder(Dialog &dialog)
    {
        QObject::connect(&dialog, &Dialog::setCurrentRenderThumbnail, &dialog,
                         [this](QString path) { seen.append({QStringLiteral("thumbnail"), path}); });
        QObject::connect(&dialog, &Dialog::setCurrentRenderTime, &dialog,
                         [this](qint64 time) { seen.append({QStringLiteral("renderTime"), time}); });
        QObject::connect(&dialog, &Dialog::setRemainingRenderTime, &dialog,
                         [this](qint64 time) { seen.append({QStringLiteral("remaining"), time}); });
        QObject::connect(&dialog, &Dialog::setJobName, &dialog,
                         [this](QString name) { seen.append({QStringLiteral("jobName"), name}); });
        QObject::connect(&dialog, &Dialog::setFramesRendered, &dialog,
                         [this](QString frames) { seen.append({QStringLiteral("framesRendered"), frames}); });
        QObject::connect(&dialog, &Dialog::setFramesTotal, &dialog,
                         [this](QString frames) { seen.append({QStringLiteral("framesTotal"), frames}); });
        QObject::connect(&dialog, &Dialog::setRenderNodes, &dialog,
                         [this](qint32 nodes) { seen.append({QStringLiteral("renderNodes"), nodes}); });
    }

    QList<Emission> seen;
};

const QStringList statusOrder{QStringLiteral("thumbnail"),      QStringLiteral("renderTime"),
                              QStringLiteral("remaining"),      QStringLiteral("jobName"),
                              QStringLiteral("framesRendered"), QStringLiteral("framesTotal"),
                              QStringLiteral("renderNodes")};
} // namespace

class TestStorage : public QObject
{
    Q_OBJECT

private:
    OutputTree tree;

    QString scene(const QString &tag) { return tree.scene(QStringLiteral("store"), tag); }

private slots:
    void initTestCase() { tree.rememberHtdocs(); }

    void init() { QFile::remove(QStringLiteral("assets/out.txt")); }

    void cleanup() { tree.removeScenes(); }

    void cleanupTestCase() { tree.restoreHtdocs(); }

    void storesPictures_data()
    {
        QTest::addColumn<bool>("stereo");
        QTest::addColumn<bool>("withImage");
        QTest::newRow("2D") << false << true;
        QTest::newRow("stereo") << true << true;
        QTest::newRow("stereo without the plain picture") << true << false;
    }

    void storesPictures()
    {
        QFETCH(bool, stereo);
        QFETCH(bool, withImage);
        Dialog dialog;
        const QString sceneName = scene(QStringLiteral("pictures"));
        const QString jobID = QStringLiteral("1700000000000") + sceneName;
        JobFixture::addJob(A::jobModel(dialog), jobID, 0, 19);
        const QString taskID = sendTask(dialog, jobID, 12);

        Result result = result2D(jobID, taskID, withImage ? picture(Qt::red, 640, 360) : QImage());
        result.stereo3D = stereo;
        if (stereo) {
            result.leftImage = picture(Qt::green);
            result.rightImage = picture(Qt::blue);
        }
        store(dialog, result);

        const QString out = OutputTree::appDir() + QLatin1Char('/') + sceneName + QLatin1Char('/');
        const QString frame2D = out + QStringLiteral("render2d/render12.jpg");
        if (withImage)
            QCOMPARE(fileBytes(frame2D), jpeg(result.image, 100));
        else
            QVERIFY(!QFile::exists(frame2D));
        if (stereo) {
            QCOMPARE(fileBytes(out + QStringLiteral("render3d/left/render12.jpg")), jpeg(result.leftImage, 100));
            QCOMPARE(fileBytes(out + QStringLiteral("render3d/right/render12.jpg")), jpeg(result.rightImage, 100));
        } else {
            QVERIFY(!QDir(out + QStringLiteral("render3d")).exists());
        }
        if (!stereo)
            QCOMPARE(QDir(out).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{QStringLiteral("render2d")});

        // The directory of the thumbnail is made when missing.
        const QString thumbnail = OutputTree::appDir() + QStringLiteral("/htdocs/images/thumb.jpg");
        if (withImage) {
            QCOMPARE(fileBytes(thumbnail), jpeg(result.image.scaledToWidth(300, Qt::SmoothTransformation), 75));
            QCOMPARE(QImage(thumbnail).size(), QSize(300, 169));
        }

        const JobModel::Job *job = A::jobModel(dialog).job(jobID);
        QCOMPARE(job->frames.value(12).state(), JobModel::FrameState::Stored);
        QCOMPARE(job->count(JobModel::FrameState::Waiting), 19);
        QCOMPARE(A::tasksOut(dialog), 0);
        QTRY_VERIFY(TestFiles::serverLog().contains(QStringLiteral("Saving file with TaskID: ") + taskID));
    }

    void figuresOfTenFrameJob()
    {
        Dialog dialog;
        StatusRecorder recorder(dialog);
        const QString sceneName = scene(QStringLiteral("figures"));
        const QString jobID = QStringLiteral("1700000000001") + sceneName;
        JobFixture::addJob(A::jobModel(dialog), jobID, 1, 10);
        QStringList tasks;
        for (int frame = 1; frame <= 4; ++frame)
            tasks << sendTask(dialog, jobID, frame, 40000);

        for (int i = 0; i < 3; ++i) {
            Result result = result2D(jobID, tasks.at(i), picture(Qt::yellow));
            store(dialog, result);
        }

        QCOMPARE(recorder.seen.size(), 21);
        QStringList names;
        for (const Emission &emission : recorder.seen)
            names << emission.signal;
        QCOMPARE(names, statusOrder + statusOrder + statusOrder);

        const QList<Emission> third = recorder.seen.mid(14);
        const qint64 renderTime = third.at(1).value.toLongLong();
        QVERIFY2(renderTime >= 40000 && renderTime < 50000, qPrintable(QString::number(renderTime)));
        QCOMPARE(third.at(0).value.toString(), QStringLiteral("images/thumb.jpg"));
        QCOMPARE(third.at(2).value.toLongLong(), 7 * renderTime);
        QCOMPARE(third.at(3).value.toString(), jobID);
        QCOMPARE(third.at(4).value.toString(), QStringLiteral("3"));
        QCOMPARE(third.at(5).value.toString(), QStringLiteral("10"));
        // One task is still out.
        QCOMPARE(third.at(6).value.toInt(), 1);

        QCOMPARE(A::jobModel(dialog).liveTasks(), QStringList{tasks.at(3)});
        QVERIFY(!A::ui(dialog)->txtConsole->toPlainText().contains(QStringLiteral("finished successfuly")));
    }

    // Each job ends with its own last frame, however the results of two jobs
    // interleave.
    void interleavedJobsCompleteEachAtItsLastFrame()
    {
        Dialog dialog;
        const QString sceneA = scene(QStringLiteral("jobA"));
        const QString sceneB = scene(QStringLiteral("jobB"));
        const QString jobA = QStringLiteral("1700000000010") + sceneA;
        const QString jobB = QStringLiteral("1700000000020") + sceneB;
        JobFixture::addJob(A::jobModel(dialog), jobA, 1, 3);
        JobFixture::addJob(A::jobModel(dialog), jobB, 1, 2, true, false, true);
        A::taskHandler(dialog).setJobCount(2);
        const QStringList tasksA{sendTask(dialog, jobA, 1), sendTask(dialog, jobA, 2), sendTask(dialog, jobA, 3)};
        const QStringList tasksB{sendTask(dialog, jobB, 1), sendTask(dialog, jobB, 2)};
        QPlainTextEdit *console = A::ui(dialog)->txtConsole;
        const QString doneA = QStringLiteral("project ") + jobA + QStringLiteral(" finished successfuly");
        const QString doneB = QStringLiteral("project ") + jobB + QStringLiteral(" finished successfuly");
        auto storeFrame = [&dialog](const QString &jobID, const QString &taskID) {
            Result result = result2D(jobID, taskID, picture(Qt::cyan));
            store(dialog, result);
        };

        storeFrame(jobA, tasksA.at(0));
        storeFrame(jobB, tasksB.at(0));
        storeFrame(jobA, tasksA.at(1));
        QVERIFY(!console->toPlainText().contains(QStringLiteral("finished successfuly")));

        A::resendCounter(dialog) = 9;
        storeFrame(jobB, tasksB.at(1));
        QVERIFY(console->toPlainText().contains(doneB));
        QVERIFY(!console->toPlainText().contains(doneA));
        QCOMPARE(A::resendCounter(dialog), 0);
        QVERIFY(A::jobModel(dialog).job(jobB)->ended());
        QVERIFY(!A::jobModel(dialog).job(jobA)->ended());
        QCOMPARE(A::taskHandler(dialog).getJobCount(), 1);
        // The video step follows the completion line.
        const QString lines = console->toPlainText();
        const QString aviLine = QStringLiteral("ffmpeg -r 25 -i ") + OutputTree::appDir() + QLatin1Char('/') + sceneB
                                + QStringLiteral("/render2d/render%d.jpg ") + OutputTree::appDir() + QLatin1Char('/') + sceneB
                                + QStringLiteral("/render2d/TALVE.avi");
        QVERIFY(lines.indexOf(aviLine) > lines.indexOf(doneB));

        storeFrame(jobA, tasksA.at(2));
        QVERIFY(console->toPlainText().contains(doneA));
        QCOMPARE(console->toPlainText().count(doneB), 1);
        QCOMPARE(A::taskHandler(dialog).getJobCount(), 0);
        QVERIFY(A::jobModel(dialog).liveTasks().isEmpty());
    }

    void sceneNameWithHashKeepsItsLastPiece()
    {
        Dialog dialog;
        const QString lastPiece = scene(QStringLiteral("hash"));
        const QString sceneName = QStringLiteral("shot#") + lastPiece;
        const QString jobID = QStringLiteral("1700000000030") + sceneName;
        JobFixture::addJob(A::jobModel(dialog), jobID, 5, 8);
        Result result = result2D(jobID, sendTask(dialog, jobID, 5), picture(Qt::magenta));
        store(dialog, result);

        QVERIFY(QFile::exists(OutputTree::appDir() + QLatin1Char('/') + lastPiece + QStringLiteral("/render2d/render5.jpg")));
        QVERIFY(!QDir(OutputTree::appDir()).exists(sceneName));
        QVERIFY(!QDir(OutputTree::appDir()).exists(QStringLiteral("shot")));
    }

    void resultWithoutItsPictureIsRefused_data()
    {
        QTest::addColumn<bool>("stereo");
        QTest::addColumn<bool>("withImage");
        QTest::addColumn<bool>("withLeft");
        QTest::addColumn<bool>("withRight");
        QTest::newRow("2D without picture") << false << false << false << false;
        QTest::newRow("2D with only stereo halves") << false << false << true << true;
        QTest::newRow("stereo without right half") << true << true << true << false;
        QTest::newRow("stereo without left half") << true << true << false << true;
        QTest::newRow("stereo without halves") << true << true << false << false;
    }

    // Blender failed on the worker: the frame is a failed attempt and goes
    // out again at once, at high priority.
    void resultWithoutItsPictureIsRefused()
    {
        QFETCH(bool, stereo);
        QFETCH(bool, withImage);
        QFETCH(bool, withLeft);
        QFETCH(bool, withRight);
        Dialog dialog;
        StatusRecorder recorder(dialog);
        const QString sceneName = scene(QStringLiteral("refused"));
        const QString jobID = QStringLiteral("1700000000040") + sceneName;
        JobFixture::addJob(A::jobModel(dialog), jobID, 1, 1, true, stereo);
        A::taskHandler(dialog).setJobCount(1);
        const QString taskID = sendTask(dialog, jobID, 1);

        Result result = result2D(jobID, taskID, withImage ? picture(Qt::red) : QImage());
        result.stereo3D = stereo;
        if (withLeft)
            result.leftImage = picture(Qt::green);
        if (withRight)
            result.rightImage = picture(Qt::blue);
        store(dialog, result);

        QVERIFY(A::ui(dialog)->txtConsole->toPlainText().contains(
            QStringLiteral("Result without its picture not stored, TaskID: ") + taskID));
        const JobModel::Frame frame = A::jobModel(dialog).job(jobID)->frames.value(1);
        QCOMPARE(frame.state(), JobModel::FrameState::Waiting);
        QCOMPARE(frame.failureReasons.size(), 1);
        QVERIFY(frame.queued);
        TaskHandler &handler = A::taskHandler(dialog);
        QVERIFY(!handler.cpuQueueIsEmpty());
        QCOMPARE(handler.getCpuFirst().startFrame, 1);
        QCOMPARE(handler.getCpuFirst().stereo3D, stereo);
        QCOMPARE(A::tasksOut(dialog), 0);
        QCOMPARE(A::taskHandler(dialog).getJobCount(), 1);
        QVERIFY(recorder.seen.isEmpty());
        QVERIFY(!QDir(OutputTree::appDir()).exists(sceneName));
    }

    // A frame whose picture cannot be written is no stored frame: it is a
    // failed attempt, named with the path and the reason.
    void unwritableFrameIsNotCounted()
    {
        Dialog dialog;
        const QString sceneName = scene(QStringLiteral("unwritable"));
        const QString jobID = QStringLiteral("1700000000050") + sceneName;
        JobFixture::addJob(A::jobModel(dialog), jobID, 1, 2);
        // A file where the frame directory belongs: nothing can be made there.
        const QString out = OutputTree::appDir() + QLatin1Char('/') + sceneName;
        QVERIFY(QDir().mkpath(out));
        QFile blocker(out + QStringLiteral("/render2d"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();

        const QString taskID = sendTask(dialog, jobID, 1);
        Result result = result2D(jobID, taskID, picture(Qt::red));
        store(dialog, result);

        const QString path = out + QStringLiteral("/render2d/render1.jpg");
        const QString console = A::ui(dialog)->txtConsole->toPlainText();
        QVERIFY2(console.contains(QStringLiteral("Frame not stored, could not write ") + path + QStringLiteral(": ")),
                 qPrintable(console));
        QTRY_VERIFY(TestFiles::serverLog().contains(QStringLiteral("Frame not stored, could not write ") + path));
        QVERIFY(!TestFiles::serverLog().contains(QStringLiteral("Saving file with TaskID: ")));
        const JobModel::Job *job = A::jobModel(dialog).job(jobID);
        QCOMPARE(job->count(JobModel::FrameState::Stored), 0);
        QCOMPARE(job->frames.value(1).failureReasons.size(), 1);
        QVERIFY(job->frames.value(1).queued);
        QVERIFY(!job->ended());
        QVERIFY(!console.contains(QStringLiteral("finished")));
    }
};

QTEST_MAIN(TestStorage)
#include "tst_storage.moc"
