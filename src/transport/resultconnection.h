#ifndef RESULTCONNECTION_H
#define RESULTCONNECTION_H

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>

#include <memory>

#include "common/farmkey.h"

class ConnectionHandshake;
class QTcpSocket;

// One result upload on TCP 6682: the socket (owned), the bytes it has brought
// so far and the time since it last brought any. The record is everything the
// worker writes before it closes the connection.
class ResultConnection : public QObject
{
    Q_OBJECT

public:
    // With a key the worker proves it before a byte of the record is kept, and
    // a record whose tag does not hold ends as refused.
    ResultConnection(QTcpSocket *socket, qint64 recordLimit, const FarmKey &key = FarmKey(),
                     QObject *parent = nullptr);
    ~ResultConnection() override;

    QHostAddress peer() const;
    qint64 receivedBytes() const;
    qint64 silentMs() const;
    // Hands over the whole record once the connection has ended.
    QByteArray takeRecord();
    // Ends the connection without a record: nothing is reported afterwards.
    void drop();

signals:
    void recordEnded(ResultConnection *connection);
    void recordTooLarge(ResultConnection *connection);
    // More of the record has arrived.
    void grew(ResultConnection *connection);
    // The farm key's proof or the record's tag failed; nothing is kept.
    void refused(ResultConnection *connection, const QString &why);

private slots:
    void onTCPUpdateServerProgress();
    void onTCPConnectionClosed();

private:
    // false when the bytes waiting would take the record past its limit
    bool takeAvailable();
    // false once the peer failed the handshake (then refused is emitted).
    bool proveKey();

    QTcpSocket *socket = nullptr;
    QHostAddress peerAddress;
    QByteArray received;
    qint64 recordLimit = 0;
    QElapsedTimer lastHeard;
    std::unique_ptr<ConnectionHandshake> handshake;
};

#endif // RESULTCONNECTION_H
