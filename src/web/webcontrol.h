#ifndef WEBCONTROL_H
#define WEBCONTROL_H

#include <QByteArray>
#include <QHash>
#include <QPointer>
#include <QString>
#include <QVector>

#include <memory>

#include "web/controlgate.h"
#include "web/controlrequest.h"

class SceneUpload;
class WebConnection;
class WebServer;

// The POST requests that control the farm, on the status server's thread:
// who may send them, their bounds, the scene streamed to the data folder,
// and the answer once the server engine has decided. Nothing is handed on
// before the whole request has passed every check.
class WebControl
{
public:
    explicit WebControl(WebServer &server);

    static bool isControlRequest(const QByteArray &received);
    // `received` holds the header block and whatever of the body came with it.
    void begin(WebConnection &connection, const QByteArray &received);
    void bodyArrived(WebConnection &connection, std::unique_ptr<SceneUpload> upload);
    void connectionGone(const WebConnection *connection);
    // With a key, a request from any host that proves it may control the farm.
    void setFarmKey(const FarmKey &key);
    // The engine's decision; the connection may have gone meanwhile.
    void answer(quint64 ticket, int status, const QString &line);

    // One line of text for the user after the status line.
    static QByteArray plainAnswer(int status, const QString &line);
    // Where the submitted scenes are kept, each in a folder of its own.
    static QString uploadFolder();

private:
    struct Upload
    {
        ControlRequest request;
        // With a key: what the arrived body's SHA-256 must be.
        QByteArray signedBodyDigest;
    };

    static QString unsignedBody();
    void refuse(WebConnection &connection, int status, const QString &line);
    void handOn(WebConnection &connection, const ControlRequest &request);
    bool overRate(qint64 now);

    WebServer &server;
    quint64 nextTicket = 1;
    quint64 uploadsMade = 0;
    QHash<quint64, QPointer<WebConnection>> waiting;
    ControlGate gate;
    QHash<const WebConnection *, Upload> uploading;
    QVector<qint64> recentStarts;
};

#endif // WEBCONTROL_H
