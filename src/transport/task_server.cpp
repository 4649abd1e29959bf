#include "transport/task_server.h"

Task_Server::Task_Server() = default;

void Task_Server::initTask(QString filePath, int startFrame, int totalFrames, QString renderEngine, bool cpu,
                           bool stereo3D, QByteArray &blendFile, QString jobID, bool fileCached)
{
    this->filePath = filePath;
    this->startFrame = static_cast<short>(startFrame);
    this->totalFrames = static_cast<short>(totalFrames);
    this->renderEngine = renderEngine;
    this->cpu = cpu;
    this->stereo3D = stereo3D;
    this->blendFile = blendFile;
    this->jobID = jobID;
    this->fileCached = fileCached;
}

void Task_Server::sendTo(QString address, unsigned int port)
{
    Q_UNUSED(address);
    Q_UNUSED(port);
}

void Task_Server::startTransfer()
{
}

void Task_Server::updateClientProgress(qint64 numBytes)
{
    Q_UNUSED(numBytes);
}

void Task_Server::displayError(QAbstractSocket::SocketError socketError)
{
    Q_UNUSED(socketError);
}
