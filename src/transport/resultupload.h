#ifndef RESULTUPLOAD_H
#define RESULTUPLOAD_H

#include <QAbstractSocket>
#include <QByteArray>
#include <QFutureWatcher>
#include <QHostAddress>
#include <QObject>
#include <QTimer>

#include "records/result.h"

class QTcpSocket;

// Sends one result record to the server's result port: encodes it on the
// thread pool, then writes it in pieces as the socket takes them. Starts at
// once and ends itself (deleteLater) after `ended`.
class ResultUpload : public QObject
{
    Q_OBJECT

public:
    ResultUpload(const Result &result, const QHostAddress &server, QObject *parent = nullptr);

    // The bytes of one result record as the server's receiver decodes them.
    static QByteArray encodeRecord(const Result &result);

signals:
    void progress(quint8 value);
    void ended(bool delivered);

private:
    void onEncoded();
    void onConnected();
    void onBytesWritten();
    void onError(QAbstractSocket::SocketError error);
    void onTimeout();
    void writePiece();
    void pieceWritten();
    void finish(bool delivered);

    QFutureWatcher<QByteArray> encoding;
    QTcpSocket *socket = nullptr;
    QTimer clock;
    QHostAddress server;
    QByteArray block;
    int piece = 0;
    int lastPiece = 0;
    quint8 step = 0;
    quint8 counter = 0;
    bool connected = false;
    bool finished = false;
};

#endif // RESULTUPLOAD_H
