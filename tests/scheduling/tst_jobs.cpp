// The server's side of a job: dropping a scene and submitting it in the
// window, the engine queueing it, its dispatch hub handing tasks to workers,
// the resend of overdue tasks, and the console. The window's tests find its
// widgets by name and its engine by server(); the engine's tests drive an
// engine of their own, whose hub ticks only when they tick it.
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMimeData>
#include <QNetworkDatagram>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "app/dialog.h"
#include "server/serverengine.h"
#include "support/consolelines.h"
#include "support/enginefixture.h"
#include "support/tasksink.h"
#include "support/testfiles.h"
#include "support/windowwidget.h"
#include "taskhandlertestaccess.h"

using H = TaskHandlerTestAccess;

namespace {
const QString loopbackWorker = QStringLiteral("127.0.0.1");
const QString vethWorker = QStringLiteral("10.231.0.1");

// Server mode as the drop handlers see it, without starting the server: its
// hub timer would run ticks of its own between the test's steps.
void enterServerModeQuietly(Dialog &dialog)
{
    auto *server = windowWidget<QRadioButton>(dialog, "rb_Server");
    const QSignalBlocker blockServer(server);
    const QSignalBlocker blockAutoSelect(windowWidget<QRadioButton>(dialog, "rb_AutoSelect"));
    server->setChecked(true);
}

// The application delivers a drop only to the widget that accepted the drag
// entering it, so a drop comes after its drag.
bool dropUriList(Dialog &dialog, const QByteArray &uriList)
{
    QMimeData mime;
    mime.setData(QStringLiteral("text/uri-list"), uriList);
    QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&dialog, &enter);
    QDropEvent drop(QPointF(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&dialog, &drop);
    return drop.isAccepted();
}

QByteArray fileUri(const QString &path)
{
    return QUrl::fromLocalFile(path).toEncoded() + "\r\n";
}

// "Render" with the form as it is; the job its engine queued, empty when
// none came.
QString pressRender(Dialog &dialog)
{
    const int jobsBefore = dialog.server().jobs().jobIDs().size();
    windowWidget<QPushButton>(dialog, "btn_render")->click();
    if (!QTest::qWaitFor([&] { return dialog.server().jobs().jobIDs().size() > jobsBefore; }, EngineFixture::settleMs))
        return QString();
    return dialog.server().jobs().jobIDs().last();
}

// "Render" with nothing dropped since: the engine has no scene to read.
bool renderRefused(Dialog &dialog)
{
    const QString refusal = QStringLiteral("no file selected");
    const QStringList jobsBefore = dialog.server().jobs().jobIDs();
    const int refusalsBefore = serverConsoleLines(dialog).count(refusal);
    windowWidget<QPushButton>(dialog, "btn_render")->click();
    return QTest::qWaitFor([&] { return serverConsoleLines(dialog).count(refusal) > refusalsBefore; },
                           EngineFixture::settleMs)
           && serverConsoleLines(dialog).last() == refusal && dialog.server().jobs().jobIDs() == jobsBefore;
}

// The label shows the end of the path when the path is long.
bool labelShows(Dialog &dialog, const QString &path)
{
    const QString label = windowWidget<QLabel>(dialog, "lbl_filename")->text();
    return path.endsWith(label.startsWith(QLatin1String("...")) ? label.mid(3) : label);
}

// A scene file that is a named pipe: a read of it gets the bytes once the test
// lets them through (or after a few seconds, so that a server that waits on
// the read itself is not stuck for good).
class PipedScene
{
public:
    PipedScene(const QString &path, const QByteArray &bytes)
        : path(path)
    {
        made = ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
        if (made)
            writer = std::thread([this, bytes] { serve(bytes); });
    }
    ~PipedScene()
    {
        release();
        if (writer.joinable())
            writer.join();
        QFile::remove(path);
    }
    bool isMade() const { return made; }
    bool isWritten() const { return written; }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        releasedChanged.notify_all();
    }

private:
    void serve(const QByteArray &bytes)
    {
        // Blocks until the reader opens the pipe.
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY);
        if (fd < 0)
            return;
        {
            std::unique_lock<std::mutex> lock(mutex);
            releasedChanged.wait_for(lock, std::chrono::seconds(3), [this] { return released; });
        }
        const ssize_t sent = ::write(fd, bytes.constData(), size_t(bytes.size()));
        Q_UNUSED(sent);
        written = true;
        ::close(fd);
    }

    QString path;
    bool made = false;
    std::atomic<bool> written{false};
    std::mutex mutex;
    std::condition_variable releasedChanged;
    bool released = false;
    std::thread writer;
};

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
    file.write(bytes);
}

// The hub's tick calls the workers with the latest scene's digest; an answer
// counts as one to that call once the calls have carried it for a while,
// counted from a time no earlier than the call.
bool callWithTheScene(ServerEngine &engine)
{
    engine.tick();
    const qint64 calledAt = QDateTime::currentMSecsSinceEpoch();
    return QTest::qWaitFor(
        [&] { return QDateTime::currentMSecsSinceEpoch() - calledAt >= engine.settings().answerSettleMs; },
        int(engine.settings().answerSettleMs) + EngineFixture::settleMs);
}

// The render time the console reported for the frame stored last.
int lastRenderTime(const ConsoleLines &console)
{
    static const QRegularExpression line(QStringLiteral("^job render time:(-?\\d+) ms!$"));
    for (int i = console.all().size() - 1; i >= 0; --i) {
        const QRegularExpressionMatch match = line.match(console.all().at(i));
        if (match.hasMatch())
            return match.captured(1).toInt();
    }
    return -1;
}

// Two sends in one millisecond would share a send time.
bool nextMillisecond()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    return QTest::qWaitFor([&] { return QDateTime::currentMSecsSinceEpoch() > now; }, EngineFixture::settleMs);
}

QStringList drainDatagrams(QUdpSocket &socket)
{
    QStringList texts;
    while (socket.hasPendingDatagrams())
        texts << QString::fromUtf8(socket.receiveDatagram().data());
    return texts;
}

QList<int> frames(const QList<TaskHandler::taskStc> &list)
{
    QList<int> result;
    for (const TaskHandler::taskStc &task : list)
        result << task.startFrame;
    return result;
}

// The rows of a job's frame range, priority, kind and stereo, and the queue
// its tasks wait in.
void submissionRows()
{
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("end");
    QTest::addColumn<bool>("high");
    QTest::addColumn<bool>("cpu");
    QTest::addColumn<bool>("stereo");
    QTest::addColumn<QString>("list");

    QTest::newRow("one frame, high, CPU") << 7 << 7 << true << true << false << "cpuHigh";
    QTest::newRow("250 frames, high, CPU") << 0 << 249 << true << true << false << "cpuHigh";
    QTest::newRow("low, GPU, stereo") << 3 << 6 << false << false << true << "gpuLow";
    QTest::newRow("low, CPU") << 1 << 2 << false << true << false << "cpuLow";
    QTest::newRow("high, GPU") << 0 << 0 << true << false << false << "gpuHigh";
}
} // namespace

class TestJobs : public QObject
{
    Q_OBJECT

    std::unique_ptr<TaskSink> sink;
    QTemporaryDir scenes;
    QTemporaryDir files;

    ServerSettings settings() const { return EngineFixture::quietSettings(files.path()); }
    // For the cases that wait out the settle time of answers after a send
    // or a change of the called scene.
    ServerSettings shortSettle() const
    {
        ServerSettings limits = settings();
        limits.answerSettleMs = 300;
        return limits;
    }
    // For the case that waits until a listed worker counts as offline.
    ServerSettings shortOnlineAge() const
    {
        ServerSettings limits = settings();
        limits.onlineAgeLimitMs = 300;
        return limits;
    }
    QString log() const { return TestFiles::text(settings().logPath); }
    QString scenePath(const QString &name) const { return scenes.filePath(name); }

    QString makeScene(const QString &name, const QByteArray &bytes)
    {
        const QString path = scenePath(name);
        writeFile(path, bytes);
        return path;
    }

    // No further delivery arrives within a short wait.
    void expectNoMoreDeliveries(int count)
    {
        QTest::qWait(300);
        QCOMPARE(sink->count(), count);
    }

    // Drop, frame range, priority and kind as the user sets them, then
    // "Render"; the job the window's engine queued.
    QString submit(Dialog &dialog, const QString &path, int start, int end, bool high = true, bool cpu = true,
                   bool stereo = false)
    {
        if (!dropUriList(dialog, fileUri(path)))
            return QString();
        windowWidget<QSpinBox>(dialog, "sb_end")->setValue(end);
        QCoreApplication::processEvents();
        windowWidget<QSpinBox>(dialog, "sb_start")->setValue(start);
        QCoreApplication::processEvents();
        windowWidget<QRadioButton>(dialog, high ? "rb_high" : "rb_low")->setChecked(true);
        windowWidget<QRadioButton>(dialog, cpu ? "rb_CPU" : "rb_GPU")->setChecked(true);
        windowWidget<QCheckBox>(dialog, "cb_stereo3D")->setChecked(stereo);
        return pressRender(dialog);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(scenes.isValid());
        QVERIFY(files.isValid());
    }

    void init()
    {
        QFile::remove(settings().logPath);
        QFile::remove(settings().journalPath);
        sink = std::make_unique<TaskSink>();
        QVERIFY(sink->listen({loopbackWorker, vethWorker}, ServerSettings().workerTaskPort));
    }

    void cleanup() { sink.reset(); }

    // --- dropping a scene in the window -----------------------------------

    void dropScene_data()
    {
        QTest::addColumn<QStringList>("fileNames");
        QTest::addColumn<QByteArray>("firstContent");
        QTest::addColumn<bool>("taken");
        QTest::addColumn<QString>("expectedHash");

        QTest::newRow("a scene file") << QStringList{"abc.blend"} << QByteArray("abc") << true
                                      << "900150983cd24fb0d6963f7d28e17f72";
        QTest::newRow("an empty scene file")
            << QStringList{"empty.blend"} << QByteArray() << true << "d41d8cd98f00b204e9800998ecf8427e";
        QTest::newRow("two files: the first counts")
            << QStringList{"fox.blend", "other.blend"} << QByteArray("The quick brown fox jumps over the lazy dog")
            << true << "9e107d9d372bb6826bd81d3542a419d6";
        QTest::newRow("blanks and non-ASCII letters, sent percent-encoded")
            << QStringList{QString::fromUtf8("my scene \xc3\xa4\xc3\xb6/\xc3\xbc ber.blend")} << QByteArray("abc")
            << true << "900150983cd24fb0d6963f7d28e17f72";
        QTest::newRow("\"#\" and \"%\" in the name, sent percent-encoded")
            << QStringList{QStringLiteral("take #2 (100%).blend")} << QByteArray("abc") << true
            << "900150983cd24fb0d6963f7d28e17f72";
        QTest::newRow("not a scene file") << QStringList{"notes.txt"} << QByteArray("abc") << false << QString();
        QTest::newRow("upper-case extension is no scene")
            << QStringList{"shout.BLEND"} << QByteArray("abc") << false << QString();
    }

    // The dropped scene is the one "Render" submits, and its digest is the
    // one the engine's calls carry.
    void dropScene()
    {
        QFETCH(QStringList, fileNames);
        QFETCH(QByteArray, firstContent);
        QFETCH(bool, taken);
        QFETCH(QString, expectedHash);

        QByteArray uriList;
        QStringList paths;
        for (const QString &name : fileNames) {
            const QString path = scenePath(name);
            QDir().mkpath(QFileInfo(path).absolutePath());
            writeFile(path, paths.isEmpty() ? firstContent : QByteArray("second file"));
            paths << path;
            uriList += fileUri(path);
        }
        QVERIFY(!uriList.contains(' '));

        Dialog dialog;
        enterServerModeQuietly(dialog);
        const QString hashBefore = dialog.server().sceneDigest();
        QVERIFY(dropUriList(dialog, uriList));

        if (taken) {
            QCOMPARE(serverConsoleLines(dialog).last(), paths.first());
            QVERIFY(labelShows(dialog, paths.first()));
            // The scene is hashed off the window's thread.
            QTRY_COMPARE(dialog.server().sceneDigest(), expectedHash);
            const QString jobID = pressRender(dialog);
            QVERIFY(!jobID.isEmpty());
            QCOMPARE(dialog.server().jobs().job(jobID)->settings.scenePath, paths.first());
        } else {
            QCOMPARE(serverConsoleLines(dialog).last(),
                     QStringLiteral("Dude, what do you want from me? I don't know you!"));
            QCOMPARE(dialog.server().sceneDigest(), hashBefore);
            QVERIFY(renderRefused(dialog));
        }
    }

    void dropOutsideServerModeIsRefused()
    {
        const QString path = makeScene(QStringLiteral("refused.blend"), "abc");
        Dialog dialog;
        const QString consoleBefore = serverConsoleText(dialog);

        QMimeData mime;
        mime.setData(QStringLiteral("text/uri-list"), fileUri(path));
        QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&dialog, &enter);
        QVERIFY(!enter.isAccepted());
        QVERIFY(!dropUriList(dialog, fileUri(path)));
        QCOMPARE(serverConsoleText(dialog), consoleBefore);

        enterServerModeQuietly(dialog);
        QDragEnterEvent enterAsServer(QPoint(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&dialog, &enterAsServer);
        QVERIFY(enterAsServer.isAccepted());
        // The refused drop left no scene to render.
        QVERIFY(renderRefused(dialog));
    }

    void unreadableSceneKeepsHash()
    {
        const QString missing = scenePath(QStringLiteral("never-written.blend"));
        Dialog dialog;
        enterServerModeQuietly(dialog);
        const QString hashBefore = dialog.server().sceneDigest();
        QVERIFY(dropUriList(dialog, fileUri(missing)));
        QVERIFY(labelShows(dialog, missing));
        QCOMPARE(dialog.server().sceneDigest(), hashBefore);

        QVERIFY(renderRefused(dialog));
        QCOMPARE(dialog.server().sceneDigest(), hashBefore);
    }

    void labelCut_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("cut");
        QTest::newRow("50 characters shown whole") << 50 << false;
        QTest::newRow("51 characters cut") << 51 << true;
    }

    void labelCut()
    {
        QFETCH(int, length);
        QFETCH(bool, cut);
        const QString prefix = QStringLiteral("/tmp/");
        const QString suffix = QStringLiteral(".blend");
        const QString path = prefix + QString(length - prefix.size() - suffix.size(), QLatin1Char('x')) + suffix;
        QCOMPARE(path.size(), length);

        Dialog dialog;
        enterServerModeQuietly(dialog);
        QVERIFY(dropUriList(dialog, fileUri(path)));
        QCOMPARE(windowWidget<QLabel>(dialog, "lbl_filename")->text(),
                 cut ? QStringLiteral("...") + path.right(50) : path);
    }

    // --- the window's form and "Render" ------------------------------------

    void spinBoxCoupling()
    {
        Dialog dialog;
        auto *start = windowWidget<QSpinBox>(dialog, "sb_start");
        auto *end = windowWidget<QSpinBox>(dialog, "sb_end");
        // Each change is checked by a queued slot, so the user's next change
        // comes after it has run.
        end->setValue(10);
        QCoreApplication::processEvents();
        start->setValue(20);
        QTRY_COMPARE(start->value(), 10);
        QCOMPARE(end->value(), 10);

        start->setValue(5);
        QCoreApplication::processEvents();
        end->setValue(3);
        QTRY_COMPARE(end->value(), 5);
        QCOMPARE(start->value(), 5);
    }

    void renderSubmitsTheForm_data() { submissionRows(); }

    // The form becomes the job's settings, and is empty again for the next
    // job: a second "Render" has no scene.
    void renderSubmitsTheForm()
    {
        QFETCH(int, start);
        QFETCH(int, end);
        QFETCH(bool, high);
        QFETCH(bool, cpu);
        QFETCH(bool, stereo);

        const QString path = makeScene(QStringLiteral("city.blend"), "city scene");
        Dialog dialog;
        enterServerModeQuietly(dialog);
        const QString jobID = submit(dialog, path, start, end, high, cpu, stereo);
        QVERIFY(!jobID.isEmpty());
        QTRY_COMPARE(serverConsoleLines(dialog).last(), QStringLiteral("file in queue"));

        const JobModel::Job *job = dialog.server().jobs().job(jobID);
        QCOMPARE(job->settings.scenePath, path);
        QCOMPARE(job->settings.startFrame, start);
        QCOMPARE(job->settings.endFrame, end);
        QCOMPARE(job->settings.cpu, cpu);
        QCOMPARE(job->settings.stereo3D, stereo);
        QCOMPARE(job->settings.priority, short(high ? 0 : 2));
        QVERIFY(!job->settings.video);

        QTRY_COMPARE(windowWidget<QSpinBox>(dialog, "sb_start")->value(), 0);
        QCOMPARE(windowWidget<QSpinBox>(dialog, "sb_end")->value(), 0);
        QCOMPARE(windowWidget<QLabel>(dialog, "lbl_filename")->text(), QStringLiteral("<insert file>"));
        QVERIFY(renderRefused(dialog));
        QCOMPARE(dialog.server().jobs().jobIDs().size(), 1);
    }

    void simpleAndExpertViews()
    {
        Dialog dialog;
        auto *console = windowWidget<QPlainTextEdit>(dialog, "txtConsole");
        auto *options = windowWidget<QWidget>(dialog, "RenderOptionFrame");
        auto *webView = windowWidget<QWidget>(dialog, "webView");
        auto *expert = windowWidget<QPushButton>(dialog, "btn_expertmode");
        auto *simple = windowWidget<QPushButton>(dialog, "btn_simplemode");
        expert->click();
        QTRY_VERIFY(!console->isHidden());
        QVERIFY(!options->isHidden());
        QVERIFY(webView->isHidden());
        QVERIFY(expert->isHidden());
        QVERIFY(!simple->isHidden());

        simple->click();
        QTRY_VERIFY(console->isHidden());
        QVERIFY(options->isHidden());
        QVERIFY(!webView->isHidden());
        QVERIFY(!expert->isHidden());
        QVERIFY(simple->isHidden());

        windowWidget<QPushButton>(dialog, "btn_Debug")->click();
        QTRY_COMPARE(serverConsoleLines(dialog).last(), QStringLiteral("JobQueue: number of unfinished jobs 0"));
        expert->click();
        QTRY_VERIFY(!console->isHidden());
        QCOMPARE(serverConsoleLines(dialog).last(), QStringLiteral("JobQueue: number of unfinished jobs 0"));
    }

    // The send's progress shows in the window's bar, which is empty again
    // once the task has gone.
    void sendProgressShown()
    {
        const QString path = makeScene(QStringLiteral("progress.blend"), QByteArray(256 * 1024, 'p'));
        Dialog dialog;
        enterServerModeQuietly(dialog);
        auto *bar = windowWidget<QProgressBar>(dialog, "pb_sendFile");
        QSignalSpy shown(bar, &QProgressBar::valueChanged);
        dialog.server().takeFreeAnswer(loopbackWorker, false);
        QVERIFY(!submit(dialog, path, 1, 1).isEmpty());
        QTRY_COMPARE(sink->count(), 1);
        QTRY_COMPARE(bar->value(), 0);
        QVERIFY(std::any_of(shown.cbegin(), shown.cend(),
                            [](const QList<QVariant> &value) { return value.first().toInt() == 100; }));
    }

    // --- the engine takes a job --------------------------------------------

    void submittedJobIsQueued_data() { submissionRows(); }

    void submittedJobIsQueued()
    {
        QFETCH(int, start);
        QFETCH(int, end);
        QFETCH(bool, high);
        QFETCH(bool, cpu);
        QFETCH(bool, stereo);
        QFETCH(QString, list);

        const QString path = makeScene(QStringLiteral("city.blend"), "city scene");
        ServerEngine engine(settings());
        ConsoleLines console(engine);
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        const QString jobID = EngineFixture::submit(engine, EngineFixture::job(path, start, end, cpu, high, stereo));
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        QVERIFY(!jobID.isEmpty());
        QCOMPARE(console.last(), QStringLiteral("file in queue"));

        const int count = end - start + 1;
        QCOMPARE(engine.jobs().jobIDs(), QStringList{jobID});
        const JobModel::Job *job = engine.jobs().job(jobID);
        QCOMPARE(job->frameCount(), count);
        QCOMPARE(job->count(JobModel::FrameState::Waiting), count);
        QCOMPARE(job->settings.cpu, cpu);
        QCOMPARE(job->settings.stereo3D, stereo);
        QCOMPARE(job->settings.priority, short(high ? 0 : 2));
        QCOMPARE(TestFiles::bytes(job->sceneFile), QByteArray("city scene"));
        QCOMPARE(job->digest, JobModel::digestOf("city scene"));
        QCOMPARE(engine.sceneDigest(), job->digest);
        QVERIFY(jobID.endsWith(QLatin1String("city.blend")));
        const qint64 submittedAt = jobID.chopped(int(qstrlen("city.blend"))).toLongLong();
        QVERIFY(submittedAt >= before && submittedAt <= after);

        TaskHandler handler = engine.queues();
        const QMap<QString, QList<TaskHandler::taskStc> *> lists{{"cpuHigh", &H::cpuHigh(handler)},
                                                                 {"cpuLow", &H::cpuLow(handler)},
                                                                 {"gpuHigh", &H::gpuHigh(handler)},
                                                                 {"gpuLow", &H::gpuLow(handler)}};
        for (auto other = lists.cbegin(); other != lists.cend(); ++other)
            if (other.key() != list)
                QVERIFY2(other.value()->isEmpty(), qPrintable(other.key()));
        const QList<TaskHandler::taskStc> &queued = *lists.value(list);
        QList<int> expectedFrames;
        for (int frame = start; frame <= end; ++frame)
            expectedFrames << frame;
        QCOMPARE(frames(queued), expectedFrames);
        for (const TaskHandler::taskStc &task : queued) {
            QCOMPARE(task.totalFrames, count);
            QCOMPARE(task.renderEngine, QStringLiteral("BLENDER"));
            QCOMPARE(task.cpu, cpu);
            QCOMPARE(task.stereo3D, stereo);
            QCOMPARE(task.filePath, path);
            QCOMPARE(task.jobID, jobID);
        }
        QCOMPARE(handler.getJobCount(), 1);
    }

    void unreadableSceneMakesNoJob()
    {
        ServerEngine engine(settings());
        ConsoleLines console(engine);
        const QString hashBefore = engine.sceneDigest();
        const QString jobID = engine.submit(EngineFixture::job(scenePath(QStringLiteral("never-written.blend")), 1, 2));
        QVERIFY(!jobID.isEmpty());
        QTRY_COMPARE(console.last(), QStringLiteral("no file selected"));
        QVERIFY(engine.jobs().jobIDs().isEmpty());
        QCOMPARE(engine.queues().waitingCount(true), 0);
        QCOMPARE(engine.sceneDigest(), hashBefore);
    }

    // A submitted scene is read off the engine's thread: a scene that takes
    // long to read leaves the engine answering meanwhile, and the job holds
    // the bytes read then.
    void sceneIsReadOffTheServerThread()
    {
        const QString path = makeScene(QStringLiteral("slow.blend"), "as dropped");
        ServerEngine engine(settings());
        ConsoleLines console(engine);
        engine.setScene(path);
        QTRY_COMPARE(engine.sceneDigest(), JobModel::digestOf("as dropped"));
        // Saved again since, to a disk that is slow to give it.
        QVERIFY(QFile::remove(path));
        const QByteArray bytes("as saved on a slow disk");
        PipedScene scene(path, bytes);
        QVERIFY(scene.isMade());

        const QString jobID = engine.submit(EngineFixture::job(path, 0, 0));
        QVERIFY(!jobID.isEmpty());
        QCoreApplication::processEvents();
        QVERIFY(!scene.isWritten());
        QVERIFY(engine.jobs().jobIDs().isEmpty());

        scene.release();
        QTRY_COMPARE(engine.jobs().jobIDs(), QStringList{jobID});
        const JobModel::Job *job = engine.jobs().job(jobID);
        QCOMPARE(TestFiles::bytes(job->sceneFile), bytes);
        QCOMPARE(job->digest, JobModel::digestOf(bytes));
        QCOMPARE(engine.sceneDigest(), job->digest);
        QCOMPARE(console.last(), QStringLiteral("file in queue"));
    }

    void secondJobQueuesBehindFirst()
    {
        const QString first = makeScene(QStringLiteral("first.blend"), "first");
        const QString second = makeScene(QStringLiteral("second.blend"), "second");
        ServerEngine engine(settings());
        ConsoleLines console(engine);
        QVERIFY(!EngineFixture::submit(engine, EngineFixture::job(first, 0, 1)).isEmpty());
        QVERIFY(!EngineFixture::submit(engine, EngineFixture::job(second, 4, 5)).isEmpty());

        TaskHandler handler = engine.queues();
        const QList<TaskHandler::taskStc> &queued = H::cpuHigh(handler);
        QCOMPARE(frames(queued), (QList<int>{0, 1, 4, 5}));
        QCOMPARE(queued.at(2).filePath, second);
        QCOMPARE(handler.getJobCount(), 2);

        engine.reportJobQueue();
        QCOMPARE(console.last(), QStringLiteral("JobQueue: number of unfinished jobs 2"));
    }

    // --- the dispatch hub ---------------------------------------------------

    void submittedSceneGoesToTwoCpuWorkers()
    {
        QByteArray sceneBytes;
        for (int i = 0; i < 300; ++i)
            sceneBytes += "scene line " + QByteArray::number(i) + '\n';
        const QString path = makeScene(QStringLiteral("farm.blend"), sceneBytes);

        QUdpSocket workerCalls;
        QVERIFY(workerCalls.bind(QHostAddress::AnyIPv4, ServerSettings().workerUdpPort, QUdpSocket::ShareAddress));

        ServerEngine engine(settings());
        const QString jobID = EngineFixture::submit(engine, EngineFixture::job(path, 0, 2));
        QVERIFY(!jobID.isEmpty());
        engine.takeFreeAnswer(loopbackWorker, false);
        engine.takeFreeAnswer(vethWorker, false);
        QSignalSpy renderNodes(&engine, &ServerEngine::setRenderNodes);
        QSignalSpy progress(&engine, &ServerEngine::sendProgress);

        engine.tick();

        QVERIFY(engine.freeWorkers(false).isEmpty());
        QCOMPARE(engine.tasksOut(), 2);
        TaskHandler handler = engine.queues();
        QCOMPARE(frames(H::cpuHigh(handler)), QList<int>{2});
        QCOMPARE(renderNodes.size(), 1);
        QCOMPARE(renderNodes.first().first().toInt(), 2);

        QTRY_COMPARE(sink->count(), 2);
        QTRY_VERIFY(!progress.isEmpty() && progress.last().first().toInt() == 0);
        QMap<QString, WireTask> byWorker;
        for (const TaskSink::Delivery &delivery : sink->deliveries())
            byWorker.insert(delivery.workerAddress, delivery.task);
        QCOMPARE(byWorker.keys(), (QStringList{vethWorker, loopbackWorker}));
        const QRegularExpression taskIdForm(QStringLiteral("^(\\d{13})#(\\d+)#3#farm\\.blend$"));
        for (const QString &address : byWorker.keys()) {
            const WireTask &task = byWorker[address];
            QVERIFY(task.exact);
            QCOMPARE(task.tag, QStringLiteral("TALVE_TASK"));
            QCOMPARE(task.jobID, jobID);
            QCOMPARE(task.startFrame, qint16(address == loopbackWorker ? 0 : 1));
            QCOMPARE(task.totalFrames, qint16(3));
            QCOMPARE(task.renderEngine, QStringLiteral("BLENDER"));
            QVERIFY(task.cpu);
            QVERIFY(!task.stereo3D);
            QCOMPARE(task.blendFile, sceneBytes);
            const QRegularExpressionMatch match = taskIdForm.match(task.taskID);
            QVERIFY2(match.hasMatch(), qPrintable(task.taskID));
            QCOMPARE(match.captured(2).toInt(), int(task.startFrame));

            const JobModel::Attempt *attempt = engine.jobs().attempt(task.taskID);
            QVERIFY(attempt);
            QCOMPARE(attempt->worker, address);
            QCOMPARE(engine.jobs().jobOfTask(task.taskID), jobID);
            QCOMPARE(engine.jobs().frameOfTask(task.taskID), int(task.startFrame));
        }
        QCOMPARE(engine.jobs().liveTasks().size(), 2);
        QTRY_VERIFY(log().contains(QStringLiteral("Task with taskId: ") + byWorker[vethWorker].taskID
                                   + QStringLiteral(" sent to: ") + vethWorker + QStringLiteral("\n")));
        QVERIFY(log().contains(QStringLiteral("Task with taskId: ") + byWorker[loopbackWorker].taskID
                               + QStringLiteral(" sent to: ") + loopbackWorker + QStringLiteral("\n")));

        // With the CPU list empty the tick ends calling for workers.
        QStringList calls;
        QTRY_VERIFY((calls += drainDatagrams(workerCalls)).size() >= 2);
        QCOMPARE(calls.mid(0, 2), (QStringList{QStringLiteral("BLENDER"), QStringLiteral("#") + engine.sceneDigest()}));
    }

    // A worker listed free when a job is submitted gets its task then, not
    // at the hub's next tick.
    void listedWorkerStartsAtSubmit()
    {
        const QString path = makeScene(QStringLiteral("at-render.blend"), "at render");
        ServerEngine engine(settings());
        engine.takeFreeAnswer(loopbackWorker, false);
        QCOMPARE(engine.freeWorkers(false).size(), 1);
        QVERIFY(!EngineFixture::submit(engine, EngineFixture::job(path, 4, 5)).isEmpty());
        QVERIFY(engine.freeWorkers(false).isEmpty());
        TaskHandler handler = engine.queues();
        QCOMPARE(frames(H::cpuHigh(handler)), QList<int>{5});
        QTRY_COMPARE(sink->count(), 1);
        QCOMPARE(sink->deliveries().first().workerAddress, loopbackWorker);
        QCOMPARE(sink->deliveries().first().task.startFrame, qint16(4));
    }

    // A free answer while tasks wait gets that worker one task at once, not
    // at the next tick; the same answer again, or one sent before the task
    // reached the worker, gets it no second task.
    void freeAnswerGetsOneTaskAtOnce()
    {
        const QString path = makeScene(QStringLiteral("at-once.blend"), "at once");
        ServerEngine engine(settings());
        engine.start();
        QVERIFY(!EngineFixture::submit(engine, EngineFixture::job(path, 1, 3)).isEmpty());

        engine.takeFreeAnswer(loopbackWorker, false);
        engine.takeFreeAnswer(loopbackWorker, false);
        QTRY_COMPARE(sink->count(), 1);
        QCOMPARE(sink->deliveries().first().workerAddress, loopbackWorker);
        QCOMPARE(sink->deliveries().first().task.startFrame, qint16(1));
        QTRY_COMPARE(engine.workers().worker(loopbackWorker)->sendsInFlight, 0);
        engine.takeFreeAnswer(loopbackWorker, false);
        expectNoMoreDeliveries(1);
        QCOMPARE(engine.tasksOut(), 1);
        QVERIFY(engine.freeWorkers(false).isEmpty());

        // Another worker's answer gets it the next task.
        engine.takeFreeAnswer(vethWorker, false);
        QTRY_COMPARE(sink->count(), 2);
        QCOMPARE(sink->deliveries().last().workerAddress, vethWorker);
        QCOMPARE(sink->deliveries().last().task.startFrame, qint16(2));

        // A worker announces itself free right after its upload, and the
        // announcement may come before its result: once the result is in,
        // the worker gets the next task.
        QTRY_COMPARE(engine.workers().worker(vethWorker)->sendsInFlight, 0);
        engine.takeFreeAnswer(vethWorker, false);
        expectNoMoreDeliveries(2);
        const WireTask delivered = sink->deliveries().last().task;
        QVERIFY(EngineFixture::deliver(engine, delivered.taskID, vethWorker));
        QTRY_COMPARE(sink->count(), 3);
        QCOMPARE(sink->deliveries().last().workerAddress, vethWorker);
        QCOMPARE(sink->deliveries().last().task.startFrame, qint16(3));
    }

    // A flood of forged free answers, one datagram from each of thousands of
    // addresses where nothing listens, while a real worker answers as workers
    // do: the tasks that went to forged addresses come back at once, and
    // every frame goes to the real worker.
    void forgedAnswersDoNotKeepTasks()
    {
        const QString path = makeScene(QStringLiteral("forged.blend"), "forged");
        ServerEngine engine(shortSettle());
        engine.start();
        QVERIFY(!EngineFixture::submit(engine, EngineFixture::job(path, 1, 3)).isEmpty());

        const auto realWorkerAnswers = [&engine] {
            engine.handleDatagram("BLENDER1", QHostAddress(loopbackWorker));
            engine.handleDatagram("#--no-scene-file-held-by-worker--", QHostAddress(loopbackWorker));
        };
        realWorkerAnswers();
        for (int i = 0; i < 3000; ++i)
            engine.handleDatagram("BLENDER1",
                                  QHostAddress(QStringLiteral("127.1.%1.%2").arg(i / 250).arg(i % 250 + 1)));
        QCoreApplication::processEvents();

        for (int round = 0; round < 200 && sink->count() < 3; ++round) {
            QTest::qWait(int(engine.settings().answerSettleMs) / 4);
            // The real worker answers each task it took before it answers free.
            if (engine.workers().worker(loopbackWorker)->sendsInFlight == 0) {
                const QString taskID = EngineFixture::taskTo(engine, loopbackWorker);
                if (!taskID.isEmpty())
                    QVERIFY(EngineFixture::deliver(engine, taskID, loopbackWorker));
                realWorkerAnswers();
            }
            QCoreApplication::processEvents();
            engine.tick();
        }
        QCOMPARE(sink->count(), 3);
        QList<int> delivered;
        for (const TaskSink::Delivery &delivery : sink->deliveries()) {
            QCOMPARE(delivery.workerAddress, loopbackWorker);
            delivered << delivery.task.startFrame;
        }
        std::sort(delivered.begin(), delivered.end());
        QCOMPARE(delivered, (QList<int>{1, 2, 3}));
        QVERIFY(engine.workers().addresses().size() <= WorkerRoster::maxWorkers);
        QVERIFY(engine.freeWorkers(false).size() <= 1024);
    }

    void gpuWorkerGetsNoCpuTask()
    {
        const QString path = makeScene(QStringLiteral("cpu-only.blend"), "cpu only");
        ServerEngine engine(settings());
        QVERIFY(!EngineFixture::submit(engine, EngineFixture::job(path, 0, 2)).isEmpty());
        engine.takeFreeAnswer(loopbackWorker, true);
        QSignalSpy renderNodes(&engine, &ServerEngine::setRenderNodes);

        engine.tick();

        QCOMPARE(engine.freeWorkers(true).size(), 1);
        TaskHandler handler = engine.queues();
        QCOMPARE(frames(H::cpuHigh(handler)), (QList<int>{0, 1, 2}));
        QCOMPARE(engine.tasksOut(), 0);
        QCOMPARE(renderNodes.size(), 1);
        QCOMPARE(renderNodes.first().first().toInt(), 0);
        expectNoMoreDeliveries(0);
        QVERIFY(engine.jobs().liveTasks().isEmpty());
    }

    void cachedWorker_data()
    {
        QTest::addColumn<QString>("answered");
        QTest::addColumn<bool>("newerSceneDropped");
        QTest::addColumn<bool>("sentSinceAnswer");
        QTest::addColumn<bool>("expectEmptyScene");

        QTest::newRow("never answered: the whole file") << QString() << false << false << false;
        QTest::newRow("answered the job's scene: empty file") << "job" << false << false << true;
        QTest::newRow("answered another scene: the whole file") << "other" << false << false << false;
        QTest::newRow("answered the job's scene, a newer scene dropped while it renders: empty file")
            << "job" << true << false << true;
        QTest::newRow("answered the job's scene, a task went to it since: the whole file")
            << "job" << false << true << false;
    }

    // A worker gets an empty scene only when its last answer since anything
    // went to it shows that it holds this job's own scene, answered to calls
    // that had carried that scene's digest for a while. A scene dropped or a
    // job submitted while the job renders leaves the calls with its scene.
    void cachedWorker()
    {
        QFETCH(QString, answered);
        QFETCH(bool, newerSceneDropped);
        QFETCH(bool, sentSinceAnswer);
        QFETCH(bool, expectEmptyScene);

        const QByteArray sceneBytes("older scene, frames 5 and 6");
        const QString path = makeScene(QStringLiteral("older.blend"), sceneBytes);
        const QString newer = makeScene(QStringLiteral("newer.blend"), "newer scene");
        const QString another = makeScene(QStringLiteral("another.blend"), "another job's scene");
        const QString later = makeScene(QStringLiteral("later.blend"), "a job submitted later");
        ServerEngine engine(shortSettle());
        // Its frame waits ahead of the job's own.
        if (sentSinceAnswer)
            QVERIFY(!EngineFixture::submit(engine, EngineFixture::job(another, 1, 1)).isEmpty());
        const QString jobID = EngineFixture::submit(engine, EngineFixture::job(path, 5, 6));
        QVERIFY(!jobID.isEmpty());
        if (!answered.isEmpty()) {
            QVERIFY(callWithTheScene(engine));
            const QByteArray digest
                = JobModel::digestOf(answered == QLatin1String("job") ? sceneBytes : "newer scene").toLatin1();
            engine.handleDatagram("#" + digest, QHostAddress(loopbackWorker));
        }
        if (sentSinceAnswer) {
            const QString taskID = EngineFixture::sendNext(engine, loopbackWorker);
            QVERIFY(!taskID.isEmpty());
            QVERIFY(engine.jobs().jobOfTask(taskID) != jobID);
            QVERIFY(EngineFixture::deliver(engine, taskID, loopbackWorker));
        }
        if (newerSceneDropped) {
            engine.setScene(newer);
            // Scenes are read one after the other: the drop has been read
            // once the later job is in.
            QVERIFY(!EngineFixture::submit(engine, EngineFixture::job(later, 1, 1)).isEmpty());
            QCOMPARE(engine.sceneDigest(), JobModel::digestOf(sceneBytes));
        }

        const QString taskID = EngineFixture::sendNext(engine, loopbackWorker);
        QCOMPARE(engine.jobs().jobOfTask(taskID), jobID);
        QTRY_VERIFY(!sink->deliveries().isEmpty() && sink->deliveries().last().task.jobID == jobID);
        const WireTask &task = sink->deliveries().last().task;
        QVERIFY(task.exact);
        QCOMPARE(task.startFrame, qint16(5));
        QCOMPARE(task.blendFile, expectEmptyScene ? QByteArray() : sceneBytes);
    }

    // A worker that answered scene A's digest gets A's frame empty though a
    // later job of scene B waits: the calls carry the scene of the job whose
    // frames go out (a worker's own cache mark compares with it). They turn
    // to B once A's empty task has had time to arrive. Once B went whole to
    // a worker and it answered B's digest to calls of B, B's next frame goes
    // to it empty. Saving the file again while its job runs changes nothing
    // of what the job sends.
    void jobsKeepTheirOwnScene()
    {
        const QByteArray sceneA("scene A, red");
        const QByteArray sceneB("scene B, blue");
        const QString pathA = makeScene(QStringLiteral("a.blend"), sceneA);
        const QString pathB = makeScene(QStringLiteral("b.blend"), sceneB);
        ServerEngine engine(shortSettle());
        QVERIFY(!EngineFixture::submit(engine, EngineFixture::job(pathA, 1, 1)).isEmpty());
        QVERIFY(callWithTheScene(engine));
        engine.handleDatagram("#" + JobModel::digestOf(sceneA).toLatin1(), QHostAddress(loopbackWorker));
        QVERIFY(engine.workers().worker(loopbackWorker)->markAgrees);
        QVERIFY(!EngineFixture::submit(engine, EngineFixture::job(pathB, 1, 2)).isEmpty());
        writeFile(pathB, "scene B saved again while it renders");

        engine.takeFreeAnswer(loopbackWorker, false);
        engine.takeFreeAnswer(vethWorker, false);
        engine.tick();
        QCOMPARE(engine.sceneDigest(), JobModel::digestOf(sceneA));
        QTRY_COMPARE(sink->count(), 2);
        QMap<QString, WireTask> byWorker;
        for (const TaskSink::Delivery &delivery : sink->deliveries())
            byWorker.insert(delivery.workerAddress, delivery.task);
        QVERIFY(byWorker.value(loopbackWorker).jobID.endsWith(QLatin1String("a.blend")));
        QCOMPARE(byWorker.value(loopbackWorker).blendFile, QByteArray());
        QVERIFY(byWorker.value(vethWorker).jobID.endsWith(QLatin1String("b.blend")));
        QCOMPARE(byWorker.value(vethWorker).startFrame, qint16(1));
        QCOMPARE(byWorker.value(vethWorker).blendFile, sceneB);
        // The calls carry B from the first tick after the settle.
        QVERIFY(callWithTheScene(engine));
        QVERIFY(callWithTheScene(engine));
        QCOMPARE(engine.sceneDigest(), JobModel::digestOf(sceneB));
        const qint64 calledWithB = QDateTime::currentMSecsSinceEpoch() - engine.settings().answerSettleMs;

        // The calls have carried B's digest for a while, and the send is
        // past, when the veth worker answers it: its own mark agrees, B's
        // next frame goes to it empty.
        QTRY_COMPARE(engine.workers().worker(vethWorker)->sendsInFlight, 0);
        const qint64 settledFrom = qMax(calledWithB, engine.workers().worker(vethWorker)->lastSendEndMs);
        QVERIFY(QTest::qWaitFor(
            [&] { return QDateTime::currentMSecsSinceEpoch() - settledFrom >= engine.settings().answerSettleMs; },
            int(engine.settings().answerSettleMs) + EngineFixture::settleMs));
        engine.handleDatagram("#" + JobModel::digestOf(sceneB).toLatin1(), QHostAddress(vethWorker));
        // Its first frame's result is in: the worker may take the next.
        QVERIFY(EngineFixture::deliver(engine, EngineFixture::taskTo(engine, vethWorker), vethWorker));
        sink->clear();
        QVERIFY(!EngineFixture::sendNext(engine, vethWorker).isEmpty());
        QTRY_COMPARE(sink->count(), 1);
        QCOMPARE(sink->deliveries().first().task.startFrame, qint16(2));
        QCOMPARE(sink->deliveries().first().task.blendFile, QByteArray());
        QCOMPARE(engine.queues().waitingCount(true), 0);
    }

    void offlineWorker_data()
    {
        QTest::addColumn<bool>("secondWorkerOnline");
        QTest::addColumn<int>("expectedSends");
        QTest::addColumn<QList<int>>("framesLeft");

        QTest::newRow("offline worker alone: task stays at the head") << false << 0 << QList<int>{0, 1};
        QTest::newRow("offline, then online: the head goes to the online one") << true << 1 << QList<int>{1};
    }

    // A listed worker that has not answered free for long is offline in the
    // list: the hub drops it from the list and gives its task to no one.
    void offlineWorker()
    {
        QFETCH(bool, secondWorkerOnline);
        QFETCH(int, expectedSends);
        QFETCH(QList<int>, framesLeft);

        const QString path = makeScene(QStringLiteral("offline.blend"), "offline");
        ServerEngine engine(shortOnlineAge());
        QVERIFY(!EngineFixture::submit(engine, EngineFixture::job(path, 0, 1)).isEmpty());
        engine.takeFreeAnswer(loopbackWorker, false);
        // Workers answer every hash call; an answer marks the listed workers
        // whose free answers are too old as offline.
        const auto listedOffline = [&engine] {
            engine.handleDatagram("#--no-scene-file-held-by-worker--", QHostAddress(loopbackWorker));
            return !engine.freeWorkers(false).isEmpty() && !engine.freeWorkers(false).first().online;
        };
        for (int call = 0; call < 200 && !listedOffline(); ++call)
            QTest::qWait(50);
        QVERIFY(!engine.freeWorkers(false).first().online);
        if (secondWorkerOnline)
            engine.takeFreeAnswer(vethWorker, false);
        QCOMPARE(engine.freeWorkers(false).size(), secondWorkerOnline ? 2 : 1);

        engine.tick();

        QVERIFY(engine.freeWorkers(false).isEmpty());
        TaskHandler handler = engine.queues();
        QCOMPARE(frames(H::cpuHigh(handler)), framesLeft);
        QCOMPARE(engine.tasksOut(), expectedSends);
        if (expectedSends > 0) {
            QTRY_COMPARE(sink->count(), expectedSends);
            QCOMPARE(sink->deliveries().first().workerAddress, vethWorker);
            QCOMPARE(sink->deliveries().first().task.startFrame, qint16(0));
        }
        expectNoMoreDeliveries(expectedSends);
    }

    // Nothing listens there: the frame comes back at once, at high priority,
    // and the address is not tried again for a while. An unreachable worker
    // is no fault of the frame.
    void refusedTransferComesBackAtOnce()
    {
        const QString path = makeScene(QStringLiteral("refused-transfer.blend"), "refused");
        ServerEngine engine(settings());
        ConsoleLines console(engine);
        const QString jobID = EngineFixture::submit(engine, EngineFixture::job(path, 3, 3, true, false));
        QVERIFY(!jobID.isEmpty());
        const QString unreachable = QStringLiteral("127.0.0.2");
        engine.takeFreeAnswer(unreachable, false);

        engine.tick();

        QTRY_VERIFY(console.text().contains(QLatin1String("socket: NOT CONNECTED! ")));
        QTRY_VERIFY(engine.jobs().job(jobID)->frames.value(3).queued);
        QCOMPARE(engine.jobs().job(jobID)->frames.value(3).failureReasons.size(), 0);
        TaskHandler handler = engine.queues();
        QCOMPARE(frames(H::cpuHigh(handler)), QList<int>{3});
        QCOMPARE(engine.tasksOut(), 0);
        QVERIFY(engine.workers().isUnreachable(unreachable, QDateTime::currentMSecsSinceEpoch()));
        QVERIFY(console.all().contains(QStringLiteral("job successfully requeued! ")));
        QTRY_VERIFY(log().contains(QStringLiteral("socket: NOT CONNECTED! The following error occurred: ")));
        QTRY_VERIFY(log().contains(QStringLiteral("#3#1#refused-transfer.blend sent to: 127.0.0.2\n")));
        QVERIFY(!log().contains(QStringLiteral("Task with taskId: socket")));

        // Listed again, the address gets nothing while it is paused.
        engine.takeFreeAnswer(unreachable, false);
        QVERIFY(engine.freeWorkers(false).isEmpty());
    }

    // --- render times and resend -------------------------------------------

    // Each stored frame is counted on the console with its render time, the
    // count starting afresh with the next job. An overdue task is measured
    // by the longest of the latest ten render times of the job that stored
    // a frame last.
    void renderTimeWindow()
    {
        const QString path = makeScene(QStringLiteral("times.blend"), "times");
        const QString nextPath = makeScene(QStringLiteral("next-times.blend"), "next times");
        ServerEngine engine(settings());
        ConsoleLines console(engine);
        QCOMPARE(engine.jobs().recentMaxRenderTime(), 0);
        const QString jobID = EngineFixture::submit(engine, EngineFixture::job(path, 1, 12));
        QVERIFY(!jobID.isEmpty());

        // The first frame takes a while to render.
        const QString slow = EngineFixture::sendNext(engine, loopbackWorker);
        QVERIFY(EngineFixture::outLongerThan(engine, slow, 400));
        QVERIFY(EngineFixture::deliver(engine, slow, loopbackWorker));
        QList<int> times{lastRenderTime(console)};
        QVERIFY2(times.first() > 400, qPrintable(console.text()));
        QCOMPARE(console.all().mid(console.all().size() - 2),
                 (QStringList{QStringLiteral("resendCounter++ 1!!"),
                              QStringLiteral("job render time:%1 ms!").arg(times.first())}));
        QCOMPARE(engine.jobs().recentMaxRenderTime(), times.first());

        for (int stored = 2; stored <= 11; ++stored) {
            const QString taskID = EngineFixture::sendNext(engine, loopbackWorker);
            QVERIFY(EngineFixture::deliver(engine, taskID, loopbackWorker));
            QCOMPARE(console.all().at(console.all().size() - 2), QStringLiteral("resendCounter++ %1!!").arg(stored));
            times << lastRenderTime(console);
            const QList<int> latest = times.mid(qMax(0, times.size() - JobModel::renderTimesWindow));
            QCOMPARE(engine.jobs().recentMaxRenderTime(), *std::max_element(latest.cbegin(), latest.cend()));
        }
        QCOMPARE(engine.jobs().job(jobID)->maxRenderTime(), engine.jobs().recentMaxRenderTime());

        const QString last = EngineFixture::sendNext(engine, loopbackWorker);
        QVERIFY(EngineFixture::deliver(engine, last, loopbackWorker));
        QVERIFY(console.all().contains(QStringLiteral("project ") + jobID + QStringLiteral(" finished successfuly")));

        const QString nextJob = EngineFixture::submit(engine, EngineFixture::job(nextPath, 1, 2));
        QVERIFY(!nextJob.isEmpty());
        const QString first = EngineFixture::sendNext(engine, loopbackWorker);
        QVERIFY(EngineFixture::deliver(engine, first, loopbackWorker));
        QCOMPARE(console.all().at(console.all().size() - 2), QStringLiteral("resendCounter++ 1!!"));
        QCOMPARE(engine.jobs().recentMaxRenderTime(), lastRenderTime(console));
    }

    // The oldest overdue task gets one extra worker per tick, at high
    // priority, whichever job it is of; its own worker may still deliver.
    // A frame with an extra attempt out gets no third.
    void overdueTasksComeBackHigh()
    {
        ServerSettings limits = settings();
        limits.unknownRenderTimeLimitMs = 2000;
        const QStringList workers{QStringLiteral("127.0.0.31"), QStringLiteral("127.0.0.32"),
                                  QStringLiteral("127.0.0.33"), QStringLiteral("127.0.0.34")};
        QVERIFY(sink->listen(workers, limits.workerTaskPort));
        const QString cityPath = makeScene(QStringLiteral("city.blend"), "city");
        const QString parkPath = makeScene(QStringLiteral("park.blend"), "park");
        ServerEngine engine(limits);
        ConsoleLines console(engine);
        // A free answer to a running server gets the worker its task at
        // once: no tick that would look for overdue tasks comes between.
        engine.start();
        const auto sendTo = [&engine](const QString &worker) {
            engine.takeFreeAnswer(worker, true);
            return EngineFixture::taskTo(engine, worker);
        };
        const QString city = EngineFixture::submit(engine, EngineFixture::job(cityPath, 7, 9, false, false, true));
        QVERIFY(!city.isEmpty());
        const QString city7 = sendTo(workers.at(0));
        const QString park = EngineFixture::submit(engine, EngineFixture::job(parkPath, 20, 20, false, true));
        QVERIFY(!park.isEmpty());
        QVERIFY(nextMillisecond());
        const QString park20 = sendTo(workers.at(1));
        QVERIFY(nextMillisecond());
        const QString city8 = sendTo(workers.at(2));
        QVERIFY(EngineFixture::outLongerThan(engine, city8, limits.unknownRenderTimeLimitMs));
        const QString recent = sendTo(workers.at(3));
        const QList<QPair<QString, int>> sent{{city, 7}, {park, 20}, {city, 8}, {city, 9}};
        const QStringList sentTasks{city7, park20, city8, recent};
        for (int i = 0; i < sent.size(); ++i) {
            QCOMPARE(engine.jobs().jobOfTask(sentTasks.at(i)), sent.at(i).first);
            QCOMPARE(engine.jobs().frameOfTask(sentTasks.at(i)), sent.at(i).second);
        }
        // Tasks of other jobs wait, one high, one low.
        QVERIFY(!EngineFixture::submit(engine, EngineFixture::job(makeScene(QStringLiteral("waiting.blend"), "w"), 40,
                                                                  40, false, true))
                     .isEmpty());
        QVERIFY(!EngineFixture::submit(engine, EngineFixture::job(makeScene(QStringLiteral("low.blend"), "l"), 41, 41,
                                                                  false, false))
                     .isEmpty());

        QList<QPair<QString, int>> requeued;
        for (int tick = 0; tick < 3; ++tick) {
            engine.tick();
            TaskHandler handler = engine.queues();
            QCOMPARE(H::gpuHigh(handler).size(), tick + 2);
            requeued << qMakePair(H::gpuHigh(handler).last().jobID, H::gpuHigh(handler).last().startFrame);
        }
        QCOMPARE(requeued, sent.mid(0, 3));
        TaskHandler handler = engine.queues();
        QCOMPARE(frames(H::gpuLow(handler)), QList<int>{41});
        QCOMPARE(H::gpuHigh(handler).first().startFrame, 40);

        const TaskHandler::taskStc parkTask = H::gpuHigh(handler).at(2);
        QCOMPARE(parkTask.totalFrames, 1);
        QCOMPARE(parkTask.renderEngine, QStringLiteral("BLENDER"));
        QVERIFY(!parkTask.cpu);
        QVERIFY(!parkTask.stereo3D);
        QCOMPARE(parkTask.filePath, parkPath);
        QCOMPARE(parkTask.jobID, park);
        QVERIFY(H::gpuHigh(handler).at(1).stereo3D);
        QCOMPARE(console.count(QStringLiteral("job successfully requeued! ")), 3);

        // The overdue attempts stay out; the recent one is not overdue.
        engine.tick();
        handler = engine.queues();
        QCOMPARE(H::gpuHigh(handler).size(), 4);
        QCOMPARE(engine.jobs().liveTasks().size(), 4);
        QVERIFY(!engine.jobs().attempt(recent)->overdue);
        QCOMPARE(engine.tasksOut(), 4);
    }

    // --- console, log and maintenance --------------------------------------

    void sentTaskLogEntry()
    {
        ServerEngine engine(settings());
        engine.logSent({QStringLiteral("3"), QStringLiteral("/s/x.blend@1@0@17x.blend@10.0.0.7")});
        QCOMPARE(log(), QStringLiteral("Task with taskId: 3 sent to: 10.0.0.7\n"));
    }

    void killallButton()
    {
        QUdpSocket workerEndpoint;
        QVERIFY(workerEndpoint.bind(QHostAddress::AnyIPv4, ServerSettings().workerUdpPort, QUdpSocket::ShareAddress));
        Dialog dialog;
        windowWidget<QPushButton>(dialog, "btn_nuke")->click();
        QTRY_COMPARE(serverConsoleLines(dialog).last(), QStringLiteral("Sending the term signal to all clients!"));
        QStringList datagrams;
        QTRY_VERIFY((datagrams += drainDatagrams(workerEndpoint)).contains(QStringLiteral("killall")));
        QCOMPARE(datagrams.filter(QStringLiteral("kill")), QStringList{QStringLiteral("killall")});
    }

    // Ticks while no worker is listed free count idle minutes; a listed
    // worker starts the count afresh, and it goes on once the worker has
    // taken a task.
    void idleCounter()
    {
        ServerSettings clock = settings();
        clock.hubIntervalMs = ServerSettings().hubIntervalMs;
        const int ticksPerMinute = int(clock.idleMinuteMs / clock.hubIntervalMs);
        ServerEngine engine(clock);
        QSignalSpy minutes(&engine, &ServerEngine::idleMinutesChanged);
        for (int tick = 1; tick < ticksPerMinute; ++tick)
            engine.tick();
        QCOMPARE(engine.idleMinutes(), 0u);
        QVERIFY(minutes.isEmpty());
        engine.tick();
        QCOMPARE(engine.idleMinutes(), 1u);
        QCOMPARE(minutes.size(), 1);

        engine.takeFreeAnswer(loopbackWorker, true);
        engine.tick();
        QCOMPARE(engine.idleMinutes(), 0u);
        QCOMPARE(minutes.last().first().toUInt(), 0u);
        const QString path = makeScene(QStringLiteral("idle.blend"), "idle");
        QVERIFY(!EngineFixture::submit(engine, EngineFixture::job(path, 1, 1, false)).isEmpty());
        QVERIFY(engine.freeWorkers(true).isEmpty());
        for (int tick = 1; tick < ticksPerMinute; ++tick)
            engine.tick();
        QCOMPARE(engine.idleMinutes(), 0u);
        engine.tick();
        QCOMPARE(engine.idleMinutes(), 1u);
    }

    void idleMinutesShown()
    {
        Dialog dialog;
        QLabel *minutes = windowWidget<QLabel>(dialog, "lbl_idlemin");
        const ServerSettings &clock = dialog.server().settings();
        const int ticksPerMinute = int(clock.idleMinuteMs / clock.hubIntervalMs);
        for (int tick = 1; tick < ticksPerMinute; ++tick)
            dialog.server().tick();
        QCOMPARE(minutes->text(), QStringLiteral("0"));
        dialog.server().tick();
        QCOMPARE(minutes->text(), QStringLiteral("1"));
    }
};

QTEST_MAIN(TestJobs)
#include "tst_jobs.moc"
