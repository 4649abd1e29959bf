/*
 * Builds and sends one answer on a pool thread, then gives the socket back. run() fills the status
 * page for the path "/" and looks every other path up in the document roots, and it ends in
 * handlerDone whatever the outcome. An empty WebAnswer stands for nothing left to send, be it a
 * missing file or a failed send. The page's figures are public fields, so they have to be set
 * before the pool starts the object.
 */
#include "web/websocketrunnable.h"

#include <QDebug>

#include "common/diagnostics.h"
#include "web/webfilecache.h"
#include "web/webserver.h"

namespace {
// Cuts at the first NUL byte: "ab", NUL, "cd" gives "ab". Without a NUL the whole array is
// decoded.
QString untilNul(const QByteArray &bytes)
{
    const int nul = bytes.indexOf('\0');
    return QString::fromUtf8(nul < 0 ? bytes : bytes.left(nul));
}
} // namespace

// The folder names are copied here, so run() does not read those members of the server from the
// pool thread; the file cache is shared by reference.
WebSocketRunnable::WebSocketRunnable(int socketDescriptor, WebConnection *connection, WebServer &server,
                                     const QString &path)
    : socketDescriptor(socketDescriptor)
    , connection(connection)
    , server(server)
    , files(server.files)
    , htdocs(server.htdocs)
    , documentRoots(server.documentRoots)
    , path(path)
{
    setAutoDelete(true);
}

void WebSocketRunnable::run()
{
    WebAnswer answer = path == QLatin1String("/") ? statusPage() : htdocsFile();
    if (!answer.isEmpty() && answer.sendOn(socketDescriptor) == WebAnswer::Progress::Failed)
        answer = WebAnswer();
    // Reported on every path, since the server waits for this call to take back connection and
    // socket. Neither may be touched here afterwards.
    server.handlerDone(connection, socketDescriptor, std::move(answer));
}

QByteArray WebSocketRunnable::statusLine() { return QByteArrayLiteral("HTTP/1.1 200 OK\r\n"); }

QByteArray WebSocketRunnable::fileHead(const QString &path, qint64 size)
{
    // Plain constants, never destroyed: the server's threads may still
    // answer while a process that exits without ending them tears down.
    struct ContentType
    {
        const char *suffix;
        const char *header;
    };
    static constexpr ContentType types[] = {
        {".jpg", "Content-Type: image/jpeg\r\n"}, {".png", "Content-Type: image/png\r\n"},
        {".gif", "Content-Type: image/gif\r\n"},  {".mp4", "Content-Type: video/mp4\r\n"},
        {".html", "Content-Type: text/html\r\n"}, {".htm", "Content-Type: text/html\r\n"},
        {".css", "Content-Type: text/css\r\n"},
    };
    QByteArray head = statusLine();
    head += QByteArrayLiteral("Last-Modified: Tue, 22 Jul 2014 16:31:06 GMT\r\n");
    for (const ContentType &type : types) {
        // The comparison is case-sensitive: "/a.jpg" gets a type, "/a.JPG" goes out without a
        // Content-Type line.
        if (path.endsWith(QLatin1String(type.suffix))) {
            head += type.header;
            break;
        }
    }
    // The connection is kept alive, so the client finds the end of the body by this length alone;
    // it must equal the bytes sent.
    head += QByteArrayLiteral("Content-Length: ") + QByteArray::number(size) + "\r\n";
    head += QByteArrayLiteral("Server: TALVE/0.0.1 (2014-07-24)\r\n");
    head += QByteArrayLiteral("Date: Tue, 22 Jul 2014 16:31:06 GMT\r\n");
    head += QByteArrayLiteral("Connection: Keep-Alive\r\n\r\n");
    return head;
}

QByteArray WebSocketRunnable::jsonHead(qint64 size)
{
    return statusLine() + QByteArrayLiteral("Content-Type: application/json\r\nContent-Length: ")
           + QByteArray::number(size)
           + QByteArrayLiteral("\r\n"
                               "Cache-Control: no-store\r\n"
                               "Server: TALVE/0.0.1 (2014-07-24)\r\n"
                               "Connection: close\r\n\r\n");
}

WebAnswer WebSocketRunnable::statusPage()
{
    qCDebug(farmDiagnostics).noquote() << "loading " + htdocs + "/" + "index.html...";
    // A flag of its own, because an empty template handed over by the server also counts as known.
    if (!pageTemplateKnown) {
        const WebFileCache::File page =
            files.fetch(htdocs, htdocs + QStringLiteral("/index.html"), WebFileCache::Reading::Text);
        if (page.state != WebFileCache::File::State::InMemory) {
            qCDebug(farmDiagnostics) << "...failed!";
            return WebAnswer();
        }
        pageTemplate = page.content;
    }
    QString text = untilNul(pageTemplate);
    // The closing brace belongs to each placeholder, so {REMAINING_RENDER_TIME} does not match
    // inside {REMAINING_RENDER_TIME_TALVE}.
    text.replace(QStringLiteral("{JOB_NAME}"), jobName)
        .replace(QStringLiteral("{CURRENT_RENDER_THUMBNAIL}"),
                 currentRenderThumbnail.isEmpty() ? QStringLiteral("images/missing.jpg") : currentRenderThumbnail)
        .replace(QStringLiteral("{CURRENT_RENDER_TIME}"), currentRenderTime)
        .replace(QStringLiteral("{REMAINING_RENDER_TIME}"), remainingRenderTime)
        .replace(QStringLiteral("{RENDER_NODES}"), renderNodes)
        .replace(QStringLiteral("{REMAINING_RENDER_TIME_TALVE}"), remainingRenderTimeTALVE)
        .replace(QStringLiteral("{FRAMES_RENDERED}"), framesRendered)
        .replace(QStringLiteral("{TOTAL_FRAMES}"), framesTotal)
        .replace(QStringLiteral("{TIME}"), time);
    qCDebug(farmDiagnostics) << "...success!";
    // Only the status line is put in front; any header lines come from the template text itself.
    const QByteArray page = statusLine() + text.toLatin1();
    // The unfilled template goes along with version and second, so that the server can tell
    // whether a later request may reuse this page.
    server.pageBuilt(pageTemplate, figuresVersion, clockSecond, page);
    return WebAnswer(page);
}

WebAnswer WebSocketRunnable::htdocsFile()
{
    WebFileCache::File file;
    for (const QString &root : qAsConst(documentRoots)) {
        const QString fileName = root + path;
        qCDebug(farmDiagnostics).noquote() << "loading " + fileName + "...";
        file = files.fetch(root, fileName, WebFileCache::Reading::Raw);
        // Any state but Missing ends the search, so an earlier root hides a file of the same name
        // in a later one.
        if (file.state != WebFileCache::File::State::Missing)
            break;
    }
    if (file.state == WebFileCache::File::State::Missing) {
        qCDebug(farmDiagnostics) << "...failed!";
        return WebAnswer();
    }
    qCDebug(farmDiagnostics) << "...success!";
    // An open file is sent from its descriptor, one in memory from its content; both heads use the
    // size from the same fetch.
    if (file.state == WebFileCache::File::State::Open)
        return WebAnswer::withFile(fileHead(path, file.size), file.descriptor, file.size);
    return WebAnswer(fileHead(path, file.size), file.content);
}
