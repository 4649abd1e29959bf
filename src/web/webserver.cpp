/*
 * Runs the status server on a thread of its own: it accepts connections, chooses how each request
 * is answered and watches the clocks. answer() passes control requests to WebControl, sends the
 * JSON, cached files and a still current page from the event loop, and leaves the rest to a
 * WebSocketRunnable on the pool. Handlers report through handlerDone(), which lists the connection
 * as finished or queues the unsent rest back to it. The figures and the built page each have a
 * mutex; connections and document roots belong to the server's thread, which other threads reach
 * through onOwnThread().
 */
#include "web/webserver.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QThreadPool>
#include <QTime>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

#include "common/diagnostics.h"
#include "common/farmports.h"
#include "web/webconnection.h"
#include "web/websocketrunnable.h"

namespace {
// Threads building answers; reading requests takes none.
const int handlerThreads = 10;
// One request may take this long from accept to the end of its answer.
const int connectionDeadlineDefaultMs = 30000;
// How often deadlines and header waits are looked at.
const int clockCheckMs = 50;
// New connections taken before the event loop turns again: a steady stream
// of them must not hold up the answers the pool hands back.
const int acceptBatch = 32;
// QTcpServer's own default; the connections never wait in its queue.
const int pendingConnectionsDefault = 30;
// Qt 5 listens with room for 50 connections not yet accepted; a burst beyond
// that is dropped by the kernel and each dropped client waits a second.
const int listenBacklog = 511;

QByteArray untilNul(const QByteArray &bytes)
{
    const int nul = bytes.indexOf('\0');
    return nul < 0 ? bytes : bytes.left(nul);
}
} // namespace

WebServer::WebServer()
    : pool(new QThreadPool(this))
    , control(*this)
    , clockTimer(new QTimer(this))
    , connectionDeadlineMs(connectionDeadlineDefaultMs)
{
    // Signal arguments that cross threads in a queued connection must be known to Qt's type
    // system.
    qRegisterMetaType<ControlRequest>();
    pool->setMaxThreadCount(handlerThreads);
    clock.start();
    clockTimer->setInterval(clockCheckMs);
    connect(clockTimer, &QTimer::timeout, this, &WebServer::checkClocks);
    ownThread.setObjectName(QStringLiteral("web server"));
    // The pool and the timer are children and move along, so from here on the timer may be started
    // and stopped only on that thread.
    moveToThread(&ownThread);
    ownThread.start();
}

WebServer::~WebServer()
{
    onOwnThread([this] {
        close();
        clockTimer->stop();
        // Handlers give their sockets back; none may be left to do so.
        pool->waitForDone();
        // Delivers the takeBack() calls the handlers have queued. Once the connections are deleted
        // these would be dropped, and the sockets they carry would stay open.
        QCoreApplication::sendPostedEvents();
        finishedHandlers.clear();
        qDeleteAll(connections);
        connections.clear();
    });
    // The thread must have ended before the members its event loop works on are destroyed.
    ownThread.quit();
    ownThread.wait();
}

// Returns only when the work is done, which is why start() may capture its locals by reference. On
// the own thread the work is called directly, as a blocking call to itself would deadlock. The
// event loop must be running, or the caller waits forever.
template <typename Work> void WebServer::onOwnThread(Work work)
{
    if (QThread::currentThread() == thread())
        work();
    else
        QMetaObject::invokeMethod(this, work, Qt::BlockingQueuedConnection);
}

void WebServer::setFarmKey(const FarmKey &key)
{
    onOwnThread([this, key] { control.setFarmKey(key); });
}

void WebServer::setDocumentRoots(const QStringList &roots)
{
    onOwnThread([this, roots] { documentRoots = roots; });
}

bool WebServer::start(QString *failure)
{
    bool listening = false;
    QString why;
    onOwnThread([this, &listening, &why] {
        if (documentRoots.isEmpty())
            documentRoots = QStringList{QDir::currentPath() + QStringLiteral("/htdocs")};
        // The page template comes from the first root with an index.html, or from the first root
        // if none has one. Other files are looked for in all roots.
        htdocs = documentRoots.first();
        for (const QString &root : qAsConst(documentRoots)) {
            if (QFileInfo::exists(root + QStringLiteral("/index.html"))) {
                htdocs = root;
                break;
            }
        }
        // The second listen() acts on the socket that is listening already and only changes the
        // length of its queue.
        if (listen(QHostAddress::Any, FarmPorts::statusPage)) {
            ::listen(int(socketDescriptor()), listenBacklog);
            qCDebug(farmDiagnostics).noquote()
                << QStringLiteral("Listening on Port %1...").arg(FarmPorts::statusPage);
        } else {
            qCDebug(farmDiagnostics).noquote()
                << QStringLiteral("Error while starting the webserver on Port %1 - is it already in use?")
                       .arg(FarmPorts::statusPage);
            why = serverError() == QAbstractSocket::AddressInUseError
                      ? QStringLiteral("port %1 is already in use by another program").arg(FarmPorts::statusPage)
                      : QStringLiteral("port %1: %2").arg(FarmPorts::statusPage).arg(errorString());
        }
        // Asked anew instead of using listen()'s result: that call fails on a server already
        // listening, yet start() then still reports success and leaves the failure text empty.
        listening = isListening();
    });
    if (failure)
        *failure = listening ? QString() : why;
    return listening;
}

// Only ends accepting; connections already taken are still answered.
void WebServer::stop()
{
    onOwnThread([this] {
        if (!isListening())
            return;
        close();
        qCDebug(farmDiagnostics) << "Closed webserver: Not listening anymore!";
    });
}

// Takes milliseconds: 3723004 is 1 h, 2 min, 3 s and 4 ms and gives "01:02:03:004". The widths are
// minimums, so 100 hours show three digits.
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

// May be called from another thread: the queued call brings the decision to the server's thread,
// where WebControl's tables are used.
void WebServer::answerControl(quint64 ticket, int status, const QString &line)
{
    QMetaObject::invokeMethod(
        this, [this, ticket, status, line] { control.answer(ticket, status, line); }, Qt::QueuedConnection);
}

void WebServer::controlRequest(quint64 ticket, const ControlRequest &request)
{
    emit controlRequested(ticket, request);
}

// As in the setters below, value and version change under one lock. A raised version makes
// answerWithBuiltPage() pass over the page built from the old figures.
void WebServer::onSetJobName(QString name)
{
    QMutexLocker lock(&figuresMutex);
    jobName = name;
    ++figuresVersion;
}

void WebServer::onSetCurrentRenderThumbnail(QString path)
{
    QMutexLocker lock(&figuresMutex);
    currentRenderThumbnail = path;
    ++figuresVersion;
}

void WebServer::onSetCurrentRenderTime(qint64 time)
{
    const QString text = formatTime(time);
    QMutexLocker lock(&figuresMutex);
    currentRenderTime = text;
    ++figuresVersion;
}

void WebServer::onSetRemainingRenderTime(qint64 time)
{
    QMutexLocker lock(&figuresMutex);
    remainingRenderTime = formatTime(time);
    // No nodes count as one, which avoids a division by zero. With 4 nodes, 3600000 ms give
    // "01:00:00:000" in total and "00:15:00:000" divided.
    const qint64 nodes = renderNodes > 0 ? renderNodes : 1;
    remainingRenderTimeTALVE = formatTime(time / nodes);
    ++figuresVersion;
}

void WebServer::onSetRenderNodes(int numRenderNodes)
{
    QMutexLocker lock(&figuresMutex);
    renderNodes = numRenderNodes;
    ++figuresVersion;
}

void WebServer::onSetFramesRendered(QString renderedFrames)
{
    QMutexLocker lock(&figuresMutex);
    framesRendered = renderedFrames;
    ++figuresVersion;
}

void WebServer::onSetFramesTotal(QString totalFrames)
{
    QMutexLocker lock(&figuresMutex);
    framesTotal = totalFrames;
    ++figuresVersion;
}

void WebServer::onSetFarmStatus(QByteArray json)
{
    QMutexLocker lock(&figuresMutex);
    // answer() sends this text as it is, so the version that dates the built page stays unchanged.
    farmStatus = json;
}

void WebServer::incomingConnection(qintptr socketDescriptor)
{
    // Comes first so that connections whose handlers are done can leave before the limit is
    // checked.
    collectFinishedHandlers();
    // At the limit the connection silent for longest makes room. If none is waiting for a request,
    // the new socket is closed by hand, as no object owns it yet.
    if (connections.size() >= connectionLimit && !dropLongestIdle()) {
        qCDebug(farmDiagnostics) << "too many connections busy with answers, a new one refused";
        ::close(int(socketDescriptor));
        return;
    }
    auto *connection = new WebConnection(int(socketDescriptor), *this);
    // Inserted before begin(), which may bring the connection to its end at once; forget() must
    // then find it in the set.
    connections.insert(connection);
    if (!clockTimer->isActive())
        clockTimer->start();
    connection->begin();

    // QTcpServer accepts until the queue is empty and stops early only when
    // its pending list is full; a limit of none stops it at once.
    if (++acceptedInBatch == acceptBatch) {
        setMaxPendingConnections(0);
        // Runs after the events queued so far, among them answers handed back by the pool. The
        // server may have been stopped meanwhile, hence the question whether it still listens.
        QMetaObject::invokeMethod(
            this,
            [this] {
                acceptedInBatch = 0;
                setMaxPendingConnections(pendingConnectionsDefault);
                if (isListening())
                    resumeAccepting();
            },
            Qt::QueuedConnection);
    }
}

qint64 WebServer::now() const { return clock.elapsed(); }

int WebServer::connectionDeadline() const { return connectionDeadlineMs.load(); }

void WebServer::answer(WebConnection &connection, const QByteArray &received)
{
    if (WebControl::isControlRequest(received)) {
        control.begin(connection, received);
        return;
    }
    // Cut only after the control requests have gone their way with all their bytes, since a scene
    // may contain a NUL.
    const QByteArray request = untilNul(received);
    qCDebug(farmDiagnostics).noquote() << QString::fromUtf8(request);

    const int lineEnd = request.indexOf('\n');
    QByteArray requestLine = lineEnd < 0 ? request : request.left(lineEnd);
    if (requestLine.endsWith('\r'))
        requestLine.chop(1);
    const QList<QByteArray> parts = requestLine.split(' ');
    // A request line needs method, path and version; "GET /" has two parts and gets the status
    // line alone.
    if (parts.size() <= 2) {
        connection.send(WebAnswer(WebSocketRunnable::statusLine()));
        return;
    }

    const QString path = QString::fromUtf8(parts.at(1));
    qCDebug(farmDiagnostics).noquote() << "SO THIS FILE SHOULD BE LOADED: " + path;
    if (path == QLatin1String("/status.json")) {
        QByteArray json;
        {
            // The lock covers only the copy, which shares the bytes, and is released before
            // sending.
            QMutexLocker lock(&figuresMutex);
            json = farmStatus;
        }
        connection.send(WebAnswer(WebSocketRunnable::jsonHead(json.size()), json));
        return;
    }
    if (path != QLatin1String("/")) {
        for (const QString &root : qAsConst(documentRoots)) {
            const QString fileName = root + path;
            QByteArray content;
            // A miss costs a stat here; reading from the disk is left to the pool, so the event
            // loop does not wait for it.
            if (files.cached(fileName, WebFileCache::Reading::Raw, content)) {
                qCDebug(farmDiagnostics).noquote() << "loading " + fileName + "...";
                qCDebug(farmDiagnostics) << "...success!";
                connection.send(WebAnswer(WebSocketRunnable::fileHead(path, content.size()), content));
                return;
            }
        }
    }

    QByteArray pageTemplate;
    bool pageTemplateKnown = false;
    if (path == QLatin1String("/")) {
        pageTemplateKnown =
            files.cached(htdocs + QStringLiteral("/index.html"), WebFileCache::Reading::Text, pageTemplate);
        if (pageTemplateKnown && answerWithBuiltPage(connection, pageTemplate))
            return;
    }

    // handOver() gives the socket away, so nothing may be sent through the connection below this
    // line. The handler is filled completely before start(), as a pool thread may run it at once.
    auto *handler = new WebSocketRunnable(connection.handOver(), &connection, *this, path);
    if (path == QLatin1String("/")) {
        // clockText() also refreshes clockTextSecond and so must come before the next line reads
        // it.
        handler->time = clockText();
        handler->clockSecond = clockTextSecond;
        handler->pageTemplate = pageTemplate;
        handler->pageTemplateKnown = pageTemplateKnown;
    }
    {
        QMutexLocker lock(&figuresMutex);
        // Copied under the same lock as the figures, so the version matches exactly the values the
        // page is built from.
        handler->figuresVersion = figuresVersion;
        handler->currentRenderThumbnail = currentRenderThumbnail;
        handler->currentRenderTime = currentRenderTime;
        handler->framesRendered = framesRendered;
        handler->framesTotal = framesTotal;
        handler->jobName = jobName;
        handler->remainingRenderTime = remainingRenderTime;
        handler->remainingRenderTimeTALVE = remainingRenderTimeTALVE;
        handler->renderNodes = QString::number(renderNodes);
    }
    pool->start(handler, 0);
}

QString WebServer::clockText()
{
    // Local time takes a process-wide lock in the C library: once a second
    // here rather than in every handler at once.
    const qint64 second = QDateTime::currentMSecsSinceEpoch() / 1000;
    if (second != clockTextSecond) {
        clockTextSecond = second;
        clockTextOfSecond = QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
    }
    return clockTextOfSecond;
}

bool WebServer::answerWithBuiltPage(WebConnection &connection, const QByteArray &pageTemplate)
{
    // Called for its side effect: it brings clockTextSecond up to date, with which the built page
    // is compared below.
    clockText();
    quint64 version = 0;
    {
        QMutexLocker lock(&figuresMutex);
        version = figuresVersion;
    }
    QByteArray page;
    {
        QMutexLocker lock(&builtPageMutex);
        // The page shows the time, so it is good only within its second, and only for the same
        // figures and template. An empty `page` stands for no match.
        if (builtPage.second == clockTextSecond && builtPage.figuresVersion == version
            && builtPage.pageTemplate == pageTemplate)
            page = builtPage.page;
    }
    if (page.isEmpty())
        return false;
    qCDebug(farmDiagnostics).noquote() << "loading " + htdocs + "/" + "index.html...";
    qCDebug(farmDiagnostics) << "...success!";
    connection.send(WebAnswer(page));
    return true;
}

void WebServer::pageBuilt(const QByteArray &pageTemplate, quint64 version, qint64 second, const QByteArray &page)
{
    QMutexLocker lock(&builtPageMutex);
    // Handlers may finish out of order; one that started in an earlier second must not replace a
    // newer page. Within one second the last to finish wins, and the version check on reading
    // turns away outdated figures.
    if (second < builtPage.second)
        return;
    builtPage = BuiltPage{pageTemplate, version, second, page};
}

void WebServer::forget(WebConnection *connection)
{
    // WebControl knows the upload by the bare pointer, so its entry must go before the address can
    // be used again.
    control.connectionGone(connection);
    connections.remove(connection);
    // Not deleted at once, because the call may come from one of the connection's own methods.
    connection->deleteLater();
}

void WebServer::handlerDone(WebConnection *connection, int socketDescriptor, WebAnswer rest)
{
    // With nothing left to send, the socket is closed right on the pool thread and the connection
    // only listed. The next clock check or new connection collects it, which saves the event loop
    // one event per request.
    if (rest.isEmpty() || rest.isFinished()) {
        ::close(socketDescriptor);
        QMutexLocker lock(&finishedMutex);
        finishedHandlers.append(connection);
        return;
    }
    // The queued call runs on the connection's thread and carries both the socket and the unsent
    // rest, which is moved, not copied.
    QMetaObject::invokeMethod(
        connection,
        [connection, socketDescriptor, rest = std::move(rest)]() mutable {
            connection->takeBack(std::move(rest), socketDescriptor);
        },
        Qt::QueuedConnection);
}

void WebServer::collectFinishedHandlers()
{
    QVector<WebConnection *> finished;
    {
        QMutexLocker lock(&finishedMutex);
        // Swapping keeps the lock short: handlers can add to the list while handlerFinished() runs
        // without it.
        finished.swap(finishedHandlers);
    }
    for (WebConnection *connection : qAsConst(finished))
        connection->handlerFinished();
}

bool WebServer::dropLongestIdle()
{
    WebConnection *longestIdle = nullptr;
    for (WebConnection *connection : qAsConst(connections)) {
        if (connection->isWaitingForRequest()
            && (!longestIdle || connection->lastActivity() < longestIdle->lastActivity()))
            longestIdle = connection;
    }
    if (!longestIdle)
        return false;
    longestIdle->dropAsIdle();
    return true;
}

void WebServer::checkClocks()
{
    collectFinishedHandlers();
    // Without connections the timer rests; incomingConnection() starts it again.
    if (connections.isEmpty()) {
        clockTimer->stop();
        return;
    }
    const qint64 time = now();
    // A copy, because a connection's check may end it and change the set through forget(). The
    // question before each call skips those that have left since.
    const QList<WebConnection *> current = connections.values();
    for (WebConnection *connection : current) {
        if (connections.contains(connection))
            connection->checkClocks(time);
    }
}
