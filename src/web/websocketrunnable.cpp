#include "web/websocketrunnable.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>
#include <QTime>

namespace {
const int socketWaitMs = 30000;
// Browsers send their header block in one piece; reading it out keeps the
// close from resetting the connection under the reply.
const int headerGraceMs = 100;
const int requestLineLimit = 8192;
const int headerBlockLimit = 65536;

const QByteArray statusLine = QByteArrayLiteral("HTTP/1.1 200 OK\r\n");

QByteArray contentTypeLine(const QString &path)
{
    static const QList<QPair<QString, QByteArray>> types{
        {QStringLiteral(".jpg"), QByteArrayLiteral("Content-Type: image/jpeg\r\n")},
        {QStringLiteral(".png"), QByteArrayLiteral("Content-Type: image/png\r\n")},
        {QStringLiteral(".gif"), QByteArrayLiteral("Content-Type: image/gif\r\n")},
        {QStringLiteral(".mp4"), QByteArrayLiteral("Content-Type: video/mp4\r\n")},
        {QStringLiteral(".html"), QByteArrayLiteral("Content-Type: text/html\r\n")},
        {QStringLiteral(".htm"), QByteArrayLiteral("Content-Type: text/html\r\n")},
        {QStringLiteral(".css"), QByteArrayLiteral("Content-Type: text/css\r\n")},
    };
    for (const auto &type : types) {
        if (path.endsWith(type.first))
            return type.second;
    }
    return QByteArray();
}

QString untilNul(const QByteArray &bytes)
{
    const int nul = bytes.indexOf('\0');
    return QString::fromUtf8(nul < 0 ? bytes : bytes.left(nul));
}

// The real file behind a requested name, or nothing when it is not a plain
// file inside htdocs once "..", "." and symbolic links are resolved.
QString fileInside(const QString &htdocs, const QString &fileName)
{
    const QString root = QFileInfo(htdocs).canonicalFilePath();
    const QFileInfo target(QFileInfo(fileName).canonicalFilePath());
    if (root.isEmpty() || !target.filePath().startsWith(root + QLatin1Char('/')) || !target.isFile())
        return QString();
    return target.filePath();
}

bool openInside(QFile &file, const QString &htdocs, const QString &fileName, QIODevice::OpenMode mode)
{
    const QString inside = fileInside(htdocs, fileName);
    if (inside.isEmpty())
        return false;
    file.setFileName(inside);
    return file.open(mode);
}

enum class RequestRead { Complete, TooLong };

// Reads the request line and what the peer sent with it, never more than the
// limits; a peer that falls silent is answered with what has arrived.
RequestRead readRequest(QTcpSocket &socket, QByteArray &received)
{
    QElapsedTimer clock;
    clock.start();
    while (!received.contains('\n')) {
        if (received.size() >= requestLineLimit)
            return RequestRead::TooLong;
        const qint64 left = socketWaitMs - clock.elapsed();
        if (socket.bytesAvailable() == 0 && (left <= 0 || !socket.waitForReadyRead(int(left))))
            return RequestRead::Complete;
        received += socket.read(requestLineLimit - received.size());
    }
    while (!received.contains("\r\n\r\n") && !received.contains("\n\n") && received.size() < headerBlockLimit) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(headerGraceMs))
            break;
        received += socket.read(headerBlockLimit - received.size());
    }
    return RequestRead::Complete;
}

void sendAndClose(QTcpSocket &socket, const QByteArray &response)
{
    if (!response.isEmpty()) {
        socket.write(response);
        socket.flush();
        QElapsedTimer clock;
        clock.start();
        while (socket.bytesToWrite() > 0 && clock.elapsed() < socketWaitMs
               && socket.waitForBytesWritten(int(socketWaitMs - clock.elapsed()))) {
        }
    }
    socket.disconnectFromHost();
    socket.close();
}
} // namespace

WebSocketRunnable::WebSocketRunnable(int socketDescriptor)
    : socketDescriptor(socketDescriptor)
{
    setAutoDelete(true);
}

void WebSocketRunnable::run()
{
    QTcpSocket socket;
    if (!socket.setSocketDescriptor(socketDescriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite))
        return;
    socket.setReadBufferSize(headerBlockLimit);

    QByteArray received;
    if (readRequest(socket, received) == RequestRead::TooLong) {
        qDebug() << "request line too long, connection closed";
        sendAndClose(socket, QByteArray());
        return;
    }
    const QString request = untilNul(received);
    qDebug().noquote() << request;

    const QString htdocs = QDir::currentPath() + QStringLiteral("/htdocs");
    QString requestLine = request.section(QLatin1Char('\n'), 0, 0);
    if (requestLine.endsWith(QLatin1Char('\r')))
        requestLine.chop(1);
    const QStringList parts = requestLine.split(QLatin1Char(' '));
    QByteArray response = statusLine;
    if (parts.size() <= 2) {
        sendAndClose(socket, response);
        return;
    }

    const QString path = parts.at(1);
    qDebug().noquote() << "SO THIS FILE SHOULD BE LOADED: " + path;
    if (path == QLatin1String("/")) {
        qDebug().noquote() << "loading " + htdocs + "/" + "index.html...";
        QFile page;
        if (!openInside(page, htdocs, htdocs + QStringLiteral("/index.html"), QIODevice::ReadOnly | QIODevice::Text)) {
            qDebug() << "...failed!";
            sendAndClose(socket, QByteArray());
            return;
        }
        QString text = untilNul(page.readAll());
        text.replace(QStringLiteral("{JOB_NAME}"), jobName)
            .replace(QStringLiteral("{CURRENT_RENDER_THUMBNAIL}"),
                     currentRenderThumbnail.isEmpty() ? QStringLiteral("images/missing.jpg") : currentRenderThumbnail)
            .replace(QStringLiteral("{CURRENT_RENDER_TIME}"), currentRenderTime)
            .replace(QStringLiteral("{REMAINING_RENDER_TIME}"), remainingRenderTime)
            .replace(QStringLiteral("{RENDER_NODES}"), renderNodes)
            .replace(QStringLiteral("{REMAINING_RENDER_TIME_TALVE}"), remainingRenderTimeTALVE)
            .replace(QStringLiteral("{FRAMES_RENDERED}"), framesRendered)
            .replace(QStringLiteral("{TOTAL_FRAMES}"), framesTotal)
            .replace(QStringLiteral("{TIME}"), QTime::currentTime().toString(QStringLiteral("HH:mm:ss")));
        response += text.toLatin1();
    } else {
        const QString fileName = htdocs + path;
        qDebug().noquote() << "loading " + fileName + "...";
        QFile file;
        if (!openInside(file, htdocs, fileName, QIODevice::ReadOnly)) {
            qDebug() << "...failed!";
            sendAndClose(socket, QByteArray());
            return;
        }
        const QByteArray content = file.readAll();
        response += QByteArrayLiteral("Last-Modified: Tue, 22 Jul 2014 16:31:06 GMT\r\n");
        response += contentTypeLine(path);
        response += QByteArrayLiteral("Content-Length: ") + QByteArray::number(content.size()) + "\r\n";
        response += QByteArrayLiteral("Server: TALVE/0.0.1 (2014-07-24)\r\n");
        response += QByteArrayLiteral("Date: Tue, 22 Jul 2014 16:31:06 GMT\r\n");
        response += QByteArrayLiteral("Connection: Keep-Alive\r\n\r\n");
        response += content;
    }
    qDebug() << "...success!";
    sendAndClose(socket, response);
}
