#include "discovery/udpmanager.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QNetworkDatagram>
#include <QProcess>
#include <QUdpSocket>

#include <sys/stat.h>
#include <time.h>

#include "common/apppaths.h"
#include "common/datagramreader.h"
#include "common/diagnostics.h"
#include "common/farmports.h"
#include "common/peeraddress.h"

namespace {
// The farm's own datagrams are a few dozen characters; a stranger's 64 KB on
// every line would fill the console's memory long before its line limit.
const int shownDatagramCharacters = 256;
// A server calls every 2500 ms while it lacks workers; one silent for this
// long has gone, and another host's call may take its place.
const qint64 serverSilenceLimitMs = 30000;
// A digest is reused only for a file whose last change lies at least this far
// before the hashing began: a change within the same clock tick as an earlier
// one would leave the stamp as it was.
const qint64 stampSettleNs = 1000LL * 1000 * 1000;
// 32 characters that no MD5 hex digest can equal ('-' is no hex digit).
const char placeholderHash[] = "--no-scene-file-held-by-worker--";

qint64 nanoseconds(const timespec &time)
{
    return static_cast<qint64>(time.tv_sec) * 1000 * 1000 * 1000 + time.tv_nsec;
}

qint64 nowNs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

qint64 monotonicMs()
{
    return QDeadlineTimer::current().deadline();
}
} // namespace

bool UdpManager::SceneFileStamp::operator==(const SceneFileStamp &other) const
{
    return device == other.device && inode == other.inode && size == other.size && modifiedNs == other.modifiedNs
           && changedNs == other.changedNs;
}

UdpManager::UdpManager(QObject *parent)
    : QObject(parent)
    , fileHash(QString::fromLatin1(placeholderHash))
    , socket(new QUdpSocket(this))
    , serverPort(FarmPorts::serverUdp)
{
    bindSocket();
    announcementClock.setInterval(freeAnnouncementIntervalMs);
    connect(&announcementClock, &QTimer::timeout, this, &UdpManager::announceIfUncalled);
}

void UdpManager::bindSocket()
{
    socket->bind(QHostAddress::Any, FarmPorts::workerUdp);
    connect(socket, &QUdpSocket::readyRead, this, &UdpManager::readUDP, Qt::UniqueConnection);
}

void UdpManager::start()
{
    if (listening)
        return;
    bindSocket();
    listening = true;
    if (namedServer)
        announceFree();
}

void UdpManager::stop()
{
    if (!listening)
        return;
    socket->close();
    disconnect(socket, &QUdpSocket::readyRead, this, &UdpManager::readUDP);
    listening = false;
}

void UdpManager::setStatusBusy()
{
    busy = true;
}

void UdpManager::setStatusAvailable()
{
    busy = false;
}

void UdpManager::setCPUWorker()
{
    gpuWorker = false;
}

void UdpManager::setGPUWorker()
{
    gpuWorker = true;
}

bool UdpManager::isGpuWorker() const
{
    return gpuWorker;
}

QHostAddress UdpManager::learnedServerAddress() const
{
    return serverAddress;
}

void UdpManager::setNamedServer(const QHostAddress &address, quint16 answerPort)
{
    namedServer = !address.isNull();
    serverPort = namedServer && answerPort != 0 ? answerPort : FarmPorts::serverUdp;
    if (!namedServer) {
        announcementClock.stop();
        return;
    }
    serverAddress = PeerAddress::normalized(address);
    serverHeardMs = 0;
    emit setServerAddress(serverAddress);
    announcementClock.start();
    announceFree();
}

bool UdpManager::hasNamedServer() const
{
    return namedServer;
}

void UdpManager::setFarmKey(const FarmKey &key)
{
    datagramTag = DatagramTag(key);
}

void UdpManager::announceIfUncalled()
{
    if (serverHeardMs == 0 || monotonicMs() - serverHeardMs >= freeAnnouncementIntervalMs)
        announceFree();
}

void UdpManager::writeUDP(QString message, QHostAddress address)
{
    socket->writeDatagram(datagramTag.seal(message.toUtf8()), PeerAddress::normalized(address), serverPort);
    emit updateClientGUIConsole(QStringLiteral("Sent \"%1\" to %2:%3 (UDP)")
                                    .arg(message, PeerAddress::text(address), QString::number(serverPort)));
}

void UdpManager::readUDP()
{
    const QNetworkDatagram datagram = DatagramReader::next(*socket);
    if (!datagram.isValid())
        return;
    handleDatagram(datagram.data(), datagram.senderAddress(), static_cast<quint16>(datagram.senderPort()));
}

void UdpManager::handleDatagram(const QByteArray &data, const QHostAddress &senderAddress, quint16 senderPort)
{
    const QHostAddress sender = PeerAddress::normalized(senderAddress);
    QByteArray opened;
    const DatagramTag::Verdict verdict = datagramTag.open(data, opened);
    if (verdict != DatagramTag::Verdict::Accepted) {
        if (refusals.due(PeerAddress::text(sender), QDateTime::currentMSecsSinceEpoch()))
            emit updateClientGUIConsole(QStringLiteral("Ignored datagrams from %1: %2 (noted once a minute)")
                                            .arg(PeerAddress::text(sender),
                                                 QLatin1String(DatagramTag::describe(verdict))));
        return;
    }
    const QString text = DatagramReader::text(opened);
    const QString shown = text.size() <= shownDatagramCharacters
                              ? text
                              : text.left(shownDatagramCharacters) + QStringLiteral("... (%1 characters)").arg(text.size());
    // One arg() call: a "%1" inside the received text stays as it is.
    emit updateClientGUIConsole(QStringLiteral("Got \"%1\" from %2:%3 (UDP)")
                                    .arg(shown, PeerAddress::text(sender), QString::number(senderPort)));
    if (PeerAddress::same(sender, serverAddress))
        serverHeardMs = monotonicMs();

    if (text == QLatin1String("BLENDER")) {
        answerWorkerCall(sender);
    } else if (text.startsWith(QLatin1Char('#')) && !busy) {
        // Only the server's hash tells the engine whether the held scene is current.
        if (serverAddress.isNull() || PeerAddress::same(sender, serverAddress))
            answerHashCall(text, sender);
    } else if (text.startsWith(QLatin1String("killall"))) {
        stopBlender(sender);
    }
}

// The worker keeps the server it answers while that server goes on calling:
// another host calling meanwhile gets no answer, so it can neither lure tasks
// away nor learn this worker's state.
void UdpManager::answerWorkerCall(const QHostAddress &sender)
{
    if (!serverAddress.isNull() && !PeerAddress::same(sender, serverAddress)) {
        if (namedServer || serverLive()) {
            emit updateClientGUIConsole(QStringLiteral("Not answering %1: this worker serves %2")
                                            .arg(PeerAddress::text(sender), PeerAddress::text(serverAddress)));
            return;
        }
        emit updateClientGUIConsole(QStringLiteral("Server changed from %1 to %2 (%1 silent for %3 s)")
                                        .arg(PeerAddress::text(serverAddress), PeerAddress::text(sender),
                                             QString::number(serverSilenceLimitMs / 1000)));
    }
    writeUDP(workerAnswer(), sender);
    serverAddress = sender;
    serverHeardMs = monotonicMs();
    emit setServerAddress(sender);
}

bool UdpManager::serverLive() const
{
    return monotonicMs() - serverHeardMs < serverSilenceLimitMs;
}

QString UdpManager::workerAnswer() const
{
    if (busy)
        return QStringLiteral("BLENDER0");
    return gpuWorker ? QStringLiteral("BLENDER2") : QStringLiteral("BLENDER1");
}

void UdpManager::announceFree()
{
    if (!listening || busy || serverAddress.isNull())
        return;
    // The scene first: the free answer may get a task at once, and the
    // server then knows whether this worker holds the task's scene.
    fileHash = sceneFileHash();
    writeUDP(QStringLiteral("#") + fileHash, serverAddress);
    writeUDP(workerAnswer(), serverAddress);
}

void UdpManager::answerHashCall(const QString &text, const QHostAddress &sender)
{
    fileHash = sceneFileHash();
    writeUDP(QStringLiteral("#") + fileHash, sender);
    QString serverHash = text;
    serverHash.remove(QLatin1Char('#'));
    emit setFileCached(serverHash == fileHash);
}

void UdpManager::stopBlender(const QHostAddress &sender)
{
    // Anyone on the network could send the order; only the server this
    // worker answers may end its renders.
    if (!PeerAddress::same(serverAddress, sender)) {
        qCDebug(farmDiagnostics) << "stop order ignored, it does not come from the server";
        return;
    }
    qCDebug(farmDiagnostics) << "Bye Bye Blender";
    emit stopOrdered();
    // Not waited for: the window's thread goes on answering the server.
    auto *killall = new QProcess(this);
    connect(killall, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), killall, &QObject::deleteLater);
    connect(killall, &QProcess::errorOccurred, killall, [killall](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            killall->deleteLater();
    });
    killall->start(QStringLiteral("killall"), {QStringLiteral("blender")}, QIODevice::ReadWrite);
}

QString UdpManager::sceneFileHash()
{
    QFile file(AppPaths::dataFile(QStringLiteral("awesome.blend")));
    if (!file.open(QIODevice::ReadOnly)) {
        hashedStamp = SceneFileStamp();
        return QString::fromLatin1(placeholderHash);
    }

    struct stat status{};
    const bool stamped = fstat(file.handle(), &status) == 0;
    SceneFileStamp stamp;
    if (stamped) {
        stamp.device = status.st_dev;
        stamp.inode = status.st_ino;
        stamp.size = status.st_size;
        stamp.modifiedNs = nanoseconds(status.st_mtim);
        stamp.changedNs = nanoseconds(status.st_ctim);
    }
    if (stamped && stamp == hashedStamp && hashedStamp.changedNs + stampSettleNs <= hashedAtNs) {
        qCDebug(farmDiagnostics).nospace() << "Hex-Hash: " << fileHash;
        return fileHash;
    }

    const qint64 hashingStartNs = nowNs();
    QCryptographicHash md5(QCryptographicHash::Md5);
    if (!md5.addData(&file)) {
        hashedStamp = SceneFileStamp();
        return QString::fromLatin1(placeholderHash);
    }
    const QString digest = QString::fromLatin1(md5.result().toHex());
    qCDebug(farmDiagnostics).nospace() << "Hex-Hash: " << digest;
    hashedStamp = stamped ? stamp : SceneFileStamp();
    hashedAtNs = hashingStartNs;
    return digest;
}
