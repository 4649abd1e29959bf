#include "web/webserver.h"

#include <QDebug>
#include <QThreadPool>

#include "web/websocketrunnable.h"

namespace {
const quint16 webPort = 8080;
} // namespace

WebServer::WebServer(QObject *parent)
    : QTcpServer(parent)
    , pool(new QThreadPool(this))
{
    pool->setMaxThreadCount(10);
}

void WebServer::start()
{
    if (listen(QHostAddress::Any, webPort))
        qDebug() << "Listening on Port 8080...";
    else
        qDebug() << "Error while starting the webserver on Port 8080 - is it already in use?";
}

void WebServer::stop()
{
    if (!isListening())
        return;
    close();
    qDebug() << "Closed webserver: Not listening anymore!";
}

QString WebServer::formatTime(qint64 time)
{
    Q_UNUSED(time);
    return QString();
}

void WebServer::onSetJobName(QString name) { jobName = name; }
void WebServer::onSetCurrentRenderThumbnail(QString path) { currentRenderThumbnail = path; }
void WebServer::onSetCurrentRenderTime(qint64 time) { currentRenderTime = formatTime(time); }
void WebServer::onSetRemainingRenderTime(qint64 time) { remainingRenderTime = formatTime(time); }
void WebServer::onSetRenderNodes(int numRenderNodes) { renderNodes = numRenderNodes; }
void WebServer::onSetFramesRendered(QString renderedFrames) { framesRendered = renderedFrames; }
void WebServer::onSetFramesTotal(QString totalFrames) { framesTotal = totalFrames; }

void WebServer::incomingConnection(qintptr socketDescriptor)
{
    pool->start(new WebSocketRunnable(static_cast<int>(socketDescriptor)), 0);
}
