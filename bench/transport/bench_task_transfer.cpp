// A 200 MB scene through Task_Server to Client on loopback, against the same
// bytes through a plain pair of sockets; and the sending process's peak
// resident memory while four sends of that scene run at once. Builds a
// Client: run it inside a network namespace of its own (see the README).
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

#include "common/apppaths.h"
#include "common/farmports.h"
#include "worker/client.h"
#include "transport/processprobe.h"
#include "records/task_client.h"
#include "transport/task_server.h"

namespace {

// Measures memory first and speed second, with both ends of each transfer in this one process. The
// scene stays in memory throughout, as the data for the plain sockets and the size to check
// arrivals against, while Task_Server is given the file holding the same bytes. Waiting is done by
// running the event loop until a condition holds, which is also what moves the sockets of the main
// thread. A transfer that fails or arrives short yields -1, which becomes a speed of 0 or a
// failing exit code.
const int sceneBytes = 200 * 1024 * 1024;
const quint16 plainPort = 16667;
const quint16 discardPort = 16668;
const int concurrentSends = 4;
const int rounds = 3;
const int timeoutMs = 120000;

void dropDebugLines(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtDebugMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

bool waitUntil(const std::function<bool()> &done)
{
    QElapsedTimer clock;
    clock.start();
    // Conditions are tested only between batches of events, and the last test after the loop
    // decides, so one met right at the deadline still counts.
    while (!done() && clock.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return done();
}

// Seconds from the start of the transfer until Client has the whole task.
double throughTaskServer(Client &client, const QByteArray &scene, const QString &sceneFile)
{
    bool arrived = false;
    int sceneSize = -1;
    // The slot writes to locals of this call, so the connection is cut before returning; otherwise
    // the next round's signal would write to variables that are gone.
    const QMetaObject::Connection seen =
        QObject::connect(&client, &Client::processTaskClient, [&](Task_Client &) {
            arrived = true;
            // The worker keeps the scene on disk, not in the record.
            sceneSize = int(QFileInfo(AppPaths::dataFile(QStringLiteral("awesome.blend"))).size());
        });
    // A worker takes the next task only once the engine is done with the last.
    waitUntil([&client]() { return !client.isBusy(); });
    // Creating and setting up the sender is part of the measured time.
    QElapsedTimer clock;
    clock.start();
    // Nothing here deletes the sender. The QPointer turns null once the object is gone, which is
    // how its end is noticed.
    QPointer<Task_Server> sender(new Task_Server);
    sender->initTask(QStringLiteral("/bench/scene.blend"), 1, 1, QStringLiteral("BLENDER"), true, false, sceneFile,
                     QStringLiteral("bench"), false);
    sender->sendTo(QStringLiteral("127.0.0.1"), FarmPorts::workerTask);
    waitUntil([&]() { return arrived; });
    // Taken before waiting for the sender to go, so its clean-up does not count as transfer time.
    const double seconds = clock.nsecsElapsed() / 1e9;
    waitUntil([&]() { return sender.isNull(); });
    QObject::disconnect(seen);
    return arrived && sceneSize == scene.size() && sender.isNull() ? seconds : -1;
}

// Peak resident kB while `concurrentSends` sends of one scene run at once to
// a port that reads and drops; -1 if a send did not arrive whole.
qint64 peakDuringConcurrentSends(const QByteArray &scene, const QString &sceneFile)
{
    QTcpServer discard;
    discard.listen(QHostAddress::LocalHost, discardPort);
    qint64 received = 0;
    int closed = 0;
    QObject::connect(&discard, &QTcpServer::newConnection, [&]() {
        while (QTcpSocket *connection = discard.nextPendingConnection()) {
            QObject::connect(connection, &QTcpSocket::readyRead,
                             [&, connection]() { received += connection->readAll().size(); });
            QObject::connect(connection, &QTcpSocket::disconnected, [&, connection]() {
                // Picks up what is still buffered when the connection ends, so the total is
                // complete before the connection counts as closed.
                received += connection->readAll().size();
                ++closed;
                connection->deleteLater();
            });
        }
    });
    // Starts the peak afresh from the present memory, which already includes the scene. Without
    // this an earlier, higher peak could hide what the sends use.
    if (!probe::resetPeakMemory())
        return -1;
    QList<QPointer<Task_Server>> senders;
    for (int i = 0; i < concurrentSends; ++i) {
        auto *sender = new Task_Server;
        sender->initTask(QStringLiteral("/bench/scene.blend"), i, concurrentSends, QStringLiteral("BLENDER"), true,
                         false, sceneFile, QStringLiteral("bench"), false);
        sender->sendTo(QStringLiteral("127.0.0.1"), discardPort);
        senders << sender;
    }
    waitUntil([&]() {
        return closed == concurrentSends
               && std::all_of(senders.begin(), senders.end(), [](const QPointer<Task_Server> &s) { return s.isNull(); });
    });
    // Reading the peak after the senders are gone loses nothing, since the mark does not fall when
    // memory is freed.
    const qint64 peak = probe::statusKilobytes("VmHWM");
    // Strictly more than four scenes, 838860800 bytes, must arrive, as each send carries the
    // task's other fields too. The cast keeps the product in range for more sends: eleven would
    // overflow an int.
    return closed == concurrentSends && received > qint64(concurrentSends) * scene.size() ? peak : -1;
}

// The same bytes written at once to one socket and collected from the other.
double throughPlainSockets(const QByteArray &scene)
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, plainPort);
    QByteArray received;
    bool closed = false;
    QObject::connect(&server, &QTcpServer::newConnection, [&]() {
        QTcpSocket *connection = server.nextPendingConnection();
        QObject::connect(connection, &QTcpSocket::readyRead, [&, connection]() { received += connection->readAll(); });
        QObject::connect(connection, &QTcpSocket::disconnected, [&, connection]() {
            received += connection->readAll();
            closed = true;
            connection->deleteLater();
        });
    });
    QElapsedTimer clock;
    clock.start();
    // The socket is created inside the thread that uses it, where it can block while the main
    // thread's event loop collects the bytes.
    std::unique_ptr<QThread> writer(QThread::create([&scene]() {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, plainPort);
        if (!socket.waitForConnected(timeoutMs))
            return;
        socket.write(scene);
        // write() only queues the scene; this loop pushes it out and gives up at the first wait
        // that fails.
        while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(timeoutMs)) {
        }
        socket.disconnectFromHost();
        // The disconnect may already be complete, and then there is nothing to wait for.
        if (socket.state() != QAbstractSocket::UnconnectedState)
            socket.waitForDisconnected(timeoutMs);
    }));
    writer->start();
    waitUntil([&]() { return closed; });
    const double seconds = clock.nsecsElapsed() / 1e9;
    // The thread reads the caller's scene by reference and must not be destroyed while running, so
    // it is joined even after a timeout.
    writer->wait();
    return closed && received.size() == scene.size() ? seconds : -1;
}

double megabytesPerSecond(double seconds)
{
    // 0.5 s for 200 MB gives 400 MB/s. The -1 of a failed transfer gives 0, which can never be the
    // best round.
    return seconds > 0 ? sceneBytes / 1048576.0 / seconds : 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    qInstallMessageHandler(dropDebugLines);

    // Taken before the scene is allocated, so the growth reported later includes the scene's own
    // 200 MB.
    const qint64 baselineKb = probe::statusKilobytes("VmRSS");
    QByteArray scene(sceneBytes, Qt::Uninitialized);
    QRandomGenerator(42).fillRange(reinterpret_cast<quint32 *>(scene.data()), sceneBytes / 4);

    // The server sends its jobs' scenes from files of its own.
    QTemporaryDir folder;
    const QString sceneFile = folder.filePath(QStringLiteral("scene.blend"));
    QFile file(sceneFile);
    if (!folder.isValid() || !file.open(QIODevice::WriteOnly) || file.write(scene) != scene.size()) {
        std::fprintf(stderr, "cannot write the scene to %s\n", qPrintable(sceneFile));
        return 1;
    }
    // Flushes what is still buffered, so the senders find the whole scene in the file.
    file.close();

    const qint64 peakKb = peakDuringConcurrentSends(scene, sceneFile);
    const double sceneMb = sceneBytes / 1048576.0;
    std::printf("%d sends of one %.0f MB scene at once\n", concurrentSends, sceneMb);
    std::printf("resident before the scene:  %.1f MB\n", baselineKb / 1024.0);
    std::printf("peak during the sends:      %.1f MB\n", peakKb / 1024.0);
    // The scene in memory alone makes about 1: 220 MB of growth prints 1.10. Four sends each
    // holding a copy of their own would bring it to about 5.
    std::printf("(peak - before) / scene:    %.2f (goal: about 1)\n", (peakKb - baselineKb) / 1024.0 / sceneMb);
    std::fflush(stdout);

    Client client;
    client.onSetServerAddress(QHostAddress::LocalHost);
    // No program is needed at this path, since the measurement ends when the task arrives.
    client.setBlenderPath(QStringLiteral("/nonexistent/blender"));

    double bestTask = 0;
    double bestPlain = 0;
    for (int round = 1; round <= rounds; ++round) {
        // Both ways run in each round, so a slow spell of the machine tends to touch both.
        const double plain = megabytesPerSecond(throughPlainSockets(scene));
        const double task = megabytesPerSecond(throughTaskServer(client, scene, sceneFile));
        std::printf("round %d: plain sockets %.1f MB/s, Task_Server to Client %.1f MB/s\n", round, plain, task);
        std::fflush(stdout);
        bestPlain = std::max(bestPlain, plain);
        bestTask = std::max(bestTask, task);
    }
    std::printf("scene of %d MB, best of %d rounds\n", sceneBytes / 1048576, rounds);
    std::printf("plain socket pair:      %.1f MB/s\n", bestPlain);
    std::printf("Task_Server to Client:  %.1f MB/s\n", bestTask);
    // 300 MB/s against 600 MB/s prints 0.50; the test avoids dividing by zero when no plain
    // transfer succeeded.
    std::printf("ratio task/plain:       %.2f (goal: at least 0.50)\n", bestPlain > 0 ? bestTask / bestPlain : 0);
    // One good round of each kind is enough, but the memory run has to succeed. The goals printed
    // above do not affect the exit code.
    return bestTask > 0 && bestPlain > 0 && peakKb > 0 ? 0 : 1;
}
