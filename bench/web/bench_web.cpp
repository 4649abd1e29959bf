// Requests per second of the status web server, measured from a second
// process over loopback with one connection per request (the server closes
// every connection after its response).
//
// Run inside a network namespace of its own, from the build directory:
//   ../tests/netns-run.sh /tmp/bench-web $PWD/bench/web/bench_web [requests] [connections]
// The working directory then holds a copy of the project's htdocs.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLoggingCategory>
#include <QProcess>
#include <QTcpSocket>
#include <QTextStream>
#include <QTimer>

#include <atomic>
#include <thread>
#include <vector>

#include "web/webserver.h"

namespace {
const quint16 webPort = 8080;
const int socketWaitMs = 10000;

// One request on a fresh connection; true when a complete response came.
bool fetchOnce(const QByteArray &request)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, webPort);
    if (!socket.waitForConnected(socketWaitMs))
        return false;
    socket.write(request);
    qint64 received = 0;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(socketWaitMs))
        received += socket.readAll().size();
    received += socket.readAll().size();
    return received > 0;
}

int runClient(const QString &path, int requests, int connections)
{
    const QByteArray request = "GET " + path.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n";
    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    QElapsedTimer clock;
    clock.start();
    std::vector<std::thread> workers;
    for (int i = 0; i < connections; ++i) {
        workers.emplace_back([&] {
            while (next.fetch_add(1) < requests) {
                if (!fetchOnce(request))
                    ++failed;
            }
        });
    }
    for (std::thread &worker : workers)
        worker.join();
    const double seconds = clock.nsecsElapsed() / 1e9;
    QTextStream(stdout) << QStringLiteral("%1: %2 requests, %3 connections at a time, %4 failed, %5 s, %6 requests/s\n")
                               .arg(path)
                               .arg(requests)
                               .arg(connections)
                               .arg(failed.load())
                               .arg(seconds, 0, 'f', 2)
                               .arg(requests / seconds, 0, 'f', 0);
    return failed.load() == 0 ? 0 : 1;
}

bool writeThumbnail()
{
    QImage frame(1920, 1080, QImage::Format_RGB32);
    for (int y = 0; y < frame.height(); ++y) {
        for (int x = 0; x < frame.width(); ++x)
            frame.setPixel(x, y, qRgb(x % 256, y % 256, (x + y) % 256));
    }
    return QDir().mkpath(QStringLiteral("htdocs/images"))
           && frame.scaledToWidth(300, Qt::SmoothTransformation).save(QStringLiteral("htdocs/images/thumb.jpg"), nullptr, 75);
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.value(1) == QLatin1String("--client"))
        return runClient(arguments.value(2), arguments.value(3).toInt(), arguments.value(4).toInt());

    const int requests = arguments.size() > 1 ? arguments.at(1).toInt() : 5000;
    const int connections = arguments.size() > 2 ? arguments.at(2).toInt() : 8;
    if (!QFile::exists(QStringLiteral("htdocs/index.html")) || !writeThumbnail()) {
        QTextStream(stderr) << "run in a directory with the project's htdocs (see the head of bench_web.cpp)\n";
        return 2;
    }
    // The handlers' debug lines would measure the terminal.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));

    WebServer server;
    server.start();
    if (!server.isListening())
        return 2;
    server.onSetJobName(QStringLiteral("1700000000000bench.blend"));
    server.onSetCurrentRenderThumbnail(QStringLiteral("images/thumb.jpg"));
    server.onSetFramesRendered(QStringLiteral("3"));
    server.onSetFramesTotal(QStringLiteral("10"));

    // The server answers from this process's event loop while the client
    // process runs its rounds one after the other.
    int status = 0;
    QStringList paths{QStringLiteral("/"), QStringLiteral("/images/thumb.jpg")};
    QProcess client;
    client.setProcessChannelMode(QProcess::ForwardedChannels);
    auto runNext = [&]() {
        if (paths.isEmpty()) {
            app.quit();
            return;
        }
        client.start(QCoreApplication::applicationFilePath(),
                     {QStringLiteral("--client"), paths.takeFirst(), QString::number(requests),
                      QString::number(connections)});
    };
    QObject::connect(&client, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &app,
                     [&](int exitCode, QProcess::ExitStatus) {
                         status |= exitCode;
                         runNext();
                     });
    QTimer::singleShot(0, &app, runNext);
    app.exec();
    return status;
}
