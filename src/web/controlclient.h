#ifndef CONTROLCLIENT_H
#define CONTROLCLIENT_H

#include <QByteArray>
#include <QString>

#include "web/controlrequest.h"
#include "web/requestproof.h"

class QTcpSocket;

// The command line's side of the status port: it sends one request to a
// running server and waits, within bounds, for its answer. A submitted scene
// goes from the disk to the socket in pieces, and only once the server has
// said it wants it. Its digest, for the proof, is read from the disk first.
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

    // With a key, each request that controls the farm carries its proof.
    ControlClient(const QString &host, quint16 port, const FarmKey &key = FarmKey());

    Reply submit(const ControlRequest &request, const QString &scenePath);
    Reply post(const ControlRequest &request);
    Reply get(const QByteArray &path);

private:
    // A request without a body.
    Reply exchange(const QByteArray &request);
    bool connectTo(QTcpSocket &socket, Reply &reply);
    // `bodyDigest` empty: a request that changes nothing, without a proof.
    QByteArray head(const QByteArray &method, const QByteArray &target,
                    const QByteArray &bodyDigest = QByteArray()) const;
    // One answer; with `interim`, an interim "100 Continue" counts as one.
    Reply readReply(QTcpSocket &socket, bool interim);

    QString host;
    quint16 port;
    RequestProof proof;
};

#endif // CONTROLCLIENT_H
