/*
 * Receives render tasks from the known server over TCP, hands them to a render engine on its own
 * thread, and uploads each result on a new connection. Bytes of an incoming task collect in
 * receiveBuffers under their socket; the closing of that connection completes the task, which is
 * then decoded and queued to the engine. The engine's sendResultBack signal brings the result back
 * to this object's thread, where the upload uses blocking waits. serverAddress serves both
 * directions: it decides whose task is accepted and where results go.
 */
#include "transport/client.h"

#include <QDataStream>
#include <QDebug>
#include <QMessageBox>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include "discovery/peeraddress.h"
#include "discovery/udpmanager.h"
#include "render/blenderrenderengine.h"

namespace {
const quint16 workerTcpPort = 6667;
const quint16 serverResultPort = 6682;
const int resultPieceSize = 65536;
const int connectTimeoutMs = 5000;
// Limits one wait for written bytes, not the whole upload, so it starts anew for each piece.
const int pieceTimeoutMs = 30000;
const int bytesPerMegabyte = 1048576;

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
    : QObject(parent)
{
    running = true;
    udpManager = new UdpManager(this);
    tcpServer = new QTcpServer(this);

    tcpServer->listen(QHostAddress::Any, workerTcpPort);
    connect(tcpServer, &QTcpServer::newConnection, this, &Client::onTCPServerNewConnection, Qt::UniqueConnection);

    // Created without a parent because Qt does not move an object that has one to another thread.
    // The destructor therefore deletes the engine and its thread explicitly.
    engine = new BlenderRenderEngine();
    engineThread = new QThread();
    engine->moveToThread(engineThread);
    engineThread->start(QThread::InheritPriority);

    connect(this, &Client::processTaskClient, this, &Client::onProcessTaskClient);
    // The engine lives on another thread; the queued connection makes onSendResultBack run in this
    // object's thread, where it creates and uses its socket.
    connect(engine, &BlenderRenderEngine::sendResultBack, this, &Client::onSendResultBack, Qt::QueuedConnection);
    connect(udpManager, &UdpManager::setServerAddress, this, &Client::onSetServerAddress);
    connect(udpManager, &UdpManager::setFileCached, engine, &BlenderRenderEngine::onSetFileCached);
}

Client::~Client()
{
    qDebug() << "destroying Client...";
    // The thread must have finished before the engine is deleted, since a call still running there
    // would use a destroyed object.
    engineThread->quit();
    engineThread->wait();
    dropTaskConnections();
    udpManager->deleteLater();
    tcpServer->deleteLater();
    delete engine;
    delete engineThread;
}

// Resumes work after stop(). The constructor already leaves the object running, so a call before
// any stop() does nothing.
void Client::start()
{
    if (running)
        return;
    tcpServer->listen(QHostAddress::Any, workerTcpPort);
    udpManager->start();
    // stop() removed this connection. UniqueConnection keeps the slot from being attached twice,
    // which would run it twice per signal.
    connect(tcpServer, &QTcpServer::newConnection, this, &Client::onTCPServerNewConnection, Qt::UniqueConnection);
    // stop() only asks the engine's event loop to end; starting a thread that
    // is still ending does nothing and would leave the engine without a loop.
    engineThread->wait();
    engineThread->start(QThread::InheritPriority);
    running = true;
}

// The listener closes before the transfers are dropped, so no new one is taken meanwhile. The
// engine's loop is only told to end: a call in progress there finishes first.
void Client::stop()
{
    if (!running)
        return;
    tcpServer->close();
    dropTaskConnections();
    udpManager->stop();
    disconnect(tcpServer, &QTcpServer::newConnection, this, &Client::onTCPServerNewConnection);
    engineThread->exit(0);
    running = false;
}

// A task still arriving when the worker stops is abandoned, not handed to
// the engine cut short.
void Client::dropTaskConnections()
{
    for (auto it = receiveBuffers.begin(); it != receiveBuffers.end(); it = receiveBuffers.erase(it)) {
        QTcpSocket *connection = it.key();
        // abort() can emit disconnected at once, and onTCPConnectionClosed would then decode the
        // partial task and erase the entry this loop stands on. Cutting the signals first prevents
        // both.
        connection->disconnect(this);
        connection->abort();
        connection->deleteLater();
    }
}

bool Client::isRunning() const
{
    return running;
}

UdpManager *Client::getUdpManager() const
{
    return udpManager;
}

// The engine lives on engineThread, so other threads should reach it through signals or queued
// calls, as onProcessTaskClient does.
BlenderRenderEngine *Client::getEngine() const
{
    return engine;
}

void Client::onTCPServerNewConnection()
{
    if (!tcpServer->hasPendingConnections())
        return;
    QTcpSocket *connection = tcpServer->nextPendingConnection();

    if (!PeerAddress::same(connection->peerAddress(), serverAddress)) {
        consoleText = QStringLiteral("Refused task connection from ") + PeerAddress::text(connection->peerAddress())
                      + QStringLiteral(": not the server (")
                      + (serverAddress.isNull() ? QStringLiteral("none known yet") : PeerAddress::text(serverAddress))
                      + QStringLiteral(")");
        emit updateClientConsole(consoleText);
        connection->abort();
        connection->deleteLater();
        return;
    }

    emit updateClientConsole(QStringLiteral("\nNew Connection incoming!"));
    QString style = activeStyle();
    emit updateClientConnectedStyle(style);
    udpManager->setStatusBusy();

    // The entry marks the socket as a live transfer; the read and close slots ignore a socket
    // without one. Bytes that arrived before readyRead was connected are read here, so they come
    // first in the buffer.
    receiveBuffers.insert(connection, connection->readAll());
    connect(connection, &QTcpSocket::readyRead, this, &Client::onTCPUpdateServerProgress);
    connect(connection, &QTcpSocket::disconnected, this, &Client::onTCPConnectionClosed);
    connect(connection, &QTcpSocket::errorOccurred, this, &Client::displayError);
}

void Client::onTCPUpdateServerProgress()
{
    auto *connection = qobject_cast<QTcpSocket *>(sender());
    auto buffer = receiveBuffers.find(connection);
    if (buffer == receiveBuffers.end())
        return;

    consoleText = QStringLiteral("Bytes available: ") + QString::number(connection->bytesAvailable());
    emit updateClientConsole(consoleText);
    buffer->append(connection->readAll());
    quint8 amount = 10;
    emit updateClientTCPProgressBarByAmount(amount);
    consoleText = QStringLiteral("Now the size is: ") + QString::number(buffer->size());
    emit updateClientConsole(consoleText);
}

void Client::onTCPConnectionClosed()
{
    auto *connection = qobject_cast<QTcpSocket *>(sender());
    auto buffer = receiveBuffers.find(connection);
    if (buffer == receiveBuffers.end())
        return;
    // Data may still be unread when the connection closes, so it is added first. The copy is taken
    // before erase() destroys the map entry it comes from.
    const QByteArray bytes = buffer->append(connection->readAll());
    receiveBuffers.erase(buffer);
    connection->disconnect(this);
    // Deletion waits for the event loop, so the socket's details can still be read for the console
    // text below.
    connection->deleteLater();

    Task_Client task;
    QDataStream in(bytes);
    // Fixes the encoding independently of the Qt version in use; the sender must write with the
    // same setting.
    in.setVersion(QDataStream::Qt_4_6);
    in >> task;

    // The megabyte figure below comes from an integer division and is rounded down: 5,000,000
    // bytes are shown as ~4 MB.
    const int sceneSize = task.blendFile.size();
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

    emit processTaskClient(task);

    consoleText += QStringLiteral("----------------------------------\n")
                   + QStringLiteral("BytesAvailable:") + QString::number(connection->bytesAvailable()) + QLatin1Char('\n')
                   + QStringLiteral("BytesToWrite:") + QString::number(connection->bytesToWrite()) + QLatin1Char('\n')
                   + QStringLiteral("localAdress:") + PeerAddress::text(connection->localAddress()) + QLatin1Char('\n')
                   + QStringLiteral("localPort:") + QString::number(connection->localPort()) + QLatin1Char('\n')
                   + QStringLiteral("objectNames:") + connection->objectName() + QLatin1Char('\n')
                   + QStringLiteral("peerAddress:") + PeerAddress::text(connection->peerAddress()) + QLatin1Char('\n')
                   + QStringLiteral("peerName:") + connection->peerName() + QLatin1Char('\n')
                   + QStringLiteral("SocketSize:") + QString::number(connection->size()) + QLatin1Char('\n');
    emit updateClientConsole(consoleText);
}

void Client::displayError(QAbstractSocket::SocketError socketError)
{
    // The peer closing the connection is the normal end of a task and is handled by
    // onTCPConnectionClosed, so it is not reported as an error.
    if (socketError == QAbstractSocket::RemoteHostClosedError)
        return;
    auto *connection = qobject_cast<QTcpSocket *>(sender());
    if (!connection)
        return;
    const QString reason = connection->errorString();
    QMessageBox::information(nullptr, QStringLiteral("Network error"),
                             QStringLiteral("The following error occurred: %1.").arg(reason));
    tcpServer->close();
    connection->close();
    udpManager->setStatusAvailable();
    emit resetClientProgressBars();
    consoleText = QStringLiteral("TCPSocket Error: ") + reason;
    emit updateClientConsole(consoleText);
}

void Client::onProcessTaskClient(Task_Client &clientTask)
{
    udpManager->setStatusBusy();
    QString style = activeStyle();
    emit updateClientWorkingStyle(style);
    BlenderRenderEngine *target = engine;
    // The lambda keeps its own copy because it runs later, on the engine's thread, when the
    // caller's task may be gone. It is mutable so that open() receives that copy as a modifiable
    // object.
    Task_Client task = clientTask;
    QMetaObject::invokeMethod(target, [target, task]() mutable { target->open(task); }, Qt::QueuedConnection);
}

// A new address takes effect for both directions: a result sent after the change goes there, even
// if its task came from the earlier address.
void Client::onSetServerAddress(QHostAddress sender)
{
    serverAddress = sender;
}

void Client::onSendResultBack(Result result)
{
    udpManager->setStatusBusy();
    qDebug() << "Client::onSendResultBack(Result result):begin => sizeof(result) = " << sizeof(result);
    qDebug() << "sending back result to server:"
             << (result.stereo3D ? "It is a stereo result" : "It is not a stereo result");

    emit resetClientProgressBars();
    QString style = inactiveStyle();
    emit updateClientConnectedStyle(style);

    qDebug() << "Client::onSendResultBack(): Sending back JobId:" << result.taskID << " to IP:"
             << PeerAddress::text(serverAddress);

    auto *upload = new QTcpSocket(this);
    resultSendSocket = upload;
    upload->connectToHost(serverAddress, serverResultPort, QIODevice::ReadWrite);
    if (!upload->waitForConnected(connectTimeoutMs)) {
        qDebug() << "CLIENT: resultSendSocket: NOT CONNECTED!";
        upload->abort();
        upload->deleteLater();
        emit resetClientProgressBars();
        return;
    }

    // The whole result is serialized in memory first, because the choice between one write and
    // several, and the progress step, depend on the total size.
    QByteArray block;
    QDataStream out(&block, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_4_6);
    out << result;
    qDebug() << "CLIENT: bytesToWrite=" << block.size();

    if (block.size() < resultPieceSize) {
        upload->write(block);
        upload->flush();
        upload->waitForBytesWritten(pieceTimeoutMs);
    } else {
        // The division counts the full pieces and the loop runs once more for the remainder. A
        // block of 200,000 bytes gives pieces = 3 and step = 32: three writes of 65,536 bytes,
        // then one of 3,392. For an exact multiple such as 131,072 the last pass has length 0 and
        // writes nothing.
        const int pieces = block.size() / resultPieceSize;
        const quint8 step = static_cast<quint8>(qint64(100) * resultPieceSize / block.size());
        int remaining = block.size();
        quint8 progress = 0;
        for (int i = 0; i <= pieces; ++i) {
            const int length = qMin(remaining, resultPieceSize);
            upload->write(block.constData() + qint64(i) * resultPieceSize, length);
            upload->waitForBytesWritten(pieceTimeoutMs);
            progress += step;
            emit updateClientTCPProgressBar(progress);
            remaining -= length;
        }
    }

    quint8 done = 100;
    emit updateClientTCPProgressBar(done);
    // Whatever the socket still holds goes out before it is released.
    connect(upload, &QTcpSocket::disconnected, upload, &QObject::deleteLater);
    upload->close();
    // When nothing was left to send, or the connection had already ended, the socket is
    // unconnected here and may emit no further disconnected signal. A second deleteLater() on the
    // same object has no added effect.
    if (upload->state() == QAbstractSocket::UnconnectedState)
        upload->deleteLater();
    emit resetClientProgressBars();
}
