// One job on the farm, as a person at the server would run it: waits for the
// workers, submits the scene and prints each frame as it arrives. With
// --report it also writes the times of every sending and stored result.
#include <QApplication>
#include <QCommandLineParser>
#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <functional>

#include "app/dialog.h"
#include "farmuser.h"

namespace {
// How often the state waited for is looked at; the events in between are
// handled as they come.
const int stateCheckMs = 20;

// Flushes after each line: stdout going to a pipe or file is block-buffered, and a program waiting
// for a line would otherwise see it late.
void say(const QString &line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

// The server answers its workers from an event loop of its own, as the
// program does: QTest::qWaitFor sleeps between its passes, and every step of
// a frame's cycle would wait for that sleep.
bool waitInEventLoop(const std::function<bool()> &done, int timeoutMs)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    check.start(stateCheckMs);
    // Success and timeout both end the loop through quit(), so the loop does not tell which it
    // was. With the loop as receiver, a timeout still pending after an early success dies with it.
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    // Asking once more tells success from timeout and still counts a state reached after the last
    // tick. So `done` can run again after it has returned true, and has to bear that.
    return done();
}

QJsonObject toJson(const FarmUser::Sending &sending)
{
    return {{QStringLiteral("task"), sending.taskId},
            {QStringLiteral("worker"), sending.worker},
            {QStringLiteral("frame"), sending.frame},
            {QStringLiteral("sent_ms"), sending.sentMs}};
}

// A result that matched no frame goes in with an empty task and frame 0. Otherwise the task is the
// same identifier as in the sendings, so the report's two lists can be joined on it.
QJsonObject toJson(const FarmUser::Stored &stored)
{
    return {{QStringLiteral("task"), stored.taskId},
            {QStringLiteral("worker"), stored.worker},
            {QStringLiteral("frame"), stored.frame},
            {QStringLiteral("stored_ms"), stored.storedMs},
            {QStringLiteral("render_ms"), stored.renderTimeMs}};
}
} // namespace

// Returns 0 once the job has finished, 1 when a wait runs out, the job is not taken or the report
// cannot be opened, and 2 for unusable frame or worker numbers or no scene. A missing video is
// only printed and leaves the result at 0.
int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QCommandLineParser options;
    options.addHelpOption();
    options.addOptions({{QStringLiteral("scene"), QStringLiteral("scene file"), QStringLiteral("path")},
                        {QStringLiteral("first"), QStringLiteral("first frame"), QStringLiteral("n"), QStringLiteral("1")},
                        {QStringLiteral("last"), QStringLiteral("last frame"), QStringLiteral("n"), QStringLiteral("24")},
                        {QStringLiteral("workers"), QStringLiteral("workers to wait for"), QStringLiteral("n"),
                         QStringLiteral("3")},
                        {QStringLiteral("video"), QStringLiteral("make the video with ffmpeg")},
                        {QStringLiteral("timeout"), QStringLiteral("seconds for the whole job"), QStringLiteral("s"),
                         QStringLiteral("600")},
                        {QStringLiteral("report"), QStringLiteral("write the job's times as JSON"), QStringLiteral("file")},
                        {QStringLiteral("submit-when"), QStringLiteral("submit once this file exists"),
                         QStringLiteral("file")}});
    options.process(application);
    const QString scene = options.value(QStringLiteral("scene"));
    const int first = options.value(QStringLiteral("first")).toInt();
    const int last = options.value(QStringLiteral("last")).toInt();
    const int workers = options.value(QStringLiteral("workers")).toInt();
    const int timeoutMs = options.value(QStringLiteral("timeout")).toInt() * 1000;
    const bool video = options.isSet(QStringLiteral("video"));
    // toInt() gives 0 for text that is not a number, so `--workers abc` is refused here too. Equal
    // first and last frames make a one-frame job. showHelp() ends the process and does not return.
    if (scene.isEmpty() || first > last || workers < 1) {
        options.showHelp(2);
    }

    Dialog dialog;
    FarmUser user(dialog);
    user.becomeServer();
    say(QStringLiteral("server running; waiting for %1 workers to join").arg(workers));
    QStringList joined;
    // An address counts from the first time it is listed free and stays counted if the list drops
    // it later. The `contains` check also keeps its line from being printed again at every tick.
    const bool farmReady = waitInEventLoop(
        [&] {
            for (const QString &address : user.freeCpuWorkers()) {
                if (!joined.contains(address)) {
                    joined << address;
                    say(QStringLiteral("worker %1 joined (%2 of %3)").arg(address).arg(joined.size()).arg(workers));
                }
            }
            return joined.size() >= workers;
        },
        120000);
    if (!farmReady) {
        say(QStringLiteral("only %1 of %2 workers joined").arg(joined.size()).arg(workers));
        return 1;
    }

    const QString go = options.value(QStringLiteral("submit-when"));
    if (!go.isEmpty() && !waitInEventLoop([&] { return QFile::exists(go); }, 120000)) {
        say(QStringLiteral("no %1: the job was not submitted").arg(go));
        return 1;
    }

    // Both ends count: frames 5 to 8 are 8 - 5 + 1 = 4.
    const int frames = last - first + 1;
    // Taken before submit(), which returns only after the scene has been read, so the job's time
    // includes that reading.
    const qint64 submittedMs = QDateTime::currentMSecsSinceEpoch();
    const QString jobId = user.submit({scene, first, last, true, true, false, video});
    if (jobId.isEmpty()) {
        say(QStringLiteral("the server took no job"));
        return 1;
    }
    say(QStringLiteral("job %1: %2 frames on %3 workers").arg(jobId).arg(frames).arg(workers));
    QObject::connect(&user, &FarmUser::resultStored, [&](const FarmUser::Stored &stored) {
        if (stored.jobId != jobId)
            return;
        say(QStringLiteral("[%1/%2] frame %3 from %4, %5 s after it was sent")
                .arg(stored.framesRendered, 2)
                .arg(stored.framesTotal)
                .arg(stored.frame)
                .arg(stored.worker)
                .arg(stored.renderTimeMs / 1000.0, 0, 'f', 1));
    });
    // isFinished() looks for the success line on the console, so a job that ends without that line
    // waits here until the timeout.
    if (!waitInEventLoop([&] { return user.isFinished(jobId); }, timeoutMs)) {
        say(QStringLiteral("the job did not finish: %1 of %2 frames stored").arg(user.storedCount(jobId)).arg(frames));
        return 1;
    }
    const qint64 finishedMs = QDateTime::currentMSecsSinceEpoch();
    say(QStringLiteral("job finished in %1 s").arg((finishedMs - submittedMs) / 1000.0, 0, 'f', 1));

    // The frames lie in a folder named after the scene file: `/a/b/x.blend` gives
    // `x.blend/render2d/` under the program's own folder.
    const QString output =
        QCoreApplication::applicationDirPath() + QLatin1Char('/') + scene.section(QLatin1Char('/'), -1) + QStringLiteral("/render2d/");
    say(QStringLiteral("frames: %1render%2.jpg ... render%3.jpg").arg(output).arg(first).arg(last));
    if (video) {
        const QString file = output + QStringLiteral("render_2dVideo.mp4");
        // The video can come after the job's last frame. videoFrameCount() gives -1 until the file
        // can be read, and only the full count ends the wait, so a shorter video is not taken for
        // the finished one. Each check on an existing file runs ffprobe and blocks the loop
        // meanwhile.
        if (waitInEventLoop([&] { return FarmUser::videoFrameCount(file) == frames; }, 60000))
            say(QStringLiteral("video:  %1").arg(file));
        else
            say(QStringLiteral("ffmpeg made no video of %1 frames at %2").arg(frames).arg(file));
    }

    if (options.isSet(QStringLiteral("report"))) {
        QJsonArray sendings;
        for (const FarmUser::Sending &sending : user.sendings())
            sendings.append(toJson(sending));
        QJsonArray stored;
        for (const FarmUser::Stored &result : user.stored())
            stored.append(toJson(result));
        QFile report(options.value(QStringLiteral("report")));
        if (!report.open(QIODevice::WriteOnly))
            return 1;
        report.write(QJsonDocument(QJsonObject{{QStringLiteral("submitted_ms"), submittedMs},
                                               {QStringLiteral("finished_ms"), finishedMs},
                                               {QStringLiteral("workers"), workers},
                                               {QStringLiteral("sendings"), sendings},
                                               {QStringLiteral("stored"), stored}})
                         .toJson());
    }
    return 0;
}
