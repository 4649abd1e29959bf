#ifndef RESULTUPLOAD_H
#define RESULTUPLOAD_H

#include <QAbstractSocket>
#include <QByteArray>
#include <QFutureWatcher>
#include <QHostAddress>
#include <QObject>
#include <QTimer>

#include <memory>

#include "common/farmkey.h"
#include "records/result.h"

class ConnectionAttempt;
class ConnectionHandshake;
class QTcpSocket;

// Sends one result record to the server's result port: encodes it on the
// thread pool, then writes it in pieces as the socket takes them. Starts at
// once and ends itself (deleteLater) after `ended`.
class ResultUpload : public QObject
{
    Q_OBJECT

public:
    // With a key the server proves it before the record goes out, and the
    // record is followed by its tag.
    ResultUpload(const Result &result, const QHostAddress &server, const FarmKey &key = FarmKey(),
                 QObject *parent = nullptr);
    ~ResultUpload() override;

    // The bytes of one result record as the server's receiver decodes them.
    static QByteArray encodeRecord(const Result &result);

signals:
    void progress(quint8 value);
    void ended(bool delivered);

private:
    void onEncoded();
    void onConnected();
    void onHandshakeBytes();
    void startRecord();
    void onBytesWritten();
    void onError(QAbstractSocket::SocketError error);
    void onTimeout();
    void writePiece();
    void pieceWritten();
    void finish(bool delivered);

    QFutureWatcher<QByteArray> encoding;
    QTcpSocket *socket = nullptr;
    ConnectionAttempt *attempt = nullptr;
    QTimer clock;
    QHostAddress server;
    QByteArray block;
    int piece = 0;
    int lastPiece = 0;
    quint8 step = 0;
    quint8 counter = 0;
    bool connected = false;
    bool recordStarted = false;
    FarmKey farmKey;
    std::unique_ptr<ConnectionHandshake> handshake;
    bool finished = false;
};

#endif // RESULTUPLOAD_H
