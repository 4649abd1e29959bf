// The server's resident memory while it takes many jobs of a scene of
// several MB: after every tenth job submitted, and again once every job has
// been rendered by a worker that takes each task and drops it. A server that
// kept its jobs' scenes would grow by the scene's size with every job.
// Listens on loopback addresses at the workers' task port: run it inside a
// network namespace of its own (see the README).
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <cstdio>

#include "common/apppaths.h"
#include "support/enginefixture.h"
#include "transport/processprobe.h"

using namespace EngineFixture;

namespace {
// Writes one scene of random bytes, starts a ServerEngine, and prints this process's resident
// memory first as jobs of that scene pile up and then as their tasks are sent and delivered.
// DroppingWorker has to listen before the first task goes out, and it lives in the measured
// process, so whatever it held on to would count as growth of the server. The helpers of the
// engine fixture drive each submission, sending and result, and any of them failing ends the run
// with exit code 1.
const int jobCount = 40;
const int reportEvery = 10;
const int sceneMegabytes = 8;
const QString worker = QStringLiteral("127.0.0.41");

// Warnings and worse still go to stderr, so the table on stdout stays free of log lines.
void dropDebugLines(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtDebugMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

double residentMegabytes()
{
    return probe::residentBytes() / (1024.0 * 1024.0);
}

// The worker's task port: reads every record and keeps none of it.
class DroppingWorker
{
public:
    bool listen(quint16 port)
    {
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            // One signal can stand for several waiting connections, so the queue is emptied each
            // time.
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket,
                                 [this, socket] { received += socket->readAll().size(); });
                // The server owns its sockets until it is destroyed. Deleting each at its
                // disconnect keeps them from adding up in the memory being measured.
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        return server.listen(QHostAddress(worker), port);
    }
    qint64 received = 0;

private:
    QTcpServer server;
};
} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    qInstallMessageHandler(dropDebugLines);

    QTemporaryDir folder;
    DroppingWorker sink;
    if (!folder.isValid() || !sink.listen(ServerSettings().workerTaskPort)) {
        std::fprintf(stderr, "cannot make the folder or listen at %s\n", qPrintable(worker));
        return 1;
    }
    // The process id keeps the name apart from that of another run, and the same name finds the
    // scene's data for removal at the end.
    const QString sceneName = QStringLiteral("bench-memory-%1.blend").arg(QCoreApplication::applicationPid());
    const QString scenePath = folder.filePath(sceneName);
    {
        // The block frees this buffer and closes the file before the baseline is taken. The fixed
        // seed gives the same bytes in each run, and random bytes hardly compress.
        QByteArray bytes(sceneMegabytes * 1024 * 1024, Qt::Uninitialized);
        QRandomGenerator generator(7);
        generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / int(sizeof(quint32)));
        QFile scene(scenePath);
        if (!scene.open(QIODevice::WriteOnly) || scene.write(bytes) != bytes.size()) {
            std::fprintf(stderr, "cannot write the scene\n");
            return 1;
        }
    }

    ServerEngine engine(quietSettings(folder.path()));
    engine.start();
    const double atStart = residentMegabytes();
    std::printf("server memory with %d jobs of a %d MB scene\n", jobCount, sceneMegabytes);
    std::printf("%-34s %10s\n", "", "RSS MB");
    std::printf("%-34s %10.1f\n", "started, no job", atStart);

    QStringList jobIDs;
    for (int i = 1; i <= jobCount; ++i) {
        // Waits for the clock to move on, so that no two jobs are submitted within the same
        // millisecond.
        const qint64 lastMs = QDateTime::currentMSecsSinceEpoch();
        if (!QTest::qWaitFor([&] { return QDateTime::currentMSecsSinceEpoch() > lastMs; }, settleMs))
            return 1;
        const QString jobID = submit(engine, job(scenePath, 1, 1));
        if (jobID.isEmpty()) {
            std::fprintf(stderr, "job %d was not queued\n", i);
            return 1;
        }
        jobIDs << jobID;
        if (i % reportEvery == 0)
            std::printf("%-34s %10.1f\n", qPrintable(QStringLiteral("%1 jobs submitted, waiting").arg(i)),
                        residentMegabytes());
    }
    const double allWaiting = residentMegabytes();

    // Expects one task per job: the loop runs jobCount times and fails if a task is not handed out
    // or its result is not taken.
    for (int i = 1; i <= jobCount; ++i) {
        const QString taskID = sendNext(engine, worker);
        if (taskID.isEmpty() || !deliver(engine, taskID, worker)) {
            std::fprintf(stderr, "task %d did not go out or come back\n", i);
            return 1;
        }
        if (i % reportEvery == 0)
            std::printf("%-34s %10.1f\n", qPrintable(QStringLiteral("%1 jobs rendered").arg(i)), residentMegabytes());
    }
    int ended = 0;
    for (const QString &jobID : jobIDs)
        ended += engine.jobs().job(jobID)->ended() ? 1 : 0;
    const double allEnded = residentMegabytes();
    std::printf("\njobs ended:                         %d of %d\n", ended, jobCount);
    std::printf("bytes sent to the worker:           %.1f MB\n", sink.received / (1024.0 * 1024.0));
    // With 80 MB of growth over 40 jobs this prints 2.00; scenes held in memory would bring it to
    // about 8.
    std::printf("growth per waiting job:             %.2f MB\n", (allWaiting - atStart) / jobCount);
    std::printf("growth after every job ended:       %.1f MB\n", allEnded - atStart);
    // The kernel's high-water mark covers the whole process life, including the scene buffer
    // filled before the engine started.
    std::printf("peak RSS:                           %.1f MB\n", probe::statusKilobytes("VmHWM") / 1024.0);

    QDir(AppPaths::dataFile(sceneName)).removeRecursively();
    return ended == jobCount ? 0 : 1;
}
