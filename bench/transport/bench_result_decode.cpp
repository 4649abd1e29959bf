// One 1080p result record decoded on the caller's thread against the same
// record through ResultReceiver, which decodes on its pool: how long the
// caller's event loop is held up by each, and how long the result takes to
// come back. Loopback only, on a port the system picks.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "records/result.h"
#include "transport/resultreceiver.h"
#include "transport/resultupload.h"

namespace {

const int rounds = 15;
const int timeoutMs = 30000;

// Noise with a little structure: a render compresses better than pure noise,
// worse than flat colour.
QImage frame1080p(quint32 seed)
{
    QRandomGenerator generator(seed);
    QImage image(1920, 1080, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const quint32 shade = (x * 255 / image.width()) ^ (y * 255 / image.height());
            line[x] = 0xFF000000u | (shade << 16) | (generator.bounded(256u) << 8) | (shade ^ 0x5Au);
        }
    }
    return image;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values.at(values.size() / 2);
}

// Measures the longest time the event loop went without running a 1 ms
// timer while `work` was under way.
class StallMeter
{
public:
    StallMeter()
    {
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [this]() {
            longest = std::max(longest, sinceTick.nsecsElapsed() / 1e6);
            sinceTick.restart();
        });
    }
    void start()
    {
        longest = 0;
        sinceTick.start();
        ticker.start();
    }
    double stop()
    {
        ticker.stop();
        return std::max(longest, sinceTick.nsecsElapsed() / 1e6);
    }

private:
    QTimer ticker;
    QElapsedTimer sinceTick;
    double longest = 0;
};

bool waitUntil(const std::function<bool()> &done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    return done();
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);

    QImage picture = frame1080p(7);
    const Result sent(QStringLiteral("1700000000000bench.blend"), QStringLiteral("1700000000001#1#1#bench.blend"), 0,
                      false, picture);
    const QByteArray record = ResultUpload::encodeRecord(sent);

    QTcpServer listener;
    listener.listen(QHostAddress::LocalHost);
    ResultReceiver receiver;
    QObject::connect(&listener, &QTcpServer::newConnection, [&]() {
        while (listener.hasPendingConnections())
            receiver.accept(listener.nextPendingConnection());
    });
    int arrived = 0;
    QElapsedTimer sinceEnd;
    double latency = 0;
    QObject::connect(&receiver, &ResultReceiver::resultReceived, [&](Result result, QHostAddress) {
        latency = sinceEnd.nsecsElapsed() / 1e6;
        if (result.image.size() == picture.size())
            ++arrived;
    });

    StallMeter stalls;
    std::vector<double> callerMs;
    std::vector<double> poolStallMs;
    std::vector<double> poolLatencyMs;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer clock;
        clock.start();
        Result decoded;
        if (!ResultReceiver::decodeRecord(record, decoded))
            return 1;
        callerMs.push_back(clock.nsecsElapsed() / 1e6);

        QTcpSocket worker;
        worker.connectToHost(QHostAddress::LocalHost, listener.serverPort());
        if (!worker.waitForConnected(timeoutMs))
            return 1;
        worker.write(record);
        waitUntil([&]() { return worker.bytesToWrite() == 0; });
        waitUntil([&]() { return receiver.liveConnections() == 1; });
        QCoreApplication::processEvents();
        // From here on only the end of the record and its decode are left.
        stalls.start();
        sinceEnd.start();
        worker.disconnectFromHost();
        if (!waitUntil([&]() { return arrived == round + 1; }))
            return 1;
        poolStallMs.push_back(stalls.stop());
        poolLatencyMs.push_back(latency);
    }

    std::printf("1080p result record of %.1f MB, median of %d rounds\n", record.size() / 1048576.0, rounds);
    std::printf("decode on the caller:  event loop held %.1f ms\n", median(callerMs));
    std::printf("decode on the pool:    event loop held at most %.1f ms, result back after %.1f ms\n",
                median(poolStallMs), median(poolLatencyMs));
    return 0;
}
