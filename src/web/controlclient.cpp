/*
 * Speaks HTTP/1.1 over a blocking socket, with a new connection for each request, so it needs no
 * event loop. get and post build a head and go through exchange; submit sends its head alone,
 * waits for status 100 and then streams the file. readReply turns the received bytes into a Reply
 * for all three. A failure on the way comes back as status 0 with a text in `error`.
 */
#include "web/controlclient.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>

#include "web/controlgate.h"

namespace {
const int connectMs = 5000;
// A server writes a scene as it arrives and decides at once; this long
// without a byte means it is gone.
const int silenceMs = 30000;
// The status snapshot of a large farm with long jobs stays well inside this.
const int replyLimitBytes = 64 * 1024 * 1024;
const qint64 pieceBytes = 256 * 1024;
// Bytes left unsent before the next piece is read from the disk.
const qint64 sendAheadBytes = 1024 * 1024;

// Index of the first body byte, or -1 while the blank line is missing: "HTTP/1.1 100 Continue" and
// its line ends give 21 + 4 = 25.
int headEnd(const QByteArray &bytes)
{
    const int end = bytes.indexOf("\r\n\r\n");
    return end < 0 ? -1 : end + 4;
}

qint64 contentLength(const QByteArray &head)
{
    // Splitting at the line feed leaves a carriage return on the line, which trimmed removes. HTTP
    // header names ignore case, hence the lower case. The -1 for a missing length keeps it apart
    // from a length of 0.
    for (const QByteArray &line : head.split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == "content-length")
            return line.mid(colon + 1).trimmed().toLongLong();
    }
    return -1;
}
} // namespace

ControlClient::ControlClient(const QString &host, quint16 port, const FarmKey &key)
    : host(host)
    , port(port)
    , proof(key)
{
}

ControlClient::Reply ControlClient::submit(const ControlRequest &request, const QString &scenePath)
{
    Reply reply;
    QFile scene(scenePath);
    if (!scene.open(QIODevice::ReadOnly)) {
        reply.error = QStringLiteral("cannot read %1: %2").arg(scenePath, scene.errorString());
        return reply;
    }
    QCryptographicHash digest(QCryptographicHash::Sha256);
    // Hashing reads the file to its end, so it is rewound for sending. The file must not change
    // between the two passes, or the proof no longer fits the body. Without a key the pass is
    // skipped and head ignores the digest.
    if (proof.keyed() && (!digest.addData(&scene) || !scene.seek(0))) {
        reply.error = QStringLiteral("cannot read %1: %2").arg(scenePath, scene.errorString());
        return reply;
    }
    QTcpSocket socket;
    if (!connectTo(socket, reply))
        return reply;
    socket.write(head("POST", request.target(), digest.result())
                 + "Content-Type: application/octet-stream\r\nContent-Length: " + QByteArray::number(scene.size())
                 + "\r\nExpect: 100-continue\r\n\r\n");
    reply = readReply(socket, true);
    // Another status is the final answer, and 0 a failure; either way no byte of the scene is
    // sent.
    if (reply.status != 100)
        return reply;
    while (!scene.atEnd()) {
        const QByteArray piece = scene.read(pieceBytes);
        // Nothing read before the end is a read error. The reply is reset because it still holds
        // the 100, which would pass for the server's answer.
        if (piece.isEmpty()) {
            reply = Reply();
            reply.error = QStringLiteral("cannot read %1: %2").arg(scenePath, scene.errorString());
            return reply;
        }
        socket.write(piece);
        // write only queues in memory. Waiting here keeps the queue to 1 MiB plus one piece,
        // 1310720 bytes at most, whatever the scene's size.
        while (socket.bytesToWrite() > sendAheadBytes) {
            if (!socket.waitForBytesWritten(silenceMs)) {
                // The server may have refused the rest and said why.
                Reply early = readReply(socket, false);
                // No answer was found either, so the failed send is reported rather than the
                // failed read.
                if (early.status == 0)
                    early.error = QStringLiteral("the server took no more of the scene: ") + socket.errorString();
                return early;
            }
        }
    }
    return readReply(socket, false);
}

ControlClient::Reply ControlClient::post(const ControlRequest &request)
{
    // A digest is passed although there is no body, since head adds the proof only where it is
    // given one.
    return exchange(head("POST", request.target(), RequestProof::emptyBodyDigest()) + "Content-Length: 0\r\n\r\n");
}

ControlClient::Reply ControlClient::get(const QByteArray &path)
{
    return exchange(head("GET", path) + "\r\n");
}

ControlClient::Reply ControlClient::exchange(const QByteArray &request)
{
    Reply reply;
    QTcpSocket socket;
    if (!connectTo(socket, reply))
        return reply;
    socket.write(request);
    return readReply(socket, false);
}

bool ControlClient::connectTo(QTcpSocket &socket, Reply &reply)
{
    socket.connectToHost(host, port);
    if (socket.waitForConnected(connectMs))
        return true;
    reply.error = QStringLiteral("no server answers at %1 port %2: %3").arg(host).arg(port).arg(socket.errorString());
    return false;
}

// Leaves the head open: the caller adds its own lines and the closing blank line. The proof is
// made from the same method and target that the request line carries.
QByteArray ControlClient::head(const QByteArray &method, const QByteArray &target, const QByteArray &bodyDigest) const
{
    QByteArray head = method + ' ' + target + " HTTP/1.1\r\nHost: " + host.toUtf8() + ':' + QByteArray::number(port)
                      + "\r\n" + ControlGate::header();
    if (proof.keyed() && !bodyDigest.isEmpty())
        head += proof.header(method, target, bodyDigest);
    return head;
}

// `end` stays -1 until the head is complete, so the head is parsed once and later passes only
// gather the body.
ControlClient::Reply ControlClient::readReply(QTcpSocket &socket, bool interim)
{
    Reply reply;
    QByteArray received;
    int end = -1;
    qint64 length = -1;
    for (;;) {
        if (end < 0) {
            end = headEnd(received);
            if (end >= 0) {
                const QByteArray statusLine = received.left(received.indexOf("\r\n"));
                const QList<QByteArray> parts = statusLine.split(' ');
                // toInt gives 0 for a text that is no number, so a malformed status and a missing
                // HTTP/ prefix both end in the check below.
                reply.status = parts.size() >= 2 && parts.at(0).startsWith("HTTP/") ? parts.at(1).toInt() : 0;
                if (reply.status == 0) {
                    reply.error = QStringLiteral("the server's answer is not HTTP");
                    return reply;
                }
                if (interim && reply.status == 100)
                    return reply;
                length = contentLength(received.left(end));
            }
        }
        // A head of 40 bytes with a length of 5 is answered once 45 bytes are in, without waiting
        // for the server to close.
        if (end >= 0 && length >= 0 && received.size() - end >= length) {
            reply.body = received.mid(end, int(length));
            return reply;
        }
        if (received.size() > replyLimitBytes) {
            reply.status = 0;
            reply.error = QStringLiteral("the server's answer is too long");
            return reply;
        }
        // Bytes buffered during an earlier wait are taken first, because waitForReadyRead reports
        // only new ones. The silence limit starts anew with each wait, so a long answer may take
        // longer in all.
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(silenceMs)) {
            // An answer without a length ends with the connection.
            if (end >= 0 && length < 0 && socket.state() != QAbstractSocket::ConnectedState) {
                reply.body = received.mid(end);
                return reply;
            }
            // The head may have set a status already; without the whole body it does not count as
            // an answer.
            reply.status = 0;
            reply.error = socket.state() == QAbstractSocket::ConnectedState
                              ? QStringLiteral("the server did not answer in time")
                              : QStringLiteral("the server closed the connection without an answer");
            return reply;
        }
        received += socket.readAll();
    }
}
