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
    const qint64 hours = time / 3600000;
    qint64 rest = time - hours * 3600000;
    const qint64 minutes = rest / 60000;
    rest -= minutes * 60000;
    const qint64 seconds = rest / 1000;
    const qint64 milliseconds = rest - seconds * 1000;
    return QStringLiteral("%1:%2:%3:%4")
        .arg(hours, 2, 10, QLatin1Char('0'))
        .arg(minutes, 2, 10, QLatin1Char('0'))
        .arg(seconds, 2, 10, QLatin1Char('0'))
        .arg(milliseconds, 3, 10, QLatin1Char('0'));
}

void WebServer::onSetJobName(QString name) { jobName = name; }
void WebServer::onSetCurrentRenderThumbnail(QString path) { currentRenderThumbnail = path; }
void WebServer::onSetCurrentRenderTime(qint64 time) { currentRenderTime = formatTime(time); }
void WebServer::onSetRemainingRenderTime(qint64 time)
{
    remainingRenderTime = formatTime(time);
    const qint64 nodes = renderNodes > 0 ? renderNodes : 1;
    remainingRenderTimeTALVE = formatTime(time / nodes);
}

void WebServer::onSetRenderNodes(int numRenderNodes) { renderNodes = numRenderNodes; }
void WebServer::onSetFramesRendered(QString renderedFrames) { framesRendered = renderedFrames; }
void WebServer::onSetFramesTotal(QString totalFrames) { framesTotal = totalFrames; }

void WebServer::incomingConnection(qintptr socketDescriptor)
{
    auto *handler = new WebSocketRunnable(static_cast<int>(socketDescriptor));
    handler->currentRenderThumbnail = currentRenderThumbnail;
    handler->currentRenderTime = currentRenderTime;
    handler->framesRendered = framesRendered;
    handler->framesTotal = framesTotal;
    handler->jobName = jobName;
    handler->remainingRenderTime = remainingRenderTime;
    handler->remainingRenderTimeTALVE = remainingRenderTimeTALVE;
    handler->renderNodes = QString::number(renderNodes);
    pool->start(handler, 0);
}
