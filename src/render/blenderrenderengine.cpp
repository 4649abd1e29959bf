#include "render/blenderrenderengine.h"

#include <QMetaType>

BlenderRenderEngine::BlenderRenderEngine(QObject *parent)
    : QObject(parent)
{
    qRegisterMetaType<QProcess::ProcessError>("QProcess::ProcessError");
    qRegisterMetaType<Result>("Result");
}

BlenderRenderEngine::~BlenderRenderEngine()
{
    if (blenderProcess)
        blenderProcess->deleteLater();
}

QString BlenderRenderEngine::getBlenderPath() const
{
    return blenderPath;
}

void BlenderRenderEngine::open(Task_Client &task)
{
    this->task = task;
}

void BlenderRenderEngine::setBlenderPath(QString path)
{
    blenderPath = path;
}

void BlenderRenderEngine::onEngineStarted() {}
void BlenderRenderEngine::onEngineBytesWritten(qint64) {}
void BlenderRenderEngine::onEngineError(QProcess::ProcessError) {}
void BlenderRenderEngine::onEngineFinished() {}
void BlenderRenderEngine::onEngineAboutToClose() {}
void BlenderRenderEngine::onEngineReadChannelFinished() {}
void BlenderRenderEngine::onEngineReadyRead() {}
void BlenderRenderEngine::onEngineDestroyed() {}

void BlenderRenderEngine::onSetFileCached(bool cached)
{
    fileCached = cached;
}
