#ifndef WEBSOCKETRUNNABLE_H
#define WEBSOCKETRUNNABLE_H

#include <QByteArray>
#include <QRunnable>
#include <QString>
#include <QStringList>

#include "web/webanswer.h"

class WebConnection;
class WebFileCache;
class WebServer;

// Builds the answer to one complete request of the status server on a pool
// thread, the filled status page or a htdocs file not yet in the cache, and
// sends it on the socket its connection handed over; what the socket does not
// take at once goes back to the connection.
class WebSocketRunnable : public QRunnable
{
public:
    WebSocketRunnable(int socketDescriptor, WebConnection *connection, WebServer &server, const QString &path);

    void run() override;

    static QByteArray statusLine();
    // The header block of a htdocs file, chosen by the requested path.
    static QByteArray fileHead(const QString &path, qint64 size);
    // The farm snapshot changes every few seconds: no cache may keep it.
    static QByteArray jsonHead(qint64 size);

    QString jobName = QStringLiteral("- none -");
    QString currentRenderThumbnail;
    QString currentRenderTime = QStringLiteral("--:--:--");
    QString remainingRenderTime = QStringLiteral("--:--:--");
    QString remainingRenderTimeTALVE = QStringLiteral("--:--:--");
    QString renderNodes = QStringLiteral("?");
    QString framesRendered = QStringLiteral("-");
    QString framesTotal = QStringLiteral("-");
    // The clock text for {TIME} and the template when the server had it at
    // hand; otherwise the handler reads the template itself. The second and
    // the figures' version tell the server what the page was built from.
    QString time;
    qint64 clockSecond = -1;
    quint64 figuresVersion = 0;
    QByteArray pageTemplate;
    bool pageTemplateKnown = false;

private:
    WebAnswer statusPage();
    WebAnswer htdocsFile();

    int socketDescriptor;
    // Stays alive until the server has heard that this handler is done.
    WebConnection *connection;
    WebServer &server;
    WebFileCache &files;
    QString htdocs;
    QStringList documentRoots;
    QString path;
};

#endif // WEBSOCKETRUNNABLE_H
