// A 200 MB scene through Task_Server to Client on loopback, against the same
// bytes through a plain pair of sockets. Builds a Client: run it inside a
// network namespace of its own (see the README).
#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

#include "render/blenderrenderengine.h"
#include "transport/client.h"
#include "transport/task_client.h"
#include "transport/task_server.h"

namespace {

const int sceneBytes = 200 * 1024 * 1024;
const quint16 workerPort = 6667;
const quint16 plainPort = 16667;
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
    while (!done() && clock.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return done();
}

// Seconds from the start of the transfer until Client has the whole task.
double throughTaskServer(Client &client, const QByteArray &scene)
{
    bool arrived = false;
    int sceneSize = -1;
    const QMetaObject::Connection seen =
        QObject::connect(&client, &Client::processTaskClient, [&](Task_Client &) {
            arrived = true;
            // The worker keeps the scene on disk, not in the record.
            sceneSize = int(QFileInfo(QStringLiteral("awesome.blend")).size());
        });
    // A worker takes the next task only once the engine is done with the last.
    waitUntil([&client]() { return !client.isBusy(); });
    QElapsedTimer clock;
    clock.start();
    std::unique_ptr<QThread> sender(QThread::create([&scene]() {
        Task_Server server;
        QByteArray bytes = scene;
        server.initTask(QStringLiteral("/bench/scene.blend"), 1, 1, QStringLiteral("BLENDER"), true, false, bytes,
                        QStringLiteral("bench"), false);
        server.sendTo(QStringLiteral("127.0.0.1"), workerPort);
    }));
    sender->start();
    waitUntil([&]() { return arrived; });
    const double seconds = clock.nsecsElapsed() / 1e9;
    sender->wait();
    QObject::disconnect(seen);
    return arrived && sceneSize == scene.size() ? seconds : -1;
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
    std::unique_ptr<QThread> writer(QThread::create([&scene]() {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, plainPort);
        if (!socket.waitForConnected(timeoutMs))
            return;
        socket.write(scene);
        while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(timeoutMs)) {
        }
        socket.disconnectFromHost();
        if (socket.state() != QAbstractSocket::UnconnectedState)
            socket.waitForDisconnected(timeoutMs);
    }));
    writer->start();
    waitUntil([&]() { return closed; });
    const double seconds = clock.nsecsElapsed() / 1e9;
    writer->wait();
    return closed && received.size() == scene.size() ? seconds : -1;
}

double megabytesPerSecond(double seconds)
{
    return seconds > 0 ? sceneBytes / 1048576.0 / seconds : 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    qInstallMessageHandler(dropDebugLines);

    QByteArray scene(sceneBytes, Qt::Uninitialized);
    QRandomGenerator(42).fillRange(reinterpret_cast<quint32 *>(scene.data()), sceneBytes / 4);

    Client client;
    client.onSetServerAddress(QHostAddress::LocalHost);
    BlenderRenderEngine *engine = client.getEngine();
    QMetaObject::invokeMethod(
        engine, [engine]() { engine->setBlenderPath(QStringLiteral("/nonexistent/blender")); },
        Qt::BlockingQueuedConnection);

    double bestTask = 0;
    double bestPlain = 0;
    for (int round = 1; round <= rounds; ++round) {
        const double plain = megabytesPerSecond(throughPlainSockets(scene));
        const double task = megabytesPerSecond(throughTaskServer(client, scene));
        std::printf("round %d: plain sockets %.1f MB/s, Task_Server to Client %.1f MB/s\n", round, plain, task);
        std::fflush(stdout);
        bestPlain = std::max(bestPlain, plain);
        bestTask = std::max(bestTask, task);
    }
    std::printf("scene of %d MB, best of %d rounds\n", sceneBytes / 1048576, rounds);
    std::printf("plain socket pair:      %.1f MB/s\n", bestPlain);
    std::printf("Task_Server to Client:  %.1f MB/s\n", bestTask);
    std::printf("ratio task/plain:       %.2f (goal: at least 0.50)\n", bestPlain > 0 ? bestTask / bestPlain : 0);
    return bestTask > 0 && bestPlain > 0 ? 0 : 1;
}
