/*
 * Runs the worker's side of the farm: it takes one task at a time from the known server, hands it
 * to the render engine on a second thread, and uploads the result. A task passes from
 * taskConnection to tasksInEngine to uploadsInFlight, and the worker counts as busy while any of
 * the three is set. Each change of them is followed by refreshAvailability() while the worker
 * runs, so that UdpManager reports the right status. The engine is reached by queued calls or
 * signals, because it lives on its own thread; everything else here stays on the Client's thread.
 */
#include "worker/client.h"

#include <QDateTime>
#include <QDebug>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include "common/diagnostics.h"
#include "common/farmports.h"
#include "common/peeraddress.h"
#include "discovery/udpmanager.h"
#include "render/blenderrenderengine.h"
#include "transport/resultupload.h"
#include "transport/taskconnection.h"

namespace {
const qint64 bytesPerMegabyte = 1048576;

QString activeStyle()
{
    return QStringLiteral("color: black; background-color: green;");
}

QString inactiveStyle()
{
    return QStringLiteral("color: white; background-color: red;");
}

QString yesNo(bool value)
{
    return value ? QStringLiteral("Yes") : QStringLiteral("No");
}
} // namespace

Client::Client(QObject *parent)
    : Client(Settings(), parent)
{
}

Client::Client(const Settings &settings, QObject *parent)
    : QObject(parent)
    , settings(settings)
{
    // Set from the beginning, since the constructor already listens and starts the engine's
    // thread; start() therefore does nothing until stop() has been called.
    running = true;
    udpManager = new UdpManager(this);
    tcpServer = new QTcpServer(this);

    tcpServer->listen(QHostAddress::Any, FarmPorts::workerTask);
    connect(tcpServer, &QTcpServer::newConnection, this, &Client::onTCPServerNewConnection, Qt::UniqueConnection);

    // Created without a parent, because Qt refuses to move an object that has one to another
    // thread. The destructor deletes it by hand.
    engine = new BlenderRenderEngine();
    engineThread = new QThread();
    engine->moveToThread(engineThread);
    engineThread->start(QThread::InheritPriority);

    connect(this, &Client::processTaskClient, this, &Client::onProcessTaskClient);
    // Queued, so that the slot runs on this object's thread, where the counters and sockets may be
    // used without a lock.
    connect(engine, &BlenderRenderEngine::sendResultBack, this, &Client::onSendResultBack, Qt::QueuedConnection);
    connect(engine, &BlenderRenderEngine::taskEnded, this, &Client::onEngineTaskEnded, Qt::QueuedConnection);
    connect(udpManager, &UdpManager::setServerAddress, this, &Client::onSetServerAddress);
    // The engine lives on another thread, so these automatic connections are queued as well: a
    // stop order is handled when the engine's event loop gets to it.
    connect(udpManager, &UdpManager::setFileCached, engine, &BlenderRenderEngine::onSetFileCached);
    connect(udpManager, &UdpManager::stopOrdered, engine, &BlenderRenderEngine::stopBlenderOrdered);
    connect(udpManager, &UdpManager::updateClientGUIConsole, this, &Client::updateClientGUIConsole);
    connect(engine, &BlenderRenderEngine::updateClientGUIConsole, this, &Client::updateClientGUIConsole);
    connect(engine, &BlenderRenderEngine::updateClientGUIConsoleHtml, this, &Client::updateClientGUIConsoleHtml);
    connect(engine, &BlenderRenderEngine::updateClientRenderStatus, this, &Client::updateClientRenderStatus);
    connect(engine, &BlenderRenderEngine::updateClientGUIThumbnail, this, &Client::updateClientGUIThumbnail);
}

Client::~Client()
{
    qCDebug(farmDiagnostics) << "destroying Client...";
    // The window's widgets may already be gone.
    disconnect(this, nullptr, nullptr, nullptr);
    if (taskConnection)
        taskConnection->abandon();
    // After stop() the engine's thread has already been asked to end, so it is asked here only
    // while still running. Without that request the wait below would not return.
    if (running) {
        running = false;
        stopEngine();
    }
    // The engine may be deleted from this thread only once its own thread has finished.
    engineThread->wait();
    udpManager->deleteLater();
    tcpServer->deleteLater();
    delete engine;
    delete engineThread;
}

void Client::start()
{
    if (running)
        return;
    tcpServer->listen(QHostAddress::Any, FarmPorts::workerTask);
    udpManager->start();
    connect(tcpServer, &QTcpServer::newConnection, this, &Client::onTCPServerNewConnection, Qt::UniqueConnection);
    // stop() only asks the engine's thread to end once it has ended the task
    // in hand (a bounded wait); starting a thread that is still ending does
    // nothing and would leave the engine without a loop.
    engineThread->wait();
    engineThread->start(QThread::InheritPriority);
    running = true;
    refreshAvailability();
    // A worker in Client mode has its spare Blender ready before the first task.
    BlenderRenderEngine *target = engine;
    // Posted to the engine's thread, which runs it as soon as its event loop is up; start() does
    // not wait for Blender.
    QMetaObject::invokeMethod(target, [target]() { target->prepareSpare(); }, Qt::QueuedConnection);
}

void Client::stop()
{
    if (!running)
        return;
    // New connections are shut out first, then the one in progress is dropped, so no task can
    // reach the engine after it has been told to end.
    tcpServer->close();
    endTransfer();
    udpManager->stop();
    disconnect(tcpServer, &QTcpServer::newConnection, this, &Client::onTCPServerNewConnection);
    stopEngine();
    running = false;
}

// A task still arriving is dropped, not handed to the engine cut short; the
// server sends it again.
void Client::endTransfer()
{
    if (!taskConnection)
        return;
    taskConnection->abandon();
    // Cleared by hand, since later signals of the dropped connection are recognised by no longer
    // matching this pointer.
    taskConnection = nullptr;
    emit resetClientProgressBars();
    QString style = inactiveStyle();
    emit updateClientConnectedStyle(style);
}

// A render in progress is ended on the engine's own thread before that
// thread stops, so Blender never outlives its process object.
void Client::stopEngine()
{
    // The lambda captures the engine's pointer and not this object, as it runs on the other
    // thread. Both steps travel in one event, so the thread cannot quit before the task is
    // abandoned. The call returns at once; whoever needs the thread to be over has to wait for it.
    BlenderRenderEngine *target = engine;
    QMetaObject::invokeMethod(
        engine,
        [target]() {
            target->abandonTask();
            QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
}

bool Client::isRunning() const
{
    return running;
}

bool Client::isBusy() const
{
    // The three stages of a task: arriving, in the engine, result on its way. Uploads that only
    // carry a refusal are not counted.
    return taskConnection || tasksInEngine > 0 || uploadsInFlight > 0;
}

bool Client::isGpuWorker() const
{
    return udpManager->isGpuWorker();
}

void Client::setGpuWorker(bool gpu)
{
    // Two places hold this choice: UdpManager is told at once, the engine by a queued call on its
    // own thread.
    if (gpu)
        udpManager->setGPUWorker();
    else
        udpManager->setCPUWorker();
    BlenderRenderEngine *target = engine;
    QMetaObject::invokeMethod(target, [target, gpu]() { target->setGpuWorker(gpu); }, Qt::QueuedConnection);
}

// The engine reads these on its own thread; every change is handed over there.
void Client::setBlenderPath(const QString &path)
{
    BlenderRenderEngine *target = engine;
    QMetaObject::invokeMethod(target, [target, path]() { target->setBlenderPath(path); }, Qt::QueuedConnection);
}

// Scenes come from the network; their scripts run only when the user allows it.
void Client::setScriptsAllowed(bool allowed)
{
    BlenderRenderEngine *target = engine;
    QMetaObject::invokeMethod(target, [target, allowed]() { target->setScriptsAllowed(allowed); },
                              Qt::QueuedConnection);
}

// Returns false only when a server was named but its address could not be found. In that case, as
// with no name at all, the null address and port 0 clear any server named before.
bool Client::nameServer(const ServerAddress &server)
{
    if (!server.isSet()) {
        udpManager->setNamedServer(QHostAddress(), 0);
        emit updateClientConsole(QStringLiteral("No server named: this worker answers the server that calls"));
        return true;
    }
    const QHostAddress address = server.resolve();
    if (address.isNull()) {
        emit updateClientConsole(QStringLiteral("Cannot find the server %1: this worker answers the server that calls")
                                     .arg(server.text()));
        udpManager->setNamedServer(QHostAddress(), 0);
        return false;
    }
    emit updateClientConsole(QStringLiteral("Server named: %1 (%2), answered alone and told when this worker is free")
                                 .arg(server.text(), PeerAddress::text(address)));
    udpManager->setNamedServer(address, server.port);
    return true;
}

void Client::setFarmKey(const FarmKey &key)
{
    // Kept here too, because each TaskConnection and ResultUpload created later is given the key.
    farmKey = key;
    udpManager->setFarmKey(key);
}

void Client::setWarmBlender(bool warm)
{
    BlenderRenderEngine *target = engine;
    QMetaObject::invokeMethod(target, [target, warm]() { target->setWarmAllowed(warm); }, Qt::QueuedConnection);
}

// To be called after a change of the busy state, never before it, since the status is derived from
// the counters as they stand.
void Client::refreshAvailability()
{
    if (isBusy())
        udpManager->setStatusBusy();
    else
        udpManager->setStatusAvailable();
}

void Client::onTCPServerNewConnection()
{
    // One signal may stand for several waiting connections. If the server opened two, the first is
    // accepted and makes the worker busy, so the second is refused within the same loop.
    while (tcpServer->hasPendingConnections()) {
        QTcpSocket *connection = tcpServer->nextPendingConnection();
        if (!refuseConnection(connection))
            acceptConnection(connection);
    }
}

// A refused task is named to the server that sent it, on its result port,
// so that it goes to another worker at once; only its first bytes are read.
bool Client::refuseConnection(QTcpSocket *connection)
{
    QString reason;
    // The sender is checked before the load, so a stranger is told that it is not the server even
    // while the worker is busy.
    if (!PeerAddress::same(connection->peerAddress(), serverAddress)) {
        reason = QStringLiteral("not the server (")
                 + (serverAddress.isNull() ? QStringLiteral("none known yet") : PeerAddress::text(serverAddress))
                 + QStringLiteral(")");
    } else if (isBusy()) {
        reason = QStringLiteral("busy with another task");
    } else {
        return false;
    }
    consoleText = QStringLiteral("Refused task connection from ") + PeerAddress::text(connection->peerAddress())
                  + QStringLiteral(": ") + reason;
    emit updateClientConsole(consoleText);
    // The accepted transfer is a TaskConnection child as well and counts here. Beyond the limit
    // the socket is dropped without an answer, which bounds the sockets and memory that refused
    // callers can hold.
    if (findChildren<TaskConnection *>(QString(), Qt::FindDirectChildrenOnly).size() > maxDecliningConnections) {
        connection->abort();
        connection->deleteLater();
        return true;
    }
    // Copied now, because the refusal is reported later, when the socket may no longer know its
    // peer.
    const QHostAddress peer = connection->peerAddress();
    auto *declining = new TaskConnection(connection, settings.taskIdleLimitMs, farmKey, this, reason);
    connect(declining, &TaskConnection::refused, this,
            [this, peer](const Task_Client &task, Result::Refusal refusal, const QString &why) {
                answerRefusal(task, refusal, why, peer);
            });
    return true;
}

void Client::answerRefusal(const Task_Client &task, Result::Refusal refusal, const QString &reason,
                           const QHostAddress &to)
{
    Result answer;
    answer.jobID = task.jobID;
    answer.taskID = task.taskID;
    answer.refusal = refusal;
    answer.failureReason = reason;
    // Without a task identifier the server could not tell which task is meant, so nothing is sent.
    if (answer.taskID.isEmpty())
        return;
    auto *upload = new ResultUpload(answer, to, farmKey, this);
    // Only a task this worker took and cannot render leaves it free; the
    // server that heard why may send it the next one at once.
    if (refusal == Result::Refusal::CannotRender) {
        // The worker is announced free only if the refusal arrived. The other refusals announce
        // nothing.
        connect(upload, &ResultUpload::ended, this, [this](bool delivered) {
            freeAnnouncementDue = delivered;
            announceFreeIfDue();
        });
    }
}

// The task is named but cannot be taken (its scene is over the limit or
// cannot be stored): the worker is free again, and says why.
void Client::onTaskRefused(const Task_Client &task, Result::Refusal refusal, const QString &reason)
{
    // A signal from a connection already dropped or replaced must not release the current
    // transfer.
    if (sender() != taskConnection)
        return;
    // Released before the answer goes out, so the worker is no longer busy with this transfer when
    // the upload ends and the announcement is tried.
    releaseTransfer(QStringLiteral("Task from %1 refused: %2").arg(PeerAddress::text(serverAddress), reason));
    answerRefusal(task, refusal, reason, serverAddress);
}

void Client::acceptConnection(QTcpSocket *connection)
{
    emit updateClientConsole(QStringLiteral("\nNew Connection incoming!"));
    QString style = activeStyle();
    emit updateClientConnectedStyle(style);

    taskConnection = new TaskConnection(connection, settings.taskIdleLimitMs, farmKey, this);
    // An announcement still owed from the task before is void once a new task arrives.
    freeAnnouncementDue = false;
    // Has to follow the assignment of taskConnection, which is what makes isBusy() true.
    refreshAvailability();
    connect(taskConnection, &TaskConnection::bytesArrived, this, &Client::onTCPUpdateServerProgress);
    connect(taskConnection, &TaskConnection::taskReceived, this, &Client::onTCPConnectionClosed);
    connect(taskConnection, &TaskConnection::failed, this, &Client::displayError);
    connect(taskConnection, &TaskConnection::refused, this, &Client::onTaskRefused);
}

void Client::onTCPUpdateServerProgress(qint64 available, qint64 received)
{
    consoleText = QStringLiteral("Bytes available: ") + QString::number(available);
    emit updateClientConsole(consoleText);
    // A fixed step for each report, whatever the number of bytes; the bar shows that data arrives,
    // not which share of it.
    quint8 amount = 10;
    emit updateClientTCPProgressBarByAmount(amount);
    consoleText = QStringLiteral("Now the size is: ") + QString::number(received);
    emit updateClientConsole(consoleText);
}

void Client::onTCPConnectionClosed(const Task_Client &received, BlenderRenderEngine::ReceivedScene scene,
                                   qint64 sceneSize)
{
    auto *connection = qobject_cast<TaskConnection *>(sender());
    if (!connection || connection != taskConnection)
        return;
    // Fetched before taskConnection is cleared, as the console text below still reads the socket's
    // addresses.
    const QTcpSocket *socket = connection->socket();
    // The arriving stage ends here and the engine stage begins in onProcessTaskClient. No status
    // is published in between, so the worker does not appear free for a moment.
    taskConnection = nullptr;

    Task_Client task = received;
    consoleText = QStringLiteral("taskID: ") + task.taskID + QLatin1Char('\n')
                  + QStringLiteral("startFrame: ") + QString::number(task.startFrame) + QLatin1Char('\n')
                  + QStringLiteral("totalFrames: ") + QString::number(task.totalFrames) + QLatin1Char('\n')
                  + QStringLiteral("RenderEngine: ") + task.renderEngine + QLatin1Char('\n')
                  + QStringLiteral("CPU? ") + yesNo(task.cpu) + QLatin1Char('\n')
                  + QStringLiteral("Stereo3D? ") + yesNo(task.stereo3D) + QLatin1Char('\n')
                  + QStringLiteral("Size of .blend-File: ") + QString::number(sceneSize) + QStringLiteral(" Bytes (~")
                  + QString::number(sceneSize / bytesPerMegabyte) + QStringLiteral(" MB)") + QLatin1Char('\n');

    quint8 cleared = 0;
    emit updateClientTCPProgressBar(cleared);
    QString style = inactiveStyle();
    emit updateClientConnectedStyle(style);

    // The signal carries only the task, so the scene's kind is passed beside it in this member.
    // That works because onProcessTaskClient runs on the same thread before emit returns; a queued
    // connection would find None.
    handedScene = scene;
    emit processTaskClient(task);
    handedScene = BlenderRenderEngine::ReceivedScene::None;

    consoleText += QStringLiteral("----------------------------------\n")
                   + QStringLiteral("BytesAvailable:") + QString::number(socket->bytesAvailable()) + QLatin1Char('\n')
                   + QStringLiteral("BytesToWrite:") + QString::number(socket->bytesToWrite()) + QLatin1Char('\n')
                   + QStringLiteral("localAdress:") + PeerAddress::text(socket->localAddress()) + QLatin1Char('\n')
                   + QStringLiteral("localPort:") + QString::number(socket->localPort()) + QLatin1Char('\n')
                   + QStringLiteral("objectNames:") + socket->objectName() + QLatin1Char('\n')
                   + QStringLiteral("peerAddress:") + PeerAddress::text(socket->peerAddress()) + QLatin1Char('\n')
                   + QStringLiteral("peerName:") + socket->peerName() + QLatin1Char('\n')
                   + QStringLiteral("SocketSize:") + QString::number(socket->size()) + QLatin1Char('\n');
    emit updateClientConsole(consoleText);
}

// The transfer ended without a task: limits, silence or a socket error. The
// worker goes on listening and is free again.
void Client::displayError(const QString &line)
{
    if (sender() == taskConnection)
        releaseTransfer(line);
}

void Client::releaseTransfer(const QString &line)
{
    // Both values are read first, since the pointer is gone two lines further on.
    const bool keyRefusal = taskConnection->refusedByKey();
    const QString peer = PeerAddress::text(taskConnection->socket()->peerAddress());
    taskConnection = nullptr;
    refreshAvailability();
    emit resetClientProgressBars();
    QString style = inactiveStyle();
    emit updateClientConnectedStyle(style);
    // Only the console line is held back when the same peer fails the key check again too soon.
    // The transfer has been released by then in any case.
    if (keyRefusal && !refusals.due(peer, QDateTime::currentMSecsSinceEpoch()))
        return;
    consoleText = line;
    emit updateClientConsole(consoleText);
}

void Client::onProcessTaskClient(Task_Client &clientTask)
{
    // Counted before the task is posted, so the worker is busy from now on and not only when the
    // engine picks the task up.
    ++tasksInEngine;
    refreshAvailability();
    QString style = activeStyle();
    emit updateClientWorkingStyle(style);
    BlenderRenderEngine *target = engine;
    // Task and scene are copied into the lambda: the reference points to a local variable of the
    // caller, which is gone when the engine's thread runs the call.
    Task_Client task = clientTask;
    const BlenderRenderEngine::ReceivedScene scene = handedScene;
    QMetaObject::invokeMethod(
        target, [target, task, scene]() mutable { target->openReceived(task, scene); }, Qt::QueuedConnection);
}

void Client::onEngineTaskEnded()
{
    // Held at zero. A surplus signal would otherwise leave -1, and the next task would raise that
    // only to 0 and let a working worker look free.
    tasksInEngine = qMax(0, tasksInEngine - 1);
    refreshAvailability();
    announceFreeIfDue();
}

void Client::onSetServerAddress(QHostAddress sender)
{
    // Decides whose task connections are accepted and where results go. A later change affects
    // only connections and uploads that start afterwards.
    serverAddress = sender;
}

void Client::onSendResultBack(Result result)
{
    qCDebug(farmDiagnostics) << "Client::onSendResultBack(Result result):begin => sizeof(result) = "
                             << sizeof(result);
    qCDebug(farmDiagnostics) << "sending back result to server:"
                             << (result.stereo3D ? "It is a stereo result" : "It is not a stereo result");

    emit resetClientProgressBars();
    QString style = inactiveStyle();
    emit updateClientConnectedStyle(style);

    qCDebug(farmDiagnostics) << "Client::onSendResultBack(): Sending back JobId:" << result.taskID << " to IP:"
                             << PeerAddress::text(serverAddress);

    // Raised before the upload is created, so the worker stays busy even if the engine reports the
    // end of the task while the result is still being sent.
    ++uploadsInFlight;
    refreshAvailability();
    auto *upload = new ResultUpload(result, serverAddress, farmKey, this);
    connect(upload, &ResultUpload::progress, this, [this](quint8 value) { emit updateClientTCPProgressBar(value); });
    connect(upload, &ResultUpload::ended, this, [this]() {
        emit resetClientProgressBars();
        uploadsInFlight = qMax(0, uploadsInFlight - 1);
        refreshAvailability();
        // Set whether or not the result was delivered. If the engine has not yet reported the end
        // of the task, the worker is still busy here and onEngineTaskEnded makes the announcement
        // instead.
        freeAnnouncementDue = true;
        announceFreeIfDue();
    });
}

// Once its result is out, a free worker tells the server so at once instead
// of waiting for the next call.
void Client::announceFreeIfDue()
{
    // The debt is kept when the worker is still busy: with two uploads running, the first to end
    // announces nothing and the last one does.
    if (!freeAnnouncementDue || !running || isBusy())
        return;
    // Cleared first, so each debt is paid with a single announcement.
    freeAnnouncementDue = false;
    udpManager->announceFree();
}
