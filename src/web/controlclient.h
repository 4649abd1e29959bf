#ifndef CONTROLCLIENT_H
#define CONTROLCLIENT_H

#include <QByteArray>
#include <QString>

#include "web/controlrequest.h"

class QTcpSocket;

// The command line's side of the status port: it sends one request to a
// running server and waits, within bounds, for its answer. A submitted scene
// goes from the disk to the socket in pieces, and only once the server has
// said it wants it.
class ControlClient
{
public:
    struct Reply
    {
        // The HTTP status; 0 when no answer came, `error` then says why.
        int status = 0;
        QByteArray body;
        QString error;
    };

    ControlClient(const QString &host, quint16 port);

    Reply submit(const ControlRequest &request, const QString &scenePath);
    Reply post(const ControlRequest &request);
    Reply get(const QByteArray &path);

private:
    bool connectTo(QTcpSocket &socket, Reply &reply);
    QByteArray head(const QByteArray &method, const QByteArray &target) const;
    // One answer; with `interim`, an interim "100 Continue" counts as one.
    Reply readReply(QTcpSocket &socket, bool interim);

    QString host;
    quint16 port;
};

#endif // CONTROLCLIENT_H
