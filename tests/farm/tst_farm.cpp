// The whole farm: this program is the person at the server, on a host of its
// own, with three worker hosts (and a fourth that joins late) on one bridge.
// Workers are killed, come back, and one comes back with a broken Blender.
//
// Started by ctest it hands over to farm.py, which makes the scenes and the
// hosts and starts a copy of this program on the server host; that copy runs
// the tests below and starts or kills the workers it needs.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QtTest>

#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <unistd.h>

#include "app/dialog.h"
#include "common/farmports.h"
#include "farmhosts.h"
#include "farmuser.h"

// A check made in a helper ends the test function as well.
#define HELPER(call)                                                                                                   \
    do {                                                                                                               \
        call;                                                                                                          \
        if (QTest::currentTestFailed())                                                                                \
            return;                                                                                                    \
    } while (false)

namespace {
const QSize frameSize(64, 36);
const int joinMs = 60000;
// How long the server waits for a silent worker, and a margin of hub ticks
// for noticing it and sending its task again.
const int workerSilenceMs = 30000;
const int noticeMs = 15000;
// The backgrounds of red.blend and blue.blend (linear 0.8 and 0.05) as they
// come out of Blender's sRGB view; the cube covers a little of each frame.
const QColor redBackground(231, 63, 63);
const QColor blueBackground(63, 63, 231);
const double ownColourDistance = 45;
const double otherColourDistance = 150;
const QString requeuedLine = QStringLiteral("job successfully requeued! ");
const QString droppedLine = QStringLiteral("Result dropped, its frame is already stored or failed, TaskID: ");
const QString noPictureLine = QStringLiteral("Result without its picture not stored, TaskID: ");

QString outputDir(const QString &sceneName)
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + sceneName + QLatin1Char('/');
}

// Children named "blender" of a process, read from /proc: this program shares
// the PID namespace of the whole farm.
QList<qint64> blenderChildren(qint64 parent)
{
    QList<qint64> children;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QString line = QString::fromLatin1(stat.readAll());
        const int open = line.indexOf(QLatin1Char('('));
        const int close = line.lastIndexOf(QLatin1Char(')'));
        if (open < 0 || close < open)
            continue;
        const QStringList rest = line.mid(close + 2).split(QLatin1Char(' '));
        if (line.mid(open + 1, close - open - 1) == QLatin1String("blender") && rest.value(1).toLongLong() == parent)
            children << pid;
    }
    return children;
}

double distance(const QColor &a, const QColor &b)
{
    return std::hypot(a.red() - b.red(), a.green() - b.green(), a.blue() - b.blue());
}

QColor meanColour(const QImage &picture)
{
    const QImage image = picture.convertToFormat(QImage::Format_RGB32);
    qint64 red = 0;
    qint64 green = 0;
    qint64 blue = 0;
    for (int y = 0; y < image.height(); ++y) {
        const QRgb *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            red += qRed(line[x]);
            green += qGreen(line[x]);
            blue += qBlue(line[x]);
        }
    }
    const qint64 pixels = qMax<qint64>(1, qint64(image.width()) * image.height());
    return QColor(int(red / pixels), int(green / pixels), int(blue / pixels));
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QString brokenBlender()
{
    return qEnvironmentVariable("PROJECT_SOURCE_DIR") + QStringLiteral("/tests/farm/broken-blender.sh");
}

// The web server accepts on this thread's event loop: wait while it runs.
QString fetchStatusPage()
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, FarmPorts::statusPage);
    if (!QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 5000))
        return QString();
    socket.write("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    QByteArray response;
    const bool closed = QTest::qWaitFor(
        [&] {
            response += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        },
        15000);
    response += socket.readAll();
    return closed ? QString::fromLatin1(response) : QString();
}

// The status page as the template makes it with the given figures; the other
// placeholders (times, thumbnail, nodes) may hold anything.
QRegularExpression expectedPage(const QMap<QString, QString> &figures)
{
    QFile file(QStringLiteral("htdocs/index.html"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QRegularExpression(QStringLiteral("(?!)"));
    // The page goes out in Latin-1; what it cannot hold arrives as "?".
    const QString page = QString::fromLatin1(QString::fromUtf8(file.readAll()).toLatin1());
    const QRegularExpression placeholder(QStringLiteral("\\{[A-Z_]+\\}"));
    QString pattern = QStringLiteral("^HTTP/1\\.1 200 OK\r\n");
    int from = 0;
    for (auto match = placeholder.globalMatch(page); match.hasNext();) {
        const QRegularExpressionMatch next = match.next();
        pattern += QRegularExpression::escape(page.mid(from, next.capturedStart() - from));
        pattern += figures.contains(next.captured()) ? QRegularExpression::escape(figures.value(next.captured()))
                                                     : QStringLiteral(".*?");
        from = next.capturedEnd();
    }
    pattern += QRegularExpression::escape(page.mid(from)) + QLatin1Char('$');
    return QRegularExpression(pattern, QRegularExpression::DotMatchesEverythingOption);
}

} // namespace

class TestFarm : public QObject
{
    Q_OBJECT

private:
    QMap<QString, Host> hosts;
    Dialog *dialog = nullptr;
    FarmUser *user = nullptr;

    // With `blender`, the worker runs that program in Blender's place.
    bool startWorker(const QString &name, const QString &blender = QString())
    {
        QStringList arguments{qEnvironmentVariable("PROJECT_SOURCE_DIR") + QStringLiteral("/tests/farm/farm.py"),
                              QStringLiteral("start-worker"), runDir() + QStringLiteral("/farm.json"), name};
        if (!blender.isEmpty())
            arguments << blender;
        QProcess starter;
        starter.start(QStringLiteral("python3"), arguments);
        return starter.waitForFinished(20000) && starter.exitStatus() == QProcess::NormalExit
               && starter.exitCode() == 0;
    }

    qint64 workerPid(const QString &name) const
    {
        QFile file(runDir() + QLatin1Char('/') + name + QStringLiteral(".pid"));
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
    }

    QStringList workersRunning() const
    {
        QStringList names;
        for (const Host &host : hosts) {
            const qint64 pid = workerPid(host.name);
            if (pid > 0 && alive(pid))
                names << host.name;
        }
        return names;
    }

    // What the farm looks like now, for a failure message.
    QString farmState() const
    {
        QStringList lines;
        lines << QStringLiteral("listed CPU workers: [%1]").arg(user->freeCpuWorkers().join(QStringLiteral(", ")));
        lines << QStringLiteral("worker processes alive: [%1]").arg(workersRunning().join(QStringLiteral(", ")));
        lines << QStringLiteral("tasks out: %1, results stored: %2, sendings: %3")
                     .arg(user->tasksOut().size())
                     .arg(user->stored().size())
                     .arg(user->sendings().size());
        lines << QStringLiteral("server console (last lines):")
              << user->console().split(QLatin1Char('\n')).mid(qMax(0, user->console().count(QLatin1Char('\n')) - 8));
        for (const Host &host : hosts) {
            if (host.name != QLatin1String("server") && workerPid(host.name) > 0)
                lines << QStringLiteral("worker %1 (%2) log:").arg(host.name, host.address)
                      << lastLines(host.dir + QStringLiteral("/worker.log"), 6);
        }
        return lines.join(QLatin1Char('\n'));
    }

    QString addressOf(const QString &name) const { return hosts.value(name).address; }

    QString nameOf(const QString &address) const
    {
        for (const Host &host : hosts) {
            if (host.address == address)
                return host.name;
        }
        return QString();
    }

    QList<FarmUser::Sending> sendingsOfScene(const QString &sceneName) const
    {
        QList<FarmUser::Sending> found;
        for (const FarmUser::Sending &sending : user->sendings()) {
            if (sending.taskId.endsWith(QLatin1Char('#') + sceneName))
                found << sending;
        }
        return found;
    }

    // A worker started again is back once the server has heard it since and
    // lists it as free.
    void waitForRejoin(const QString &name, qint64 restartedMs)
    {
        const QString address = addressOf(name);
        const bool back = QTest::qWaitFor(
            [&] {
                const WorkerRoster::Worker known = user->worker(address);
                return known.lastAnswerMs > restartedMs && known.state == WorkerRoster::State::Free
                       && user->freeCpuWorkers().contains(address);
            },
            joinMs);
        QVERIFY2(back, qPrintable(QStringLiteral("worker %1 did not come back:\n").arg(name) + farmState()));
    }

    void killWorker(const QString &name)
    {
        QVERIFY(::kill(workerPid(name), SIGKILL) == 0);
        QVERIFY(QTest::qWaitFor([&] { return !alive(workerPid(name)); }, 5000));
    }

    // Every frame of the job's directory shows its own scene's background.
    void verifyColours(const QString &dir, int first, int last, const QColor &own, const QColor &other)
    {
        for (int frame = first; frame <= last; ++frame) {
            const QString path = dir + QStringLiteral("render%1.jpg").arg(frame);
            const QImage image(path);
            QVERIFY2(!image.isNull(), qPrintable(QStringLiteral("missing ") + path));
            const QColor mean = meanColour(image);
            const QString seen = QStringLiteral("%1: mean colour %2, its scene's %3, the other scene's %4")
                                     .arg(path, mean.name(), own.name(), other.name());
            QVERIFY2(distance(mean, own) < ownColourDistance, qPrintable(seen));
            QVERIFY2(distance(mean, other) > otherColourDistance, qPrintable(seen));
        }
    }

    // Submits the job and waits for it to finish with every frame stored.
    void renderJob(const FarmUser::Job &job, int timeoutMs, QString &jobId)
    {
        jobId = user->submit(job);
        QVERIFY2(!jobId.isEmpty(), qPrintable(QStringLiteral("the window took no job:\n") + farmState()));
        QMap<QString, int> storedAtCompletion;
        QVERIFY2(waitForCompletion({jobId}, timeoutMs, storedAtCompletion),
                 qPrintable(QStringLiteral("job %1 did not finish:\n").arg(jobId) + farmState()));
        HELPER(verifyJobs({{jobId, job.lastFrame - job.firstFrame + 1}}, storedAtCompletion));
    }

    QStringList workersOfScene(const QString &sceneName) const
    {
        QStringList workers;
        for (const FarmUser::Sending &sending : user->sendings()) {
            if (sending.taskId.endsWith(QLatin1Char('#') + sceneName) && !workers.contains(sending.worker))
                workers << sending.worker;
        }
        return workers;
    }

    // Waits for the job, and checks that it was declared complete at its own
    // last frame: when the console first says so, all its frames are stored.
    bool waitForCompletion(const QStringList &jobIds, int timeoutMs, QMap<QString, int> &storedAtCompletion)
    {
        return QTest::qWaitFor(
            [&] {
                for (const QString &jobId : jobIds) {
                    if (!storedAtCompletion.contains(jobId) && user->isFinished(jobId))
                        storedAtCompletion.insert(jobId, user->storedCount(jobId));
                }
                return storedAtCompletion.size() == jobIds.size();
            },
            timeoutMs);
    }

    void verifyFrames(const QString &dir, int first, int last)
    {
        for (int frame = first; frame <= last; ++frame) {
            const QString path = dir + QStringLiteral("render%1.jpg").arg(frame);
            QVERIFY2(QFile::exists(path), qPrintable(QStringLiteral("missing ") + path));
            QCOMPARE(QImage(path).size(), frameSize);
        }
    }

    // Each job (all start at frame 1) completed once, at its own last frame,
    // with every frame stored exactly once.
    void verifyJobs(const QMap<QString, int> &frames, const QMap<QString, int> &storedAtCompletion)
    {
        for (auto it = frames.begin(); it != frames.end(); ++it) {
            const QString &jobId = it.key();
            QCOMPARE(storedAtCompletion.value(jobId), it.value());
            QList<int> everyFrameOnce;
            for (int frame = 1; frame <= it.value(); ++frame)
                everyFrameOnce << frame;
            QCOMPARE(user->storedFrames(jobId), everyFrameOnce);
            QCOMPARE(user->consoleCount(QStringLiteral("project ") + jobId + QStringLiteral(" finished successfuly")), 1);
            QVERIFY2(user->hasEnded(jobId), qPrintable(jobId));
        }
    }

    // The worker has `sceneName` whole as its scene and a Blender beside it.
    // A worker keeps a spare Blender started ahead without a scene, so a
    // Blender alone does not tell that a frame is in its hands.
    bool rendersScene(const QString &name, const QString &sceneName) const
    {
        const QString held = hosts.value(name).dir + QStringLiteral("/awesome.blend");
        if (QFileInfo(held).size() != QFileInfo(scene(sceneName)).size() || QFile::exists(held + QStringLiteral(".part"))
            || blenderChildren(workerPid(name)).isEmpty())
            return false;
        QFile heldFile(held);
        QFile sceneFile(scene(sceneName));
        return heldFile.open(QIODevice::ReadOnly) && sceneFile.open(QIODevice::ReadOnly)
               && heldFile.readAll() == sceneFile.readAll();
    }

    // Waits until some worker of `candidates` has a frame of `sceneName` out
    // and Blender running for it; returns that worker's name.
    QString waitForRenderingWorker(const QStringList &candidates, const QString &sceneName, int timeoutMs)
    {
        QString found;
        const bool rendering = QTest::qWaitFor(
            [&] {
                const QMap<QString, QString> out = user->tasksOut();
                for (auto it = out.begin(); it != out.end(); ++it) {
                    const QString name = nameOf(it.value());
                    if (it.key().endsWith(QLatin1Char('#') + sceneName) && candidates.contains(name)
                        && rendersScene(name, sceneName)) {
                        found = name;
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
        return rendering ? found : QString();
    }

private slots:
    void initTestCase()
    {
        hosts = readHosts();
        QVERIFY2(hosts.size() >= 5, "farm.json lists no farm: start this through farm.py");
        dialog = new Dialog;
        user = new FarmUser(*dialog);
        user->becomeServer();
        QVERIFY2(user->console().contains(QStringLiteral("Please drop your .blend file here!")), "no server console");

        const QStringList first = {QStringLiteral("w1"), QStringLiteral("w2"), QStringLiteral("w3")};
        QStringList addresses;
        for (const QString &name : first) {
            QVERIFY2(startWorker(name), qPrintable(QStringLiteral("cannot start worker ") + name));
            addresses << addressOf(name);
        }
        // Each worker starts in Auto Select, finds this server within one
        // cycle and answers its calls as a free CPU worker.
        const bool joined = QTest::qWaitFor([&] { return user->allListedFree(addresses); }, joinMs);
        QVERIFY2(joined, qPrintable(QStringLiteral("the workers did not all join:\n") + farmState()));
    }

    // The first job of this server: no render time is known yet, so only
    // the killed worker's silence can tell that its frame is lost, long
    // before the limit for tasks of unknown length.
    void workerKilledBeforeAnyFrameIsStored()
    {
        const QString jobId = user->submit({scene(QStringLiteral("lost.blend")), 1, 1, true, true, false, false});
        QVERIFY2(!jobId.isEmpty(), qPrintable(QStringLiteral("the window took no job:\n") + farmState()));
        const QString victim = waitForRenderingWorker({QStringLiteral("w1"), QStringLiteral("w2"), QStringLiteral("w3")},
                                                      QStringLiteral("lost.blend"), 40000);
        QVERIFY2(!victim.isEmpty(), qPrintable(QStringLiteral("no worker rendered the frame:\n") + farmState()));
        const QStringList out = user->tasksOut().keys();
        QCOMPARE(out.size(), 1);
        const QString lostTask = out.first();
        const qint64 killedMs = QDateTime::currentMSecsSinceEpoch();
        HELPER(killWorker(victim));
        QVERIFY2(user->stored().isEmpty(), "a frame was stored before the worker was killed");

        const QString lostLine = QStringLiteral("Task %1 lost with worker %2").arg(lostTask, addressOf(victim));
        QVERIFY2(QTest::qWaitFor([&] { return user->consoleCount(lostLine) > 0; }, workerSilenceMs + noticeMs),
                 qPrintable(QStringLiteral("the server did not give up the silent worker:\n") + farmState()));
        const qint64 restartedMs = QDateTime::currentMSecsSinceEpoch();
        QVERIFY(startWorker(victim));

        QMap<QString, int> storedAtCompletion;
        QVERIFY2(waitForCompletion({jobId}, 60000, storedAtCompletion),
                 qPrintable(QStringLiteral("the job did not finish:\n") + farmState()));
        HELPER(verifyJobs({{jobId, 1}}, storedAtCompletion));
        HELPER(verifyFrames(outputDir(QStringLiteral("lost.blend")) + QStringLiteral("render2d/"), 1, 1));
        const QList<FarmUser::Sending> sent = sendingsOfScene(QStringLiteral("lost.blend"));
        QCOMPARE(sent.size(), 2);
        QCOMPARE(sent.first().taskId, lostTask);
        QVERIFY2(sent.last().worker != addressOf(victim), qPrintable(sent.last().worker));
        QVERIFY2(sent.last().sentMs - killedMs < workerSilenceMs + noticeMs,
                 qPrintable(QStringLiteral("sent again %1 ms after the kill").arg(sent.last().sentMs - killedMs)));
        QCOMPARE(user->job(jobId).frames.value(1).storedBy, sent.last().worker);

        // Back for the cases that follow.
        HELPER(waitForRejoin(victim, restartedMs));
    }

    void twoDimensionalJobWithVideo()
    {
        const QString jobId = user->submit({scene(QStringLiteral("scene.blend")), 1, 12, true, true, false, true});
        QVERIFY2(!jobId.isEmpty(), qPrintable(QStringLiteral("the window took no job:\n") + farmState()));
        QVERIFY(jobId.endsWith(QLatin1String("scene.blend")));

        QMap<QString, int> storedAtCompletion;
        const QMap<QString, int> frames{{jobId, 12}};
        QVERIFY2(waitForCompletion({jobId}, 180000, storedAtCompletion),
                 qPrintable(QStringLiteral("the job did not finish:\n") + farmState()));
        HELPER(verifyJobs(frames, storedAtCompletion));
        const QString dir = outputDir(QStringLiteral("scene.blend"));
        HELPER(verifyFrames(dir + QStringLiteral("render2d/"), 1, 12));
        QVERIFY2(!QDir(dir + QStringLiteral("render3d")).exists(), "a 2D job stored stereo images");
        QCOMPARE(workersOfScene(QStringLiteral("scene.blend")).size(), 3);

        // The figures reach the web server by queued signals; the page names
        // the job as the window does.
        const QRegularExpression expected = expectedPage({{QStringLiteral("{JOB_NAME}"), user->job(jobId).displayName()},
                                                          {QStringLiteral("{FRAMES_RENDERED}"), QStringLiteral("12")},
                                                          {QStringLiteral("{TOTAL_FRAMES}"), QStringLiteral("12")}});
        QString page;
        const bool shown = QTest::qWaitFor(
            [&] {
                page = fetchStatusPage();
                return expected.match(page).hasMatch();
            },
            10000);
        QVERIFY2(shown, qPrintable(QStringLiteral("status page:\n") + page));

        // ffmpeg runs detached; the video is there once it has finished.
        const QString video = dir + QStringLiteral("render2d/render_2dVideo.mp4");
        int videoFrameCount = -1;
        const bool made = QTest::qWaitFor(
            [&] {
                videoFrameCount = FarmUser::videoFrameCount(video);
                return videoFrameCount == 12;
            },
            30000);
        QVERIFY2(made, qPrintable(QStringLiteral("%1 holds %2 frames").arg(video).arg(videoFrameCount)));
    }

    void stereoJob()
    {
        const QString jobId = user->submit({scene(QStringLiteral("stereo.blend")), 1, 3, true, true, true, false});
        QVERIFY2(!jobId.isEmpty(), qPrintable(QStringLiteral("the window took no job:\n") + farmState()));
        QMap<QString, int> storedAtCompletion;
        const QMap<QString, int> frames{{jobId, 3}};
        QVERIFY2(waitForCompletion({jobId}, 90000, storedAtCompletion),
                 qPrintable(QStringLiteral("the stereo job did not finish:\n") + farmState()));
        HELPER(verifyJobs(frames, storedAtCompletion));
        const QString dir = outputDir(QStringLiteral("stereo.blend"));
        HELPER(verifyFrames(dir + QStringLiteral("render3d/left/"), 1, 3));
        HELPER(verifyFrames(dir + QStringLiteral("render3d/right/"), 1, 3));
        // Blender writes only the two views of a stereo scene, so the result
        // carries no 2D image and no 2D file is stored.
        for (int frame = 1; frame <= 3; ++frame)
            QVERIFY(!QFile::exists(dir + QStringLiteral("render2d/render%1.jpg").arg(frame)));
    }

    // A, then B, then A again on workers that hold B: each frame shows the
    // scene of its own job.
    void scenesOfTwoColoursOnCachedWorkers()
    {
        const QString red = QStringLiteral("red.blend");
        const QString blue = QStringLiteral("blue.blend");
        struct Round
        {
            QString scene;
            QColor own;
            QColor other;
        };
        const QList<Round> rounds{{red, redBackground, blueBackground},
                                  {blue, blueBackground, redBackground},
                                  {red, redBackground, blueBackground}};
        QString blueDigest;
        for (int round = 0; round < rounds.size(); ++round) {
            const Round &next = rounds.at(round);
            const QString dir = outputDir(next.scene) + QStringLiteral("render2d/");
            // The frames of A's second job must be its own, not the first's.
            QVERIFY(QDir(dir).removeRecursively());
            QStringList holdingBlue;
            QString held;
            for (const Host &host : hosts) {
                const QString digest = user->worker(host.address).heldDigest;
                held += QStringLiteral(" %1=%2").arg(host.name, digest);
                if (!blueDigest.isEmpty() && digest == blueDigest)
                    holdingBlue << host.address;
            }
            const int sentBefore = sendingsOfScene(next.scene).size();
            QString jobId;
            HELPER(renderJob({scene(next.scene), 1, 6, true, true, false, false}, 90000, jobId));
            HELPER(verifyFrames(dir, 1, 6));
            HELPER(verifyColours(dir, 1, 6, next.own, next.other));
            if (next.scene == blue)
                blueDigest = user->job(jobId).digest;
            if (round == 2) {
                QStringList tookA;
                for (const FarmUser::Sending &sending : sendingsOfScene(red).mid(sentBefore))
                    tookA << sending.worker;
                bool onHolder = false;
                for (const QString &address : holdingBlue)
                    onHolder = onHolder || tookA.contains(address);
                QVERIFY2(onHolder, qPrintable(QStringLiteral("no worker holding B rendered A again: holding B [%1], "
                                                             "rendered A [%2], B is %3, held:%4")
                                                  .arg(holdingBlue.join(QStringLiteral(", ")),
                                                       tookA.join(QStringLiteral(", ")), blueDigest, held)));
            }
        }
    }

    // The scene file saved again, with the other colour, right after its job
    // was submitted: the job renders what the file held at "Render", and the
    // next job of the same file what it holds now.
    void sceneSavedAgainAfterRender()
    {
        const QString path = scene(QStringLiteral("resaved.blend"));
        const QByteArray red = fileBytes(scene(QStringLiteral("red.blend")));
        const QByteArray blue = fileBytes(scene(QStringLiteral("blue.blend")));
        QVERIFY(!red.isEmpty() && !blue.isEmpty());
        QVERIFY(writeFile(path, red));
        const QString dir = outputDir(QStringLiteral("resaved.blend")) + QStringLiteral("render2d/");

        const QString first = user->submit({path, 1, 4, true, true, false, false});
        QVERIFY2(!first.isEmpty(), qPrintable(QStringLiteral("the window took no job:\n") + farmState()));
        QVERIFY(writeFile(path, blue));
        QMap<QString, int> storedAtCompletion;
        QVERIFY2(waitForCompletion({first}, 90000, storedAtCompletion),
                 qPrintable(QStringLiteral("the job did not finish:\n") + farmState()));
        HELPER(verifyJobs({{first, 4}}, storedAtCompletion));
        QCOMPARE(user->job(first).digest, JobModel::digestOf(red));
        HELPER(verifyColours(dir, 1, 4, redBackground, blueBackground));

        QVERIFY(QDir(dir).removeRecursively());
        QString second;
        HELPER(renderJob({path, 1, 3, true, true, false, false}, 90000, second));
        QCOMPARE(user->job(second).digest, JobModel::digestOf(blue));
        HELPER(verifyColours(dir, 1, 3, blueBackground, redBackground));
    }

    // Frame 1 takes far longer than the others: past twice the job's longest
    // render time it gets an extra worker, and another while every attempt
    // out is past it (at most three out); the first attempt goes on, the
    // frame is stored once and the other attempts' results are dropped.
    void heavyFrameGetsAnExtraWorker()
    {
        const int requeuedBefore = user->consoleCount(requeuedLine);
        QString jobId;
        HELPER(renderJob({scene(QStringLiteral("heavy.blend")), 1, 4, true, true, false, false}, 120000, jobId));
        HELPER(verifyFrames(outputDir(QStringLiteral("heavy.blend")) + QStringLiteral("render2d/"), 1, 4));
        QVERIFY(user->consoleCount(requeuedLine) > requeuedBefore);

        const JobModel::Frame heavy = user->job(jobId).frames.value(1);
        QString attempts;
        for (const JobModel::Attempt &attempt : heavy.attempts)
            attempts += QStringLiteral("\n  %1 to %2%3").arg(attempt.taskID, attempt.worker,
                                                             attempt.overdue ? QStringLiteral(" (overdue)") : QString());
        QVERIFY2(heavy.attempts.size() >= 2 && heavy.attempts.size() <= JobModel::maxLiveAttempts,
                 qPrintable(QStringLiteral("attempts of the heavy frame:") + attempts + QLatin1Char('\n') + farmState()));
        QVERIFY2(heavy.attempts.first().overdue, qPrintable(attempts));
        QVERIFY2(heavy.attempts.first().worker != heavy.attempts.at(1).worker, qPrintable(attempts));

        for (const JobModel::Attempt &attempt : heavy.attempts) {
            if (attempt.taskID == heavy.storedTask)
                continue;
            const bool dropped =
                QTest::qWaitFor([&] { return user->consoleCount(droppedLine + attempt.taskID) > 0; }, 60000);
            QVERIFY2(dropped, qPrintable(QStringLiteral("no late result of %1 was dropped:\n").arg(attempt.taskID)
                                         + farmState()));
            QCOMPARE(user->consoleCount(droppedLine + attempt.taskID), 1);
        }
        QCOMPARE(user->storedFrames(jobId), QList<int>({1, 2, 3, 4}));
    }

    void sceneBlenderCannotRenderFailsEveryFrame_data()
    {
        QTest::addColumn<QString>("sceneName");
        QTest::addColumn<QByteArray>("fileText");
        QTest::addColumn<QString>("blendersReason");
        QTest::newRow("a scene without a camera") << QStringLiteral("nocamera.blend") << QByteArray()
                                                  << QStringLiteral("Error: Cannot render, no camera");
        QTest::newRow("a text file named .blend") << QStringLiteral("notascene.blend")
                                                  << QByteArray("these are notes, not a scene\n")
                                                  << QStringLiteral("Error: File format is not supported");
    }

    // Blender renders nothing of these: every frame fails with Blender's own
    // words on the server, the job ends naming them all, makes no video, and
    // nothing more goes out.
    void sceneBlenderCannotRenderFailsEveryFrame()
    {
        QFETCH(QString, sceneName);
        QFETCH(QByteArray, fileText);
        QFETCH(QString, blendersReason);
        if (!fileText.isEmpty()) {
            QFile text(scene(sceneName));
            QVERIFY(text.open(QIODevice::WriteOnly) && text.write(fileText) == fileText.size());
        }
        const QString jobId = user->submit({scene(sceneName), 1, 2, true, true, false, true});
        QVERIFY2(!jobId.isEmpty(), qPrintable(QStringLiteral("the window took no job:\n") + farmState()));
        QVERIFY2(QTest::qWaitFor([&] { return user->hasEnded(jobId); }, 90000),
                 qPrintable(QStringLiteral("the job did not end:\n") + farmState()));
        const int sentAtEnd = sendingsOfScene(sceneName).size();
        // Longer than a hub tick: a frame still going round would go out again.
        QTest::qWait(3000);
        QCOMPARE(sendingsOfScene(sceneName).size(), sentAtEnd);
        for (const QString &taskId : user->tasksOut().keys())
            QVERIFY2(!taskId.endsWith(QLatin1Char('#') + sceneName), qPrintable(taskId));
        QVERIFY(user->queuesEmpty());

        QCOMPARE(user->consoleCount(QStringLiteral("project %1 finished, 2 of 2 frames failed: 1, 2").arg(jobId)), 1);
        QCOMPARE(user->consoleCount(QStringLiteral("No video for project %1: it has failed frames").arg(jobId)), 1);
        QVERIFY(!user->isFinished(jobId));
        QVERIFY(!QFile::exists(outputDir(sceneName) + QStringLiteral("render2d/render_2dVideo.mp4")));

        // A frame fails after its third failed attempt; a worker fails at most
        // three tasks of the job before it is barred from it.
        const JobModel::Job job = user->job(jobId);
        const bool everyWorkerBarred =
            user->consoleCount(QStringLiteral("Job %1: every worker is barred from it").arg(jobId)) > 0;
        int attemptsOfJob = 0;
        for (const JobModel::Frame &frame : job.frames) {
            const QString reasons = QStringLiteral("frame %1, %2 attempts: %3")
                                        .arg(frame.number)
                                        .arg(frame.attempts.size())
                                        .arg(frame.failureReasons.join(QStringLiteral("; ")));
            QVERIFY2(frame.failed, qPrintable(reasons));
            QVERIFY2(!frame.failureReasons.isEmpty(), qPrintable(reasons));
            for (const QString &reason : frame.failureReasons)
                QVERIFY2(reason.contains(blendersReason), qPrintable(reasons));
            QVERIFY2(frame.attempts.size() <= JobModel::failedAttemptsLimit + 2, qPrintable(reasons));
            const bool failedAfterAttempts =
                user->consoleCount(QStringLiteral("Frame %1 of job %2 failed after 3 attempts: ").arg(frame.number).arg(jobId))
                == 1;
            QVERIFY2(failedAfterAttempts || everyWorkerBarred, qPrintable(reasons));
            if (failedAfterAttempts)
                QVERIFY2(frame.failedOn.size() == 3 && frame.attempts.size() >= 3, qPrintable(reasons));
            attemptsOfJob += frame.attempts.size();
        }
        QVERIFY2(attemptsOfJob <= 3 * WorkerRoster::failuresInARowLimit,
                 qPrintable(QStringLiteral("%1 attempts").arg(attemptsOfJob)));
        QCOMPARE(attemptsOfJob, sentAtEnd);
    }

    void killedWorkerLateWorkerAndSecondJob()
    {
        const int requeuedBefore = user->consoleCount(QStringLiteral("job successfully requeued! "));
        const QString first = user->submit({scene(QStringLiteral("fault.blend")), 1, 12, true, true, false, false});
        QVERIFY2(!first.isEmpty(), qPrintable(QStringLiteral("the window took no job:\n") + farmState()));

        const QString victim = waitForRenderingWorker({QStringLiteral("w1"), QStringLiteral("w2"), QStringLiteral("w3")},
                                                      QStringLiteral("fault.blend"), 40000);
        QVERIFY2(!victim.isEmpty(), qPrintable(QStringLiteral("no worker rendered a frame:\n") + farmState()));
        QStringList lostTasks;
        const QMap<QString, QString> out = user->tasksOut();
        for (auto it = out.begin(); it != out.end(); ++it) {
            if (it.value() == addressOf(victim))
                lostTasks << it.key();
        }
        QVERIFY(::kill(workerPid(victim), SIGKILL) == 0);
        QVERIFY(QTest::qWaitFor([&] { return !alive(workerPid(victim)); }, 5000));

        // The late worker is known before the second job goes out: from then
        // on either it takes a waiting frame of the first job at once, or it
        // is free at Render, where every listed free worker gets a frame of
        // the three.
        const qint64 lateStartMs = QDateTime::currentMSecsSinceEpoch();
        QVERIFY(startWorker(QStringLiteral("w4")));
        const QString lateAddress = addressOf(QStringLiteral("w4"));
        const bool lateJoined = QTest::qWaitFor(
            [&] {
                const WorkerRoster::Worker known = user->worker(lateAddress);
                const bool listedFree =
                    known.state == WorkerRoster::State::Free && user->freeCpuWorkers().contains(lateAddress);
                return known.lastAnswerMs > lateStartMs && (listedFree || workersOfScene(QStringLiteral("fault.blend")).contains(lateAddress));
            },
            joinMs);
        QVERIFY2(lateJoined, qPrintable(QStringLiteral("the late worker did not join:\n") + farmState()));
        const QString second = user->submit({scene(QStringLiteral("second.blend")), 1, 3, true, true, false, false});
        QVERIFY2(!second.isEmpty(), qPrintable(QStringLiteral("the window took no second job:\n") + farmState()));

        QMap<QString, int> storedAtCompletion;
        const QMap<QString, int> frames{{first, 12}, {second, 3}};
        QVERIFY2(waitForCompletion({first, second}, 240000, storedAtCompletion),
                 qPrintable(QStringLiteral("the jobs did not both finish:\n") + farmState()));
        HELPER(verifyJobs(frames, storedAtCompletion));
        HELPER(verifyFrames(outputDir(QStringLiteral("fault.blend")) + QStringLiteral("render2d/"), 1, 12));
        HELPER(verifyFrames(outputDir(QStringLiteral("second.blend")) + QStringLiteral("render2d/"), 1, 3));

        // The killed worker's frame went out again, to another worker.
        QVERIFY(user->consoleCount(QStringLiteral("job successfully requeued! ")) > requeuedBefore);
        for (const QString &lost : lostTasks) {
            QVERIFY2(!user->tasksOut().contains(lost), qPrintable(lost));
            const int frame = lost.split(QLatin1Char('#')).value(1).toInt();
            bool resent = false;
            for (const FarmUser::Sending &sending : user->sendings())
                resent = resent || (sending.frame == frame && sending.worker != addressOf(victim)
                                    && sending.taskId.endsWith(QStringLiteral("#fault.blend"))
                                    && sending.sentMs > lost.section(QLatin1Char('#'), 0, 0).toLongLong());
            QVERIFY2(resent, qPrintable(QStringLiteral("frame %1 was not sent again").arg(frame)));
        }
        const QStringList late = workersOfScene(QStringLiteral("fault.blend"))
                                 + workersOfScene(QStringLiteral("second.blend"));
        QVERIFY2(late.contains(lateAddress),
                 qPrintable(QStringLiteral("the late worker took no frame:\n") + farmState()));
    }

    void killButtonEndsRenders()
    {
        const int requeuedBefore = user->consoleCount(QStringLiteral("job successfully requeued! "));
        const QString jobId = user->submit({scene(QStringLiteral("nuke.blend")), 1, 6, true, true, false, false});
        QVERIFY2(!jobId.isEmpty(), qPrintable(QStringLiteral("the window took no job:\n") + farmState()));

        // Every Blender of a worker with a frame of the job in hand, its
        // spare too: the kill ends them all.
        QList<qint64> renders;
        const bool rendering = QTest::qWaitFor(
            [&] {
                renders.clear();
                int workers = 0;
                const QMap<QString, QString> out = user->tasksOut();
                for (const QString &name : workersRunning()) {
                    if (!out.values().contains(addressOf(name)) || !rendersScene(name, QStringLiteral("nuke.blend")))
                        continue;
                    ++workers;
                    renders += blenderChildren(workerPid(name));
                }
                return workers >= 2;
            },
            40000);
        QVERIFY2(rendering, qPrintable(QStringLiteral("no two workers rendered at once:\n") + farmState()));
        user->pressKillBlender();
        QVERIFY(user->console().contains(QStringLiteral("Sending the term signal to all clients!")));
        const bool ended = QTest::qWaitFor(
            [&] {
                for (qint64 pid : renders) {
                    if (alive(pid))
                        return false;
                }
                return true;
            },
            10000);
        QVERIFY2(ended, qPrintable(QStringLiteral("Blender still runs on the workers:\n") + farmState()));

        QMap<QString, int> storedAtCompletion;
        const QMap<QString, int> frames{{jobId, 6}};
        QVERIFY2(waitForCompletion({jobId}, 150000, storedAtCompletion),
                 qPrintable(QStringLiteral("the job did not finish after the kill:\n") + farmState()));
        HELPER(verifyJobs(frames, storedAtCompletion));
        HELPER(verifyFrames(outputDir(QStringLiteral("nuke.blend")) + QStringLiteral("render2d/"), 1, 6));
        QVERIFY2(user->consoleCount(QStringLiteral("job successfully requeued! ")) > requeuedBefore,
                 "no frame was sent again after the kill");
    }

    // One worker's Blender fails every run: after three failed tasks in a
    // row, each with Blender's own words on the server, it gets no more of
    // the job, and the two good workers store every frame.
    // The good workers are held (SIGSTOP) while the job starts: each takes
    // one task into its kernel buffer and no second while that one's outcome
    // is unknown, so the broken worker gets the other frames, whatever the
    // speed of either kind of Blender.
    void brokenWorkerIsBarred()
    {
        const QString blender = brokenBlender();
        const QString reason = QStringLiteral("Error: this Blender cannot render on this machine");
        const QString broken = QStringLiteral("w4");
        const QStringList running = workersRunning();
        QVERIFY2(running.contains(broken) && running.size() == 3,
                 qPrintable(QStringLiteral("running: ") + running.join(QStringLiteral(", "))));
        HELPER(killWorker(broken));
        const qint64 restartedMs = QDateTime::currentMSecsSinceEpoch();
        QVERIFY(startWorker(broken, blender));
        HELPER(waitForRejoin(broken, restartedMs));

        QList<qint64> held;
        for (const QString &name : running) {
            if (name != broken && ::kill(workerPid(name), SIGSTOP) == 0)
                held << workerPid(name);
        }
        const auto resumeHeld = [&held] {
            for (const qint64 pid : held)
                ::kill(pid, SIGCONT);
            held.clear();
        };
        const auto release = qScopeGuard(resumeHeld);
        QCOMPARE(held.size(), 2);

        const int noPictureBefore = user->consoleCount(noPictureLine);
        const int reasonsBefore = user->consoleCount(reason);
        const FarmUser::Job job{scene(QStringLiteral("broken.blend")), 1, 9, true, true, false, false};
        const QString jobId = user->submit(job);
        QVERIFY2(!jobId.isEmpty(), qPrintable(QStringLiteral("the window took no job:\n") + farmState()));
        const QString barredLine = QStringLiteral("Worker %1 failed 3 tasks of job %2 in a row: it gets no more of them")
                                       .arg(addressOf(broken), jobId);
        QVERIFY2(QTest::qWaitFor([&] { return user->consoleCount(barredLine) == 1; }, 60000),
                 qPrintable(QStringLiteral("worker %1 was not barred:\n").arg(broken) + farmState()));
        resumeHeld();
        QMap<QString, int> storedAtCompletion;
        QVERIFY2(waitForCompletion({jobId}, 150000, storedAtCompletion),
                 qPrintable(QStringLiteral("job %1 did not finish:\n").arg(jobId) + farmState()));
        HELPER(verifyJobs({{jobId, 9}}, storedAtCompletion));
        HELPER(verifyFrames(outputDir(QStringLiteral("broken.blend")) + QStringLiteral("render2d/"), 1, 9));

        const QString address = addressOf(broken);
        QCOMPARE(user->consoleCount(barredLine), 1);
        QVERIFY(user->worker(address).barredJobs.contains(jobId));
        int toBroken = 0;
        for (const JobModel::Frame &frame : user->job(jobId).frames) {
            QVERIFY2(frame.storedBy != address, qPrintable(QStringLiteral("frame %1").arg(frame.number)));
            for (const JobModel::Attempt &attempt : frame.attempts)
                toBroken += attempt.worker == address ? 1 : 0;
        }
        QCOMPARE(toBroken, WorkerRoster::failuresInARowLimit);
        QCOMPARE(user->consoleCount(noPictureLine) - noPictureBefore, WorkerRoster::failuresInARowLimit);
        QCOMPARE(user->consoleCount(reason) - reasonsBefore, WorkerRoster::failuresInARowLimit);
    }

    // The server log names every task that went out and the worker it went
    // to, one entry per report of the task sender, and nothing else.
    void serverLogNamesEverySending()
    {
        QFile log(QStringLiteral("assets/out.txt"));
        QVERIFY(log.open(QIODevice::ReadOnly | QIODevice::Text));
        const QRegularExpression entry(QStringLiteral("^Task with taskId: (\\S+) sent to: (\\S+)$"),
                                       QRegularExpression::MultilineOption);
        QMap<QString, int> entries;
        QMap<QString, QString> loggedWorkers;
        for (auto match = entry.globalMatch(QString::fromUtf8(log.readAll())); match.hasNext();) {
            const QRegularExpressionMatch next = match.next();
            ++entries[next.captured(1)];
            loggedWorkers.insert(next.captured(1), next.captured(2));
        }
        QVERIFY(!user->sendings().isEmpty());
        QCOMPARE(entries.size(), user->sendings().size());
        for (const FarmUser::Sending &sending : user->sendings()) {
            QCOMPARE(entries.value(sending.taskId), user->reportsOf(sending.taskId));
            QCOMPARE(loggedWorkers.value(sending.taskId), sending.worker);
            QVERIFY2(!nameOf(sending.worker).isEmpty(), qPrintable(sending.worker));
        }
    }

    void cleanupTestCase()
    {
        delete user;
        delete dialog;
    }
};

int main(int argc, char *argv[])
{
    if (!qEnvironmentVariableIsSet("FARM_RUN_DIR")) {
        char self[PATH_MAX];
        if (!realpath("/proc/self/exe", self))
            return 1;
        const QByteArray script = qgetenv("PROJECT_SOURCE_DIR") + "/tests/farm/farm.py";
        execlp("python3", "python3", script.constData(), "e2e", "--driver", self, static_cast<char *>(nullptr));
        return 127;
    }
    QApplication application(argc, argv);
    TestFarm test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_farm.moc"
