#ifndef WEBSERVER_H
#define WEBSERVER_H

#include <QByteArray>
#include <QElapsedTimer>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QTcpServer>
#include <QThread>
#include <QVector>

#include <atomic>

#include "web/controlrequest.h"
#include "web/webanswer.h"
#include "web/webcontrol.h"
#include "web/webfilecache.h"

class QThreadPool;
class QTimer;
class WebConnection;

// The status page server on port 8080. It runs on an event loop of its own
// thread: connections are read there without a thread waiting on any socket.
// A complete request is answered there from the file cache or with the page
// built in the same second; any other answer is built on the pool.
// start(), stop() and the setters may be called from any thread.
class WebServer : public QTcpServer
{
    Q_OBJECT

public:
    // Lives on a thread of its own, hence without a parent.
    WebServer();
    ~WebServer() override;

    // Where the page's files are: the folders in order, the first holding a
    // file serves it (the thumbnail lies where the program writes, the
    // template where it is installed). Unset: "htdocs" in the working
    // directory.
    void setDocumentRoots(const QStringList &roots);
    // Whether it listens afterwards; when it does not, `failure` (if given)
    // says why, in words for the person who has to free the port.
    bool start(QString *failure = nullptr);
    void stop();
    static QString formatTime(qint64 time);
    // The decision on a request of controlRequested, from any thread: one
    // line for the user, the job's identifier for a job taken.
    void answerControl(quint64 ticket, int status, const QString &line);
    // Without a key (the default) control requests are taken from loopback
    // only; with one from any host that proves it.
    void setFarmKey(const FarmKey &key);

signals:
    // A request that passed every check of the status server: a submitted
    // scene is whole in the data folder. Answered by answerControl.
    void controlRequested(quint64 ticket, ControlRequest request);

public slots:
    void onSetJobName(QString name);
    void onSetCurrentRenderThumbnail(QString path);
    void onSetCurrentRenderTime(qint64 time);
    void onSetRemainingRenderTime(qint64 time);
    void onSetRenderNodes(int numRenderNodes);
    void onSetFramesRendered(QString renderedFrames);
    void onSetFramesTotal(QString totalFrames);
    void onSetFarmStatus(QByteArray json);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    friend class WebConnection;
    friend class WebControl;
    friend class WebServerTestAccess;
    friend class WebSocketRunnable;

    // Open connections at once: every browser of a LAN many times over. When
    // full, the connection idle longest makes room for a new one.
    static constexpr int connectionLimit = 256;

    template <typename Work> void onOwnThread(Work work);
    qint64 now() const;
    int connectionDeadline() const;
    void answer(WebConnection &connection, const QByteArray &received);
    QString clockText();
    bool answerWithBuiltPage(WebConnection &connection, const QByteArray &pageTemplate);
    // From a pool thread: the page a handler has built and what from.
    void pageBuilt(const QByteArray &pageTemplate, quint64 figuresVersion, qint64 second, const QByteArray &page);
    void forget(WebConnection *connection);
    void controlRequest(quint64 ticket, const ControlRequest &request);
    // From a pool thread, with the socket the connection handed over.
    void handlerDone(WebConnection *connection, int socketDescriptor, WebAnswer rest);
    void collectFinishedHandlers();
    bool dropLongestIdle();
    void checkClocks();

    QString jobName = QStringLiteral("- none -");
    QString currentRenderThumbnail;
    QString currentRenderTime = QStringLiteral("--:--:--");
    QString remainingRenderTime = QStringLiteral("--:--:--");
    QString remainingRenderTimeTALVE = QStringLiteral("--:--:--");
    int renderNodes = 1;
    QString framesRendered = QStringLiteral("-");
    QString framesTotal = QStringLiteral("-");
    QByteArray farmStatus = QByteArrayLiteral("{\"jobs\":[],\"workers\":[],\"thumbnail\":null}");
    // Counts the changes of the figures the page shows.
    quint64 figuresVersion = 0;
    // The setters run on whichever thread calls them; the figures are read
    // on the server's thread.
    mutable QMutex figuresMutex;
    QThreadPool *pool = nullptr;

    WebFileCache files;
    WebControl control;
    QStringList documentRoots;
    // The template's folder: the first root that holds it.
    QString htdocs;
    QSet<WebConnection *> connections;
    int acceptedInBatch = 0;
    qint64 clockTextSecond = -1;
    QString clockTextOfSecond;
    // The last page a handler built: a request in the same second, with the
    // same figures and template, is sent a copy of it instead of a new build.
    struct BuiltPage
    {
        QByteArray pageTemplate;
        quint64 figuresVersion = 0;
        qint64 second = -1;
        QByteArray page;
    };
    QMutex builtPageMutex;
    BuiltPage builtPage;
    // Handlers that have sent their whole answer and closed the socket. They
    // are collected when the event loop comes by anyway, not woken for.
    QMutex finishedMutex;
    QVector<WebConnection *> finishedHandlers;
    QTimer *clockTimer = nullptr;
    QElapsedTimer clock;
    std::atomic<int> connectionDeadlineMs;
    QThread ownThread;
};

#endif // WEBSERVER_H
