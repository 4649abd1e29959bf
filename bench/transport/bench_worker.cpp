// The worker's window thread and memory under load:
//  - the longest pause of its event loop while a Full HD result is encoded
//    and uploaded (the upload runs beside the loop, not in it);
//  - its resident memory while it receives a 1 GiB scene (the scene goes to
//    disk as it arrives).
// Builds a Client: run it inside a network namespace of its own (see the
// README).
#include <QApplication>
#include <QDataStream>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QImage>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>

#include "common/apppaths.h"
#include "common/farmports.h"
#include "worker/client.h"
#include "transport/processprobe.h"
#include "records/result.h"
#include "records/task_client.h"
#include "transport/resultupload.h"

namespace {

// Builds one Client on the window thread and measures it from both sides. Uploads of a noise frame
// go to a server on a second thread while a timer on the window thread records the longest gap
// between its ticks; then a sender thread streams a scene to the worker's task port while resident
// memory is sampled. The window thread must keep turning its event loop through waitUntil, since
// the ticks and samples depend on it. Failures come back as negative figures, which main turns
// into exit code 1.
const int uploadRounds = 5;
const qint64 sceneBytes = 1024LL * 1024 * 1024;
const int timeoutMs = 120000;
const int heartbeatMs = 5;

void dropDebugLines(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtDebugMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

// Turns the calling thread's event loop until the condition holds or timeoutMs has passed. The
// condition is asked once more at the end, so one that came true during the last pass still counts
// as success.
bool waitUntil(const std::function<bool()> &done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// Measures the longest gap between two ticks of a fast timer on this thread.
class Heartbeat
{
public:
    Heartbeat()
    {
        QObject::connect(&timer, &QTimer::timeout, [this]() {
            const qint64 now = clock.elapsed();
            longest = std::max(longest, now - last);
            last = now;
        });
        timer.setTimerType(Qt::PreciseTimer);
    }
    // Restarts the clock and sets last to 0 together, so the first gap is counted from this call
    // and a block right after it is not lost. Ticks at 5, 10 and 48 ms leave longest at 38.
    void start()
    {
        longest = 0;
        clock.start();
        last = 0;
        timer.start(heartbeatMs);
    }
    qint64 stop()
    {
        timer.stop();
        return longest;
    }

private:
    QTimer timer;
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longest = 0;
};

// The fixed seed gives the same pixels in each run, and noise leaves an encoder little to
// compress. RGB32 holds four bytes a pixel, so a row is exactly width quint32 values, which is the
// count fillRange expects.
QImage noiseImage(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator generator(7);
    for (int y = 0; y < height; ++y)
        generator.fillRange(reinterpret_cast<quint32 *>(image.scanLine(y)), width);
    return image;
}

// Milliseconds of the longest event-loop pause while one result goes out to
// a server reading on a thread of its own.
qint64 uploadPause(Client &client, const Result &result)
{
    // These flags live on this stack and the server thread writes them by reference, so the thread
    // has to be waited for before the function returns.
    std::atomic<bool> listening{false};
    std::atomic<bool> received{false};
    std::atomic<int> size{0};
    std::unique_ptr<QThread> server(QThread::create([&]() {
        QTcpServer results;
        results.listen(QHostAddress::LocalHost, FarmPorts::serverResult);
        listening = true;
        if (!results.waitForNewConnection(timeoutMs))
            return;
        QTcpSocket *connection = results.nextPendingConnection();
        QByteArray bytes;
        // Reads until the worker closes the connection or nothing arrives for timeoutMs. The
        // readAll after the loop picks up bytes still buffered when the state changed.
        while (connection->state() == QAbstractSocket::ConnectedState && connection->waitForReadyRead(timeoutMs))
            bytes += connection->readAll();
        bytes += connection->readAll();
        // Stored before received is set, so whoever sees received as true also sees the final
        // size.
        size = bytes.size();
        received = true;
    }));
    server->start();
    waitUntil([&]() { return listening.load(); });
    Heartbeat heartbeat;
    // Runs before the result is handed over, so time spent inside onSendResultBack itself counts
    // as a pause too.
    heartbeat.start();
    client.onSendResultBack(result);
    waitUntil([&]() { return received.load(); });
    const qint64 longest = heartbeat.stop();
    server->wait();
    // An upload that never arrived, or one of a million bytes or fewer, gives -1 rather than a
    // pause measured on a broken transfer.
    return received && size > 1000000 ? longest : -1;
}

// Outcome of one scene transfer: seconds stays negative unless the scene both arrived and was
// stored, and peakGrowth is in bytes above the level before the transfer.
struct Receive
{
    double seconds = -1;
    qint64 peakGrowth = 0;
};

Receive receiveScene(Client &client)
{
    const QString taskID = QStringLiteral("1700000000000#1#1#big.blend");
    QByteArray header;
    {
        Task_Client task;
        task.jobID = QStringLiteral("1700000000000big.blend");
        task.taskID = taskID;
        task.startFrame = 1;
        task.totalFrames = 1;
        task.renderEngine = QStringLiteral("BLENDER");
        QDataStream out(&header, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_4_6);
        out << task;
    }
    // The scene's byte count replaces that of the empty scene.
    header.chop(4);
    QByteArray count(4, '\0');
    // QDataStream writes a byte array's length as four big-endian bytes, so the count is written
    // alike: 1 GiB is 0x40000000, sent as 40 00 00 00. The header can thus announce a gigabyte
    // without a gigabyte being held in memory.
    qToBigEndian(quint32(sceneBytes), count.data());
    header += count;
    bool arrived = false;
    const QMetaObject::Connection seen =
        QObject::connect(&client, &Client::processTaskClient, [&](Task_Client &) { arrived = true; });

    const qint64 before = probe::residentBytes();
    qint64 peak = before;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&]() { peak = std::max(peak, probe::residentBytes()); });
    sampler.start(50);
    QElapsedTimer clock;
    clock.start();
    std::unique_ptr<QThread> sender(QThread::create([&header]() {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, FarmPorts::workerTask);
        if (!socket.waitForConnected(timeoutMs))
            return;
        // One 4 MiB block is sent over and over; 256 of them make exactly the announced 1 GiB. A
        // block size that does not divide sceneBytes would send more than the header promises.
        QByteArray piece(4 * 1024 * 1024, Qt::Uninitialized);
        QRandomGenerator(9).fillRange(reinterpret_cast<quint32 *>(piece.data()), piece.size() / 4);
        socket.write(header);
        for (qint64 sent = 0; sent < sceneBytes && socket.state() == QAbstractSocket::ConnectedState;
             sent += piece.size()) {
            socket.write(piece);
            // Drains the socket before the next block is queued. The sender shares the process
            // with the worker, so an unsent backlog here would show up as the worker's memory
            // growth.
            while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(timeoutMs)) {
            }
        }
        socket.disconnectFromHost();
        if (socket.state() != QAbstractSocket::UnconnectedState)
            socket.waitForDisconnected(timeoutMs);
    }));
    sender->start();
    waitUntil([&]() { return arrived; });
    Receive outcome;
    outcome.seconds = clock.nsecsElapsed() / 1e9;
    // Until the scene is on disk, in the worker's data folder.
    const QString scenePath = AppPaths::dataFile(QStringLiteral("awesome.blend"));
    // The task signal may come before the last bytes are in the file, so its size is polled too. A
    // new QFileInfo each time avoids a cached size, and sampling goes on meanwhile.
    const bool stored = waitUntil([&scenePath]() { return QFileInfo(scenePath).size() == sceneBytes; });
    sampler.stop();
    sender->wait();
    // The connected lambda refers to the local arrived, so it must not outlive this call, while
    // the client does.
    QObject::disconnect(seen);
    outcome.peakGrowth = peak - before;
    if (!arrived || !stored)
        outcome.seconds = -1;
    return outcome;
}

} // namespace

int main(int argc, char *argv[])
{
    // Must be set before QApplication is built, which picks its platform plugin then. A platform
    // chosen by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    qInstallMessageHandler(dropDebugLines);

    Client client;
    client.onSetServerAddress(QHostAddress::LocalHost);
    client.setBlenderPath(QStringLiteral("/nonexistent/blender"));
    QImage frame = noiseImage(1920, 1080);
    const Result result(QStringLiteral("1700000000000city.blend"), QStringLiteral("1700000000000#1#1#city.blend"), 0,
                        false, frame);
    QElapsedTimer encoding;
    encoding.start();
    {
        const QByteArray block = ResultUpload::encodeRecord(result);
        std::printf("a Full HD noise result is %d bytes; encoding it takes %lld ms\n", block.size(),
                    static_cast<long long>(encoding.elapsed()));
        std::fflush(stdout);
    }
    qint64 worstPause = 0;
    for (int round = 1; round <= uploadRounds; ++round) {
        const qint64 pause = uploadPause(client, result);
        std::printf("upload %d: longest pause of the window's thread %lld ms\n", round, static_cast<long long>(pause));
        std::fflush(stdout);
        if (pause < 0)
            return 1;
        worstPause = std::max(worstPause, pause);
    }
    std::printf("longest window-thread pause over %d uploads: %lld ms (heartbeat every %d ms)\n", uploadRounds,
                static_cast<long long>(worstPause), heartbeatMs);

    const Receive received = receiveScene(client);
    if (received.seconds < 0)
        return 1;
    std::printf("a scene of %lld MiB received in %.1f s (%.0f MB/s); resident memory grew by at most %lld MiB\n",
                static_cast<long long>(sceneBytes / 1048576), received.seconds,
                sceneBytes / 1048576.0 / received.seconds, static_cast<long long>(received.peakGrowth / 1048576));
    QFile::remove(AppPaths::dataFile(QStringLiteral("awesome.blend")));
    return 0;
}
