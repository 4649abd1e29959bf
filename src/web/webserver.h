#ifndef WEBSERVER_H
#define WEBSERVER_H

#include <QString>
#include <QTcpServer>

class QThreadPool;

// The status page server on port 8080; each connection is answered on the pool.
class WebServer : public QTcpServer
{
    Q_OBJECT

public:
    explicit WebServer(QObject *parent = nullptr);

    void start();
    void stop();
    static QString formatTime(qint64 time);

public slots:
    void onSetJobName(QString name);
    void onSetCurrentRenderThumbnail(QString path);
    void onSetCurrentRenderTime(qint64 time);
    void onSetRemainingRenderTime(qint64 time);
    void onSetRenderNodes(int numRenderNodes);
    void onSetFramesRendered(QString renderedFrames);
    void onSetFramesTotal(QString totalFrames);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    friend class WebServerTestAccess;

    QString jobName = QStringLiteral("- none -");
    QString currentRenderThumbnail;
    QString currentRenderTime = QStringLiteral("--:--:--");
    QString remainingRenderTime = QStringLiteral("--:--:--");
    QString remainingRenderTimeTALVE = QStringLiteral("--:--:--");
    int renderNodes = 1;
    QString framesRendered = QStringLiteral("-");
    QString framesTotal = QStringLiteral("-");
    QThreadPool *pool = nullptr;
};

#endif // WEBSERVER_H
