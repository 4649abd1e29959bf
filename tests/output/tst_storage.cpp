// Storing accepted results in the data folder, the status figures sent for
// each, and job completion, on a server engine without a window.
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QtTest>

#include "output/outputtree.h"
#include "records/result.h"
#include "support/loopbackfarm.h"

namespace {
// Hue runs with x and brightness with y, so the picture changes in both directions and a cropped,
// shifted or mixed-up frame would give other bytes. The brightness is 80 + y % 176, hence 80 to
// 255, and hue wraps at 360: magenta, hue 300, is back at 0 at x = 60. Pass a colour that has a
// hue; greys report -1.
QImage picture(QColor colour, int width = 96, int height = 54)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            image.setPixelColor(x, y, QColor::fromHsv((colour.hue() + x) % 360, 200, 80 + y % 176));
    }
    return image;
}

// Encodes in memory through the same Qt image writer, so a stored file can be compared byte for
// byte. Such a comparison holds only if the quality is the one the engine saved with: 100 for
// frames, 75 for the thumbnail.
QByteArray jpeg(const QImage &image, int quality)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", quality);
    return bytes;
}

// A file that is missing or cannot be read gives an empty array, which never equals an encoded
// picture, so the comparison fails without a separate existence check.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString worker(int n)
{
    return QStringLiteral("127.0.0.%1").arg(10 + n);
}

// Fills in only what a plain frame needs. Stereo tests set the flag and the two halves on the
// returned value afterwards.
Result result2D(const QString &jobID, const QString &taskID, const QImage &image)
{
    Result result;
    result.jobID = jobID;
    result.taskID = taskID;
    result.image = image;
    return result;
}

// One captured signal. The value is a QVariant because the signals carry strings, 64-bit times and
// a 32-bit node count in one list.
struct Emission
{
    QString signal;
    QVariant value;
};

// Records the seven status signals in the order they leave the engine.
class StatusRecorder
{
public:
    explicit StatusRecorder(ServerEngine &engine)
    {
        // The engine is both sender and context, so these connections end with the engine and not
        // with the recorder. The lambdas hold the recorder's address: it must stay in place, and
        // the engine must emit none of these signals once it is gone.
        QObject::connect(&engine, &ServerEngine::setCurrentRenderThumbnail, &engine,
                         [this](QString path) { seen.append({QStringLiteral("thumbnail"), path}); });
        QObject::connect(&engine, &ServerEngine::setCurrentRenderTime, &engine,
                         [this](qint64 time) { seen.append({QStringLiteral("renderTime"), time}); });
        QObject::connect(&engine, &ServerEngine::setRemainingRenderTime, &engine,
                         [this](qint64 time) { seen.append({QStringLiteral("remaining"), time}); });
        QObject::connect(&engine, &ServerEngine::setJobName, &engine,
                         [this](QString name) { seen.append({QStringLiteral("jobName"), name}); });
        QObject::connect(&engine, &ServerEngine::setFramesRendered, &engine,
                         [this](QString frames) { seen.append({QStringLiteral("framesRendered"), frames}); });
        QObject::connect(&engine, &ServerEngine::setFramesTotal, &engine,
                         [this](QString frames) { seen.append({QStringLiteral("framesTotal"), frames}); });
        QObject::connect(&engine, &ServerEngine::setRenderNodes, &engine,
                         [this](qint32 nodes) { seen.append({QStringLiteral("renderNodes"), nodes}); });
    }

    // Grows by seven entries for a stored frame, so frame k, counted from 0, begins at index 7 *
    // k.
    QList<Emission> seen;
};

// The expected order within one stored frame. The positions here are also the indexes used to pick
// values out of a group, such as 2 for the remaining time.
const QStringList statusOrder{QStringLiteral("thumbnail"),      QStringLiteral("renderTime"),
                              QStringLiteral("remaining"),      QStringLiteral("jobName"),
                              QStringLiteral("framesRendered"), QStringLiteral("framesTotal"),
                              QStringLiteral("renderNodes")};

// Finds text inside a line, whereas QStringList::contains needs the whole line to match. Use it
// for lines whose full wording is not known or does not matter.
bool saidSomewhere(const QStringList &console, const QString &text)
{
    return std::any_of(console.begin(), console.end(), [&text](const QString &line) { return line.contains(text); });
}
} // namespace

// Each test builds its own farm, so jobs, queues and console lines start empty. What the tests
// share is the disk beside the executable, and the tree member tracks what has to be removed
// there.
class TestStorage : public QObject
{
    Q_OBJECT

private:
    OutputTree tree;

    // Registers the name for removal as well as building it. A scene name made any other way would
    // leave its directory behind after the test.
    QString scene(const QString &tag) { return tree.scene(QStringLiteral("store"), tag); }

private slots:
    // Must run before the first result is stored, because storing creates the thumbnail folder and
    // its earlier absence could no longer be seen.
    void initTestCase() { tree.rememberHtdocs(); }

    // Qt Test calls this after each data row too, and also after a failed check, so rows that
    // reuse a scene tag find no directory from the row before.
    void cleanup() { tree.removeScenes(); }

    void cleanupTestCase() { tree.restoreHtdocs(); }

    void storesPictures_data()
    {
        QTest::addColumn<bool>("stereo");
        QTest::addColumn<bool>("withImage");
        QTest::newRow("2D") << false << true;
        QTest::newRow("stereo") << true << true;
        // A stereo result may lack the plain picture: the halves are stored, and no 2D frame is
        // written.
        QTest::newRow("stereo without the plain picture") << true << false;
    }

    // Stores one frame and compares the files with pictures encoded here, then checks that the
    // job's bookkeeping moved with them.
    void storesPictures()
    {
        QFETCH(bool, stereo);
        QFETCH(bool, withImage);
        LoopbackFarm farm;
        QVERIFY(farm.isReady());
        const QString sceneName = scene(QStringLiteral("pictures"));
        // Twenty frames, the first of them frame 12, which goes out first.
        const QString jobID = farm.submit(sceneName, 12, 31);
        QVERIFY(!jobID.isEmpty());
        const QString taskID = farm.sendTo(worker(0));
        QVERIFY(!taskID.isEmpty());
        QCOMPARE(farm.engine.jobs().frameOfTask(taskID), 12);

        // 640 by 360 is larger than the thumbnail and does not scale to a whole height: 360 * 300
        // / 640 is 168.75, which becomes the 169 expected below.
        Result result = result2D(jobID, taskID, withImage ? picture(Qt::red, 640, 360) : QImage());
        result.stereo3D = stereo;
        if (stereo) {
            result.leftImage = picture(Qt::green);
            result.rightImage = picture(Qt::blue);
        }
        QVERIFY(farm.store(result));

        const QString out = OutputTree::appDir() + QLatin1Char('/') + sceneName + QLatin1Char('/');
        // The file carries the frame number, not the position in the job: the first frame of this
        // job is render12, not render1.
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
        // The listing must hold render2d and nothing else, which also catches stray files and
        // temporary leftovers.
        if (!stereo)
            QCOMPARE(QDir(out).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{QStringLiteral("render2d")});

        // The directory of the thumbnail is made when missing.
        const QString thumbnail = OutputTree::appDir() + QStringLiteral("/htdocs/images/thumb.jpg");
        // Without a plain picture the thumbnail is not checked, since a file from an earlier row
        // may still be there.
        if (withImage) {
            // The thumbnail is scaled from the picture as received, not from the stored JPEG,
            // which would already have lost detail and give other bytes.
            QCOMPARE(fileBytes(thumbnail), jpeg(result.image.scaledToWidth(300, Qt::SmoothTransformation), 75));
            QCOMPARE(QImage(thumbnail).size(), QSize(300, 169));
        }

        const JobModel::Job *job = farm.engine.jobs().job(jobID);
        QCOMPARE(job->frames.value(12).state(), JobModel::FrameState::Stored);
        // Frames 12 to 31 are twenty; one is stored and none is out, which leaves 19.
        QCOMPARE(job->count(JobModel::FrameState::Waiting), 19);
        QCOMPARE(farm.engine.tasksOut(), 0);
        // The log is polled because its text may arrive after store() has returned, while the
        // job's state is already settled by then.
        QTRY_VERIFY(farm.log().contains(QStringLiteral("Saving file with TaskID: ") + taskID));
    }

    void figuresOfTenFrameJob()
    {
        LoopbackFarm farm;
        QVERIFY(farm.isReady());
        const QString sceneName = scene(QStringLiteral("figures"));
        const QString jobID = farm.submit(sceneName, 1, 10);
        QVERIFY(!jobID.isEmpty());
        // Started before the first send, so its elapsed time is an upper bound for any render time
        // measured in this test.
        QElapsedTimer sinceFirstSend;
        sinceFirstSend.start();
        QStringList tasks;
        for (int n = 0; n < 4; ++n) {
            tasks << farm.sendTo(worker(n));
            QVERIFY(!tasks.last().isEmpty());
        }
        // Connected only after the four sends, so whatever sending emits stays out of the counts
        // below.
        StatusRecorder recorder(farm.engine);

        for (int i = 0; i < 3; ++i) {
            Result result = result2D(jobID, tasks.at(i), picture(Qt::yellow));
            QVERIFY(farm.store(result));
        }

        // Three stored frames with seven signals each.
        QCOMPARE(recorder.seen.size(), 21);
        QStringList names;
        for (const Emission &emission : recorder.seen)
            names << emission.signal;
        QCOMPARE(names, statusOrder + statusOrder + statusOrder);

        // The render time is the third frame's, from its send to its storing.
        const QList<Emission> third = recorder.seen.mid(14);
        // Taken from the signal and then compared with the job's own last entry, so the figure
        // shown and the figure kept cannot drift apart.
        const qint64 renderTime = third.at(1).value.toLongLong();
        QCOMPARE(renderTime, qint64(farm.engine.jobs().job(jobID)->renderTimes.last()));
        QVERIFY2(renderTime >= 0 && renderTime <= sinceFirstSend.elapsed(), qPrintable(QString::number(renderTime)));
        QCOMPARE(third.at(0).value.toString(), QStringLiteral("images/thumb.jpg"));
        // The remaining time is the frames not yet stored times the latest render time. The frame
        // still out counts too: 10 - 3 = 7, so a last frame of 40 ms gives 280 ms.
        QCOMPARE(third.at(2).value.toLongLong(), 7 * renderTime);
        QCOMPARE(third.at(3).value.toString(), jobID);
        QCOMPARE(third.at(4).value.toString(), QStringLiteral("3"));
        QCOMPARE(third.at(5).value.toString(), QStringLiteral("10"));
        // One task is still out.
        QCOMPARE(third.at(6).value.toInt(), 1);

        // A stored task leaves the live list, so only the fourth, sent but never answered, is
        // left.
        QCOMPARE(farm.engine.jobs().liveTasks(), QStringList{tasks.at(3)});
        QVERIFY(!saidSomewhere(farm.console, QStringLiteral("finished successfuly")));
    }

    // Each job ends with its own last frame, however the results of two jobs
    // interleave.
    void interleavedJobsCompleteEachAtItsLastFrame()
    {
        LoopbackFarm farm;
        QVERIFY(farm.isReady());
        const QString sceneA = scene(QStringLiteral("jobA"));
        const QString sceneB = scene(QStringLiteral("jobB"));
        const QString jobA = farm.submit(sceneA, 1, 3);
        QVERIFY(!jobA.isEmpty());
        // The fourth argument asks for a video; job A goes without, so only job B is expected to
        // produce the ffmpeg line.
        const QString jobB = farm.submit(sceneB, 1, 2, true);
        QVERIFY(!jobB.isEmpty());
        QCOMPARE(farm.reportedJobCount(), 2);
        // The tasks go out in the order they were queued: job A's, then job B's.
        QStringList tasks;
        // Three frames of job A and two of job B, each to a worker of its own, so that all five
        // are out together.
        for (int n = 0; n < 5; ++n) {
            tasks << farm.sendTo(worker(n));
            QVERIFY(!tasks.last().isEmpty());
        }
        const QStringList tasksA = tasks.mid(0, 3);
        const QStringList tasksB = tasks.mid(3);
        for (const QString &task : tasksA)
            QCOMPARE(farm.engine.jobs().jobOfTask(task), jobA);
        for (const QString &task : tasksB)
            QCOMPARE(farm.engine.jobs().jobOfTask(task), jobB);
        const QString doneA = QStringLiteral("project ") + jobA + QStringLiteral(" finished successfuly");
        const QString doneB = QStringLiteral("project ") + jobB + QStringLiteral(" finished successfuly");
        auto storeFrame = [&farm](const QString &jobID, const QString &taskID) {
            Result result = result2D(jobID, taskID, picture(Qt::cyan));
            return farm.store(result);
        };

        // A, B, A: each job is left with one frame missing. The counter reaches 3 because it
        // counts stored frames across jobs, not per job.
        QVERIFY(storeFrame(jobA, tasksA.at(0)));
        QVERIFY(storeFrame(jobB, tasksB.at(0)));
        QVERIFY(storeFrame(jobA, tasksA.at(1)));
        QVERIFY(!saidSomewhere(farm.console, QStringLiteral("finished successfuly")));
        QCOMPARE(farm.console.filter(QStringLiteral("resendCounter++ ")).last(), QStringLiteral("resendCounter++ 3!!"));

        // Job B's last frame, the fourth stored overall, ends B although A was queued first and is
        // still open.
        QVERIFY(storeFrame(jobB, tasksB.at(1)));
        QVERIFY(farm.console.contains(doneB));
        QVERIFY(!farm.console.contains(doneA));
        QVERIFY(farm.engine.jobs().job(jobB)->ended());
        QVERIFY(!farm.engine.jobs().job(jobA)->ended());
        QCOMPARE(farm.reportedJobCount(), 1);
        // The video step follows the completion line.
        const QString aviLine = QStringLiteral("ffmpeg -r 25 -i ") + OutputTree::appDir() + QLatin1Char('/') + sceneB
                                + QStringLiteral("/render2d/render%d.jpg ") + OutputTree::appDir() + QLatin1Char('/') + sceneB
                                + QStringLiteral("/render2d/TALVE.avi");
        // indexOf gives -1 for a line that is absent, and doneB is known to be present, so this
        // proves both that the video line was printed and that it came later.
        QVERIFY(farm.console.indexOf(aviLine) > farm.console.indexOf(doneB));

        // The count of stored frames starts again after a job has ended.
        QVERIFY(storeFrame(jobA, tasksA.at(2)));
        // The full history of the counter: 1 to 4 for A, B, A, B, then 1 again for A's last frame,
        // since B's end reset it.
        QCOMPARE(farm.console.filter(QStringLiteral("resendCounter++ ")),
                 QStringList({QStringLiteral("resendCounter++ 1!!"), QStringLiteral("resendCounter++ 2!!"),
                              QStringLiteral("resendCounter++ 3!!"), QStringLiteral("resendCounter++ 4!!"),
                              QStringLiteral("resendCounter++ 1!!")}));
        QVERIFY(farm.console.contains(doneA));
        // The end of job A must not announce job B a second time.
        QCOMPARE(farm.console.count(doneB), 1);
        QCOMPARE(farm.reportedJobCount(), 0);
        QVERIFY(farm.engine.jobs().liveTasks().isEmpty());
    }

    // Only the text after the hash names the output directory. That piece is the registered scene
    // name, so cleanup still finds and removes it.
    void sceneNameWithHashKeepsItsLastPiece()
    {
        LoopbackFarm farm;
        QVERIFY(farm.isReady());
        const QString lastPiece = scene(QStringLiteral("hash"));
        const QString sceneName = QStringLiteral("shot#") + lastPiece;
        const QString jobID = farm.submit(sceneName, 5, 8);
        QVERIFY(!jobID.isEmpty());
        const QString taskID = farm.sendTo(worker(0));
        QVERIFY(!taskID.isEmpty());
        Result result = result2D(jobID, taskID, picture(Qt::magenta));
        QVERIFY(farm.store(result));

        QVERIFY(QFile::exists(OutputTree::appDir() + QLatin1Char('/') + lastPiece + QStringLiteral("/render2d/render5.jpg")));
        // Neither the whole name nor the part before the hash may become a directory.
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
        // Halves do not stand in for the plain picture when the result is not marked stereo.
        QTest::newRow("2D with only stereo halves") << false << false << true << true;
        // The stereo rows all carry the plain picture, so the missing half alone is the ground for
        // refusal.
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
        LoopbackFarm farm;
        QVERIFY(farm.isReady());
        const QString sceneName = scene(QStringLiteral("refused"));
        // A job of one frame: whatever waits in the queue afterwards can only be the refused
        // frame.
        const QString jobID = farm.submit(sceneName, 1, 1, false, stereo);
        QVERIFY(!jobID.isEmpty());
        const QString taskID = farm.sendTo(worker(0));
        QVERIFY(!taskID.isEmpty());
        StatusRecorder recorder(farm.engine);

        Result result = result2D(jobID, taskID, withImage ? picture(Qt::red) : QImage());
        result.stereo3D = stereo;
        if (withLeft)
            result.leftImage = picture(Qt::green);
        if (withRight)
            result.rightImage = picture(Qt::blue);
        // True here means that the result was dealt with, not that a frame was stored.
        QVERIFY(farm.store(result));

        QVERIFY(farm.console.contains(QStringLiteral("Result without its picture not stored, TaskID: ") + taskID));
        // A copy, so it must be taken after the result is handled to show the new state.
        const JobModel::Frame frame = farm.engine.jobs().job(jobID)->frames.value(1);
        QCOMPARE(frame.state(), JobModel::FrameState::Waiting);
        QCOMPARE(frame.failureReasons.size(), 1);
        QVERIFY(frame.queued);
        const TaskHandler &queues = farm.engine.queues();
        // The argument true selects the high-priority queue. The requeued task keeps its frame
        // number and its stereo flag, without which the worker would render the wrong kind of
        // picture.
        QCOMPARE(queues.waitingCount(true), 1);
        QCOMPARE(queues.waitingAt(true, 0).startFrame, 1);
        QCOMPARE(queues.waitingAt(true, 0).stereo3D, stereo);
        QCOMPARE(farm.engine.tasksOut(), 0);
        QCOMPARE(farm.reportedJobCount(), 1);
        // A refused result sends no status figures at all, and the check comes before any
        // directory is made for the scene.
        QVERIFY(recorder.seen.isEmpty());
        QVERIFY(!QDir(OutputTree::appDir()).exists(sceneName));
    }

    // A frame whose picture cannot be written is no stored frame yet: it is
    // held, named with the path and the reason, neither waiting nor out, and
    // the server's trouble is no failed attempt of the frame. It is stored
    // once it can be written.
    void unwritableFrameIsNotCounted()
    {
        LoopbackFarm farm;
        QVERIFY(farm.isReady());
        const QString sceneName = scene(QStringLiteral("unwritable"));
        const QString jobID = farm.submit(sceneName, 1, 2);
        QVERIFY(!jobID.isEmpty());
        // A file where the frame directory belongs: nothing can be made there.
        const QString out = OutputTree::appDir() + QLatin1Char('/') + sceneName;
        QVERIFY(QDir().mkpath(out));
        // A plain file under the directory's name stops its creation whatever rights the test runs
        // with; removing write permission would not stop root.
        QFile blocker(out + QStringLiteral("/render2d"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();

        const QString taskID = farm.sendTo(worker(0));
        QVERIFY(!taskID.isEmpty());
        Result result = result2D(jobID, taskID, picture(Qt::red));
        // Accepted although nothing reaches the disk: the engine now holds the picture itself, and
        // the worker need not render it again.
        QVERIFY(farm.store(result));

        const QString path = out + QStringLiteral("/render2d/render1.jpg");
        const QString notStored = QStringLiteral("Frame not stored, could not write ") + path;
        // The colon and space after the path show that a reason is appended, without fixing its
        // wording, which depends on the system.
        QVERIFY2(saidSomewhere(farm.console, notStored + QStringLiteral(": ")), qPrintable(farm.console.join('\n')));
        QTRY_VERIFY(farm.log().contains(notStored));
        // Meaningful only after the wait above: once the failure line has arrived, a line claiming
        // a save would be expected there too if one had been written.
        QVERIFY(!farm.log().contains(QStringLiteral("Saving file with TaskID: ")));
        const JobModel::Job *job = farm.engine.jobs().job(jobID);
        QCOMPARE(job->count(JobModel::FrameState::Stored), 0);
        QCOMPARE(job->frames.value(1).failureReasons, QStringList());
        // Not queued, so no worker gets the frame a second time while its picture is held.
        QVERIFY(!job->frames.value(1).queued);
        QCOMPARE(farm.engine.heldFrames().count(jobID), 1);
        QVERIFY(saidSomewhere(farm.console, QStringLiteral("kept in memory, written once there is room (1 held)")));
        QVERIFY(!job->ended());
        QVERIFY(!saidSomewhere(farm.console, QStringLiteral("finished")));

        // Clearing the path is all the test does. No result is sent again, so the held picture
        // must be written by the engine's own retry while the wait below runs the event loop.
        QVERIFY(QFile::remove(blocker.fileName()));
        QTRY_VERIFY_WITH_TIMEOUT(job->frames.value(1).stored, LoopbackFarm::waitMs);
        // Reading the size back, 96 by 54, shows that a complete picture was written and not just
        // an empty file.
        QCOMPARE(QImage(path).size(), picture(Qt::red).size());
        // Without a job the count covers all held frames, so nothing may be left in memory.
        QCOMPARE(farm.engine.heldFrames().count(), 0);
        QTRY_VERIFY(farm.log().contains(QStringLiteral("Saving file with TaskID: ") + taskID));
    }
};

// Creates a QCoreApplication, which is enough for QImage, the event loop and the application path
// that the output tree is built on; no display is needed.
QTEST_GUILESS_MAIN(TestStorage)
#include "tst_storage.moc"
