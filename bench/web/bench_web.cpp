// Requests per second and CPU time per request of the status web server
// against Debian's nginx serving the same files, over loopback, one
// connection per request (keep-alive off on both sides), with 1, 8 and 64
// connections at a time. Each server runs in a process of its own; its CPU
// time is the utime + stime of its processes in /proc.
//
// Run inside a network namespace of its own (make bench-web does), in a
// directory that holds a copy of the project's htdocs.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLoggingCategory>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/farmports.h"
#include "web/webserver.h"

namespace {
// Plays two roles: started with --serve it is the status server under test, otherwise it drives
// the comparison. The driver writes a thumbnail, starts itself as the serving child, fetches that
// child's filled page and lays it out with the other files for nginx. For each path and connection
// count it then warms both servers up and runs timed rounds in turns, with client threads counting
// requests and /proc giving the server's CPU time. A row shows median rates and summed CPU cost,
// and failed requests to the status server make the exit code 1.
const quint16 nginxPort = 8081;
const QList<int> connectionCounts{1, 8, 64};
const QStringList paths{QStringLiteral("/"), QStringLiteral("/images/thumb.jpg")};
const double warmUpSeconds = 0.3;
// Short rounds taken in turns: a machine busy with other work slows both
// servers alike instead of whichever happened to run at that moment.
const double roundSeconds = 1.0;
// An odd number, so the median is a round that was really measured: the third of five in order.
const int roundsPerFigure = 5;
// Far above what either server answers in a round: the rounds end by time.
const long requestCap = 2000000;
// Applies to each blocking socket call, not to a whole request, so an answer that keeps trickling
// in may take longer.
const int socketTimeoutSeconds = 5;
// Far above the page and the thumbnail: a server that never stops sending
// cannot keep a client reading.
const qint64 answerByteCap = 16 * 1024 * 1024;
const int startWaitMs = 10000;

// Raw counts and times of one or more rounds. Rates are derived on demand, so adding rounds
// weights each by its requests: 5000 requests for 0.25 s of CPU give 50 microseconds each. With no
// requests or no time the rates are 0 rather than a division by zero.
struct Round
{
    void add(const Round &other)
    {
        done += other.done;
        failed += other.failed;
        seconds += other.seconds;
        cpuSeconds += other.cpuSeconds;
    }

    long done = 0;
    long failed = 0;
    double seconds = 0;
    double cpuSeconds = 0;
    double perSecond() const { return seconds > 0 ? done / seconds : 0; }
    double cpuMicrosPerRequest() const { return done > 0 ? cpuSeconds * 1e6 / done : 0; }
};

// One request on a fresh connection, read to the server's close.
bool fetchOnce(quint16 port, const QByteArray &request)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socket < 0)
        return false;
    const timeval timeout{socketTimeoutSeconds, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool complete = false;
    // The request is small enough to be expected to go out in one send; a shorter count is treated
    // as a failure. MSG_NOSIGNAL turns a connection the server has already closed into an error
    // return instead of a SIGPIPE that would end the benchmark.
    if (::connect(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0
        && ::send(socket, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size()) {
        char buffer[65536];
        qint64 received = 0;
        ssize_t got = 0;
        while (received < answerByteCap && (got = ::recv(socket, buffer, sizeof buffer, 0)) > 0)
            received += got;
        // Only an orderly close after at least one byte counts. A timeout or reset leaves got at
        // -1, and reaching the byte cap leaves it positive, so both fail. The status code is not
        // looked at.
        complete = got == 0 && received > 0;
    }
    ::close(socket);
    return complete;
}

// utime + stime of a process and its children still running, in seconds.
double cpuSeconds(qint64 pid)
{
    // The kernel reports these times in clock ticks; at 100 ticks a second, 150 user and 50 system
    // ticks make 2 seconds.
    static const double ticks = double(::sysconf(_SC_CLK_TCK));
    double total = 0;
    const QStringList processes = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : processes) {
        bool isPid = false;
        const qint64 candidate = entry.toLongLong(&isPid);
        if (!isPid)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        // A process may end between the listing and this open, so one that is gone is skipped.
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // The command name in parentheses may hold blanks: fields count from its end.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        // Counted after the command name, field 0 is the state, 1 the parent's pid, 11 utime and
        // 12 stime, hence at least 13 fields are needed.
        if (fields.size() < 13)
            continue;
        if (candidate == pid || fields.at(1).toLongLong() == pid)
            total += (fields.at(11).toDouble() + fields.at(12).toDouble()) / ticks;
    }
    return total;
}

// Each client thread sends its next request as soon as the last one has ended, so connections is
// also the number of requests under way at most. The caller gets totals over all threads.
Round runRound(quint16 port, qint64 serverPid, const QString &path, int connections, double seconds)
{
    const QByteArray request =
        "GET " + path.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::atomic<long> issued{0};
    std::atomic<long> done{0};
    std::atomic<long> failed{0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Read before the clients start and again after they have all been joined, so the difference
    // covers the whole round.
    const double cpuBefore = cpuSeconds(serverPid);
    QElapsedTimer clock;
    clock.start();
    std::vector<std::thread> clients;
    for (int i = 0; i < connections; ++i) {
        clients.emplace_back([&] {
            // The deadline is checked between requests only, so a request begun just before it
            // runs to its end. The shared counter hands out the request cap across all threads.
            while (std::chrono::steady_clock::now() < end && issued.fetch_add(1) < requestCap) {
                if (fetchOnce(port, request))
                    ++done;
                else
                    ++failed;
            }
        });
    }
    for (std::thread &client : clients)
        client.join();
    Round round;
    // The measured time, not the planned one, since the last requests can run past the deadline;
    // the rate then fits the requests it counts.
    round.seconds = clock.nsecsElapsed() / 1e9;
    round.cpuSeconds = cpuSeconds(serverPid) - cpuBefore;
    round.done = done.load();
    round.failed = failed.load();
    return round;
}

// The median rate of the rounds, with their requests and CPU time summed.
struct Figure
{
    Round total;
    QList<double> rates;
    void add(const Round &round)
    {
        total.add(round);
        rates << round.perSecond();
    }
    double perSecond() const
    {
        // Sorts a copy, leaving the rounds in the order they ran. For an even count the index
        // picks the upper of the two middle values.
        QList<double> sorted = rates;
        std::sort(sorted.begin(), sorted.end());
        return sorted.isEmpty() ? 0 : sorted.at(sorted.size() / 2);
    }
};

// Probes with real requests, so success means the server answers and not merely that its process
// exists. A refused connection fails at once, hence the short sleep between tries.
bool waitForPort(quint16 port)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < startWaitMs) {
        if (fetchOnce(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
            return true;
        QThread::msleep(20);
    }
    return false;
}

// The page our server sends for "/" without its status line and the header
// lines the template carries, for nginx to serve the same bytes.
QByteArray filledPage()
{
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(FarmPorts::statusPage);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QByteArray answer;
    const QByteArray request("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const timeval timeout{socketTimeoutSeconds, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0
        && ::send(socket, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size()) {
        char buffer[65536];
        ssize_t got = 0;
        while (answer.size() < answerByteCap && (got = ::recv(socket, buffer, sizeof buffer, 0)) > 0)
            answer.append(buffer, int(got));
    }
    ::close(socket);
    // The header ends at the first pair of bare newlines and the body starts two bytes further on.
    // With no such pair the result is empty, which main treats as a failed setup.
    const int bodyStart = answer.indexOf("\n\n");
    return bodyStart < 0 ? QByteArray() : answer.mid(bodyStart + 2);
}

bool writeFile(const QString &name, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(name).path());
    QFile file(name);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Draws a computed gradient, so no picture has to be supplied, and saves it below the current
// directory, where the serving child reads it and from where it is copied for nginx.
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

// With daemon off, nginx stays the process that QProcess started, so its pid serves for both CPU
// accounting and stopping it. The single worker is then a direct child, which cpuSeconds finds by
// its parent pid. All paths nginx writes to lie in the given directory.
QByteArray nginxConfig(const QString &dir)
{
    return QStringLiteral("daemon off;\n"
                          "master_process on;\n"
                          "worker_processes 1;\n"
                          "pid %1/nginx.pid;\n"
                          "error_log %1/error.log;\n"
                          "events { worker_connections 1024; }\n"
                          "http {\n"
                          "    types { text/html html; text/css css; image/jpeg jpg; }\n"
                          "    access_log off;\n"
                          "    keepalive_timeout 0;\n"
                          "    sendfile on;\n"
                          "    client_body_temp_path %1/temp;\n"
                          "    proxy_temp_path %1/temp;\n"
                          "    fastcgi_temp_path %1/temp;\n"
                          "    uwsgi_temp_path %1/temp;\n"
                          "    scgi_temp_path %1/temp;\n"
                          "    server { listen 127.0.0.1:%2; root %1/htdocs; }\n"
                          "}\n")
        .arg(dir)
        .arg(nginxPort)
        .toUtf8();
}

// Body of the child process. It returns 2 when the port cannot be listened on; otherwise the event
// loop runs until the parent ends the process.
int serve()
{
    // The handlers' debug lines would measure the terminal.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    WebServer server;
    server.start();
    if (!server.isListening())
        return 2;
    // Fixed figures for the page's fields: 3 of 10 frames are done, so the remaining time is seven
    // times that of one frame.
    server.onSetJobName(QStringLiteral("1700000000000bench.blend"));
    server.onSetCurrentRenderThumbnail(QStringLiteral("images/thumb.jpg"));
    server.onSetCurrentRenderTime(93512);
    server.onSetRenderNodes(3);
    server.onSetRemainingRenderTime(7 * 93512);
    server.onSetFramesRendered(QStringLiteral("3"));
    server.onSetFramesTotal(QStringLiteral("10"));
    // Serves until the benchmark ends this process.
    return QCoreApplication::exec();
}

// Asks politely first and kills after five seconds. For nginx the request goes to the master,
// which ends its worker as it shuts down.
void stopProcess(QProcess &process)
{
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Checked before any setup, since the child is this same program and would otherwise start a
    // benchmark of its own.
    if (app.arguments().value(1) == QLatin1String("--serve"))
        return serve();

    QTextStream out(stdout);
    QTextStream err(stderr);
    // Both paths are relative to the current directory, which the child inherits. The thumbnail
    // has to exist before the servers start answering for it.
    if (!QFile::exists(QStringLiteral("htdocs/index.html")) || !writeThumbnail()) {
        err << "run in a directory with the project's htdocs (make bench-web)\n";
        return 2;
    }
    // Given a list of folders, findExecutable searches those instead of PATH, so nginx is looked
    // for in /usr/sbin alone.
    const QString nginx = QStandardPaths::findExecutable(QStringLiteral("nginx"), {QStringLiteral("/usr/sbin")});
    if (nginx.isEmpty()) {
        err << "nginx is missing: scripts/install-deps.sh installs it\n";
        return 2;
    }

    QProcess ours;
    // Only the child's error output is passed on; its standard output stays out of the table
    // printed here.
    ours.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    ours.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--serve")});
    if (!ours.waitForStarted(startWaitMs) || !waitForPort(FarmPorts::statusPage)) {
        err << "the status server did not start\n";
        return 2;
    }

    QTemporaryDir nginxDir;
    const QString dir = nginxDir.path();
    // nginx's worker drops root and must read the copies.
    QFile::setPermissions(dir, QFile::permissions(dir) | QFileDevice::ReadOther | QFileDevice::ExeOther
                                   | QFileDevice::ReadGroup | QFileDevice::ExeGroup);
    // Taken from the running server rather than from htdocs/index.html, whose fields are unfilled,
    // so nginx sends the page as the status server fills it.
    const QByteArray page = filledPage();
    if (page.isEmpty() || !QDir().mkpath(dir + QStringLiteral("/htdocs/images"))
        || !writeFile(dir + QStringLiteral("/htdocs/index.html"), page)
        || !QFile::copy(QStringLiteral("htdocs/style.css"), dir + QStringLiteral("/htdocs/style.css"))
        || !QFile::copy(QStringLiteral("htdocs/images/thumb.jpg"), dir + QStringLiteral("/htdocs/images/thumb.jpg"))
        || !QDir().mkpath(dir + QStringLiteral("/temp"))
        || !writeFile(dir + QStringLiteral("/nginx.conf"), nginxConfig(dir))) {
        err << "could not lay out nginx's files in " << dir << "\n";
        stopProcess(ours);
        return 2;
    }
    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedChannels);
    // The -e option names the error log nginx uses before it has read its configuration, and -p
    // sets the prefix for relative paths, so neither falls back to the system's locations.
    server.start(nginx, {QStringLiteral("-e"), dir + QStringLiteral("/error.log"), QStringLiteral("-p"), dir,
                         QStringLiteral("-c"), dir + QStringLiteral("/nginx.conf")});
    if (!server.waitForStarted(startWaitMs) || !waitForPort(nginxPort)) {
        err << "nginx did not start; see " << dir << "/error.log\n";
        stopProcess(ours);
        stopProcess(server);
        return 2;
    }

    out << QStringLiteral("One connection per request, keep-alive off; nginx with one worker process.\n"
                          "requests/s: the median of %1 rounds of %2 s taken in turns with nginx; "
                          "us/req: server CPU time (utime + stime) over all requests of those rounds.\n")
               .arg(roundsPerFigure)
               .arg(roundSeconds);
    // The widths must match those of the result rows below for the columns to line up; the
    // negative one pads on the right, so the path is left-aligned.
    out << QStringLiteral("%1 %2 %3 %4 %5 %6 %7\n")
               .arg(QStringLiteral("path"), -18)
               .arg(QStringLiteral("conns"), 5)
               .arg(QStringLiteral("ours req/s"), 11)
               .arg(QStringLiteral("nginx req/s"), 12)
               .arg(QStringLiteral("ratio"), 6)
               .arg(QStringLiteral("ours us/req"), 12)
               .arg(QStringLiteral("nginx us/req"), 13);
    out.flush();
    int status = 0;
    for (const QString &path : paths) {
        for (int connections : connectionCounts) {
            // The results of these two short rounds are dropped: they let both servers fill caches
            // and settle for this path and connection count before anything is recorded.
            runRound(FarmPorts::statusPage, ours.processId(), path, connections, warmUpSeconds);
            runRound(nginxPort, server.processId(), path, connections, warmUpSeconds);
            Figure mine;
            Figure theirs;
            for (int round = 0; round < roundsPerFigure; ++round) {
                // Swaps the order each round, giving ours, nginx, nginx, ours, ours, nginx and so
                // on, so neither server always runs right after the other.
                const bool oursFirst = round % 2 == 0;
                if (oursFirst)
                    mine.add(runRound(FarmPorts::statusPage, ours.processId(), path, connections, roundSeconds));
                theirs.add(runRound(nginxPort, server.processId(), path, connections, roundSeconds));
                if (!oursFirst)
                    mine.add(runRound(FarmPorts::statusPage, ours.processId(), path, connections, roundSeconds));
            }
            // The ratio is ours over nginx: 12000 against 10000 requests a second prints 1.20, and
            // a nginx rate of zero prints 0 instead of dividing by it.
            out << QStringLiteral("%1 %2 %3 %4 %5 %6 %7")
                       .arg(path, -18)
                       .arg(connections, 5)
                       .arg(mine.perSecond(), 11, 'f', 0)
                       .arg(theirs.perSecond(), 12, 'f', 0)
                       .arg(theirs.perSecond() > 0 ? mine.perSecond() / theirs.perSecond() : 0, 6, 'f', 2)
                       .arg(mine.total.cpuMicrosPerRequest(), 12, 'f', 1)
                       .arg(theirs.total.cpuMicrosPerRequest(), 13, 'f', 1);
            if (mine.total.failed > 0 || theirs.total.failed > 0)
                out << QStringLiteral("   failed: ours %1, nginx %2").arg(mine.total.failed).arg(theirs.total.failed);
            out << "\n";
            out.flush();
            // Failures of nginx are shown in the row but leave the exit code alone; those of the
            // status server make it 1 once all rows have been printed.
            if (mine.total.failed > 0)
                status = 1;
        }
    }
    stopProcess(ours);
    stopProcess(server);
    return status;
}
