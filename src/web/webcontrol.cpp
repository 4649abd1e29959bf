/*
 * Takes the POST requests that control the farm from the header block to the answer. begin() runs
 * the checks that need no body, then either hands the request on at once or has the connection
 * stream a submitted scene into a SceneUpload, which comes back through bodyArrived(). Both ways
 * end in handOn(), which files the connection under a ticket; answer() redeems that ticket once
 * the decision is there. The tables have no lock, so these calls belong on the web server's
 * thread.
 */
#include "web/webcontrol.h"

#include <QDateTime>
#include <QDebug>
#include <QStorageInfo>

#include "common/apppaths.h"
#include "common/diagnostics.h"
#include "common/farmports.h"
#include "web/sceneupload.h"
#include "web/webconnection.h"
#include "web/webserver.h"

namespace {
const qint64 minuteMs = 60000;

// `end` is the offset of the first body byte, or -1 while no blank line has ended the block.
// Method and target stay empty when the request line has fewer than two words.
struct Head
{
    QByteArray method;
    QByteArray target;
    QByteArray block;
    int end = -1;
};

Head readHead(const QByteArray &received)
{
    Head head;
    // The earlier of the two blank lines ends the block, so one inside the body cannot move it. In
    // "POST /x HTTP/1.1\r\n\r\nab" the blank line is found at 16 and the body starts at 20.
    const int crlf = received.indexOf("\r\n\r\n");
    const int lf = received.indexOf("\n\n");
    if (crlf >= 0 && (lf < 0 || crlf < lf))
        head.end = crlf + 4;
    else if (lf >= 0)
        head.end = lf + 2;
    head.block = head.end < 0 ? received : received.left(head.end);
    int lineEnd = head.block.indexOf('\n');
    QByteArray line = head.block.left(lineEnd < 0 ? head.block.size() : lineEnd);
    if (line.endsWith('\r'))
        line.chop(1);
    const QList<QByteArray> parts = line.split(' ');
    if (parts.size() >= 2) {
        head.method = parts.at(0);
        head.target = parts.at(1);
    }
    return head;
}

// Gives the first header of that name; an absent one and an empty one both come back empty. `name`
// must be in lower case, as only the header's side is lowered. Trimming also removes the '\r' left
// by the split.
QByteArray headerValue(const QByteArray &block, const QByteArray &name)
{
    const QList<QByteArray> lines = block.split('\n');
    for (int index = 1; index < lines.size(); ++index) {
        const QByteArray &line = lines.at(index);
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name)
            return line.mid(colon + 1).trimmed();
    }
    return QByteArray();
}

const char *reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 413:
        return "Payload Too Large";
    case 429:
        return "Too Many Requests";
    default:
        return "Internal Server Error";
    }
}
} // namespace

WebControl::WebControl(WebServer &server)
    : server(server)
{
}

bool WebControl::isControlRequest(const QByteArray &received)
{
    // Every page and file request passes here.
    if (!received.startsWith("POST "))
        return false;
    const Head head = readHead(received);
    const int queryStart = head.target.indexOf('?');
    return head.method == "POST"
           && ControlRequest::isControlPath(queryStart < 0 ? head.target : head.target.left(queryStart));
}

void WebControl::begin(WebConnection &connection, const QByteArray &received)
{
    const Head head = readHead(received);
    if (head.end < 0) {
        refuse(connection, 400, QStringLiteral("the request's header block is cut short or too long"));
        return;
    }
    QString refusal;
    QByteArray signedBodyDigest;
    // Besides deciding, the gate fills in signedBodyDigest: compared below for requests without a
    // body, and in bodyArrived() with the digest of the scene received.
    if (!gate.mayControl(connection.peerAddress(), head.block, head.method, head.target,
                         headerValue(head.block, RequestProof::headerName().toLower()), signedBodyDigest, refusal)) {
        refuse(connection, 403, refusal);
        return;
    }
    ControlRequest request;
    if (!ControlRequest::fromTarget(head.target, request, refusal)) {
        refuse(connection, 400, refusal);
        return;
    }
    if (request.action != ControlRequest::Action::Submit) {
        // The body is not read: the proof must have signed none.
        if (gate.keyed() && signedBodyDigest != RequestProof::emptyBodyDigest()) {
            refuse(connection, 403, unsignedBody());
            return;
        }
        handOn(connection, request);
        return;
    }

    const QByteArray lengthText = headerValue(head.block, "content-length");
    bool lengthRead = false;
    // An absent header gives empty text, which does not parse, so it ends in the same refusal as a
    // malformed or negative length.
    const qint64 length = lengthText.toLongLong(&lengthRead);
    if (!lengthRead || length < 0) {
        refuse(connection, 400, QStringLiteral("the scene's length (Content-Length) is missing"));
        return;
    }
    if (length == 0) {
        refuse(connection, 400, QStringLiteral("no scene in the request"));
        return;
    }
    if (length > FarmLimits::submittedSceneBytes) {
        refuse(connection, 413,
               QStringLiteral("the scene has %1 bytes, more than the %2 a job may have")
                   .arg(length)
                   .arg(FarmLimits::submittedSceneBytes));
        return;
    }
    // May be negative on a nearly full disk: with 3 GB free and a reserve of, say, 5 GB it is -2
    // GB, every length is refused and the message shows 0.
    const qint64 room = QStorageInfo(AppPaths::dataDirectory()).bytesAvailable()
                        - FarmLimits::submissionDiskReserveBytes;
    if (length > room) {
        refuse(connection, 413,
               QStringLiteral("the scene has %1 bytes, the server's disk has room for %2")
                   .arg(length)
                   .arg(qMax<qint64>(room, 0)));
        return;
    }
    if (uploading.size() >= FarmLimits::submissionsAtOnce) {
        refuse(connection, 429,
               QStringLiteral("%1 scenes are arriving already; try again when one is in")
                   .arg(FarmLimits::submissionsAtOnce));
        return;
    }
    if (overRate(server.now())) {
        refuse(connection, 429,
               QStringLiteral("more than %1 jobs within a minute; try again later")
                   .arg(FarmLimits::submissionsPerMinute));
        return;
    }
    // The counter tells apart two uploads begun in the same millisecond, the time those of an
    // earlier run, whose counter also began at 1.
    const QString key = QStringLiteral("%1-%2").arg(QDateTime::currentMSecsSinceEpoch()).arg(++uploadsMade);
    auto upload = std::make_unique<SceneUpload>(uploadFolder(), key, request.sceneName, length);
    if (!upload->open()) {
        refuse(connection, 500, QStringLiteral("the server cannot write the scene: ") + upload->errorString());
        return;
    }
    // Counted only here, so requests refused above use up nothing of the allowance per minute.
    recentStarts.append(server.now());
    // Must precede receiveBody(): bodyArrived() looks the request up here, and the whole scene may
    // have come with the header block.
    uploading.insert(&connection, Upload{request, signedBodyDigest});
    // A client that waits for this sends its scene only once it is wanted,
    // and so hears a refusal before it has sent gigabytes.
    if (headerValue(head.block, "expect").toLower() == "100-continue")
        connection.sendInterim(QByteArrayLiteral("HTTP/1.1 100 Continue\r\n\r\n"));
    connection.receiveBody(std::move(upload), received.mid(head.end));
}

void WebControl::bodyArrived(WebConnection &connection, std::unique_ptr<SceneUpload> upload)
{
    // Taking the entry out frees the upload's place whatever the outcome below.
    const Upload arrived = uploading.take(&connection);
    ControlRequest request = arrived.request;
    if (gate.keyed() && !FarmKey::sameBytes(upload->digest(), arrived.signedBodyDigest)) {
        upload.reset();
        refuse(connection, 403, unsignedBody());
        return;
    }
    QString refusal;
    const SceneUpload::Keeping keeping = upload->keep(refusal);
    if (keeping != SceneUpload::Keeping::Kept) {
        upload.reset();
        refuse(connection, keeping == SceneUpload::Keeping::NotAScene ? 400 : 500, refusal);
        return;
    }
    request.settings.scenePath = upload->path();
    handOn(connection, request);
}

void WebControl::setFarmKey(const FarmKey &key)
{
    gate.setFarmKey(key);
}

// `waiting` needs no cleaning here: its QPointer turns null when the connection is deleted, and
// answer() then sends nothing.
void WebControl::connectionGone(const WebConnection *connection)
{
    uploading.remove(connection);
}

void WebControl::answer(quint64 ticket, int status, const QString &line)
{
    // take() makes a ticket good for one answer; an unknown or used one gives a null pointer.
    const QPointer<WebConnection> connection = waiting.take(ticket);
    if (connection && connection->isAwaitingControl())
        connection->send(WebAnswer(plainAnswer(status, line)));
}

QByteArray WebControl::plainAnswer(int status, const QString &line)
{
    // The length is counted after the conversion to UTF-8: "für" has 4 bytes, 5 with the newline.
    const QByteArray body = line.toUtf8() + '\n';
    return QByteArrayLiteral("HTTP/1.1 ") + QByteArray::number(status) + ' ' + reasonPhrase(status)
           + QByteArrayLiteral("\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ")
           + QByteArray::number(body.size()) + QByteArrayLiteral("\r\nConnection: close\r\n\r\n") + body;
}

QString WebControl::uploadFolder()
{
    return AppPaths::dataFile(QStringLiteral("submitted"));
}

QString WebControl::unsignedBody()
{
    return QStringLiteral("the body is not the one the proof signed");
}

void WebControl::refuse(WebConnection &connection, int status, const QString &line)
{
    qCDebug(farmDiagnostics).noquote() << "control request refused:" << status << line;
    connection.send(WebAnswer(plainAnswer(status, line)));
}

void WebControl::handOn(WebConnection &connection, const ControlRequest &request)
{
    const quint64 ticket = nextTicket++;
    waiting.insert(ticket, &connection);
    // The connection must be waiting before the request goes out, since answer() drops a decision
    // for one that is not.
    connection.awaitControl();
    server.controlRequest(ticket, request);
}

// Starts are appended in time order, so dropping from the front is enough. A start at 1000 ms
// still counts at 60999 and is dropped at 61000.
bool WebControl::overRate(qint64 now)
{
    while (!recentStarts.isEmpty() && now - recentStarts.constFirst() >= minuteMs)
        recentStarts.removeFirst();
    return recentStarts.size() >= FarmLimits::submissionsPerMinute;
}
