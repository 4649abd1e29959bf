#ifndef RESULTRECEIVER_H
#define RESULTRECEIVER_H

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include "common/farmkey.h"
#include "common/refusalnotice.h"
#include "records/result.h"

class QTcpSocket;
class QTimer;
class ResultConnection;

// The server's result uploads: every live connection on TCP 6682, each
// bounded in size and silence, and the records that have ended. Records are
// decoded on a pool of their own; their outcomes are applied here, on the
// receiver's thread, in the order their connections ended.
class ResultReceiver : public QObject
{
    Q_OBJECT

public:
    // The largest record a real frame makes: a stereo 8K result with all
    // three pictures (plain, left, right) as incompressible 8192x4320 RGBA
    // PNGs. A PNG row is a filter byte plus 4 bytes a pixel; stored deflate
    // blocks and the 8 KB IDAT chunks add under 0.2 % to that, 1/256 leaves
    // room. Each picture has its 4-byte marker; the identifiers get 1 MiB.
    static constexpr qint64 largestPictureRawBytes = (1 + 8192 * 4) * qint64(4320);
    static constexpr qint64 largestPictureBytes = largestPictureRawBytes + largestPictureRawBytes / 256;
    static constexpr qint64 identifiersAllowance = 1 << 20;
    static constexpr qint64 maxRecordBytes = 3 * (4 + largestPictureBytes) + identifiersAllowance;
    // A worker gives up on a piece it cannot write within 30 s: silence that
    // long is a peer that has gone or never meant to send.
    static constexpr int idleLimitMs = 30000;
    // Silence is noticed at most this long after its limit, and within a
    // fifteenth of a shorter limit; a scan is cheap.
    static constexpr int idleScanIntervalMs = 2000;
    // Far more workers than a farm on one LAN has uploading at once, and few
    // enough descriptors that a flood of connections cannot exhaust the
    // process. Records still decoding count too: each holds up to a record.
    static constexpr int maxConnections = 64;
    // What one host may have the receiver hold at once, in live uploads and
    // records still decoding. A worker uploads one result at a time, so two
    // of the largest records (one decoding, the next arriving) are room for
    // any real worker, while one host alone cannot fill the server's memory
    // through many connections.
    static constexpr qint64 hostBudgetBytes = 2 * maxRecordBytes;

    explicit ResultReceiver(QObject *parent = nullptr);
    ~ResultReceiver() override;

    // Takes ownership of an accepted connection.
    void accept(QTcpSocket *socket);
    // Closes every connection and drops every record not applied yet; nothing
    // is reported afterwards.
    void stop();
    void setIdleLimit(int ms);
    void setHostBudget(qint64 bytes);
    // With a key every connection must prove it, and every record's tag must
    // hold, before anything of it is decoded.
    void setFarmKey(const FarmKey &key);
    int liveConnections() const;
    // A result from this host is arriving or waits to be applied.
    bool receivingFrom(const QHostAddress &peer) const;

    // false when the bytes are not exactly one whole record
    static bool decodeRecord(const QByteArray &bytes, Result &result);

signals:
    void resultReceived(Result result, QHostAddress peer);
    void reportLine(const QString &line);

private:
    friend class ResultReceiverTestAccess;

    struct Outcome
    {
        QHostAddress peer;
        qint64 recordBytes = 0;
        bool ready = false;
        bool decoded = false;
        Result result;
    };
    struct Decoded
    {
        bool ok = false;
        Result result;
    };

    void onRecordEnded(ResultConnection *connection);
    void onRecordTooLarge(ResultConnection *connection);
    void onConnectionGrew(ResultConnection *connection);
    qint64 heldFrom(const QHostAddress &peer) const;
    void onDecoded(quint64 arrival, const Decoded &decoded);
    void applyReadyOutcomes();
    void closeIdleConnections();
    void closeConnection(ResultConnection *connection, const QString &reason);
    void dropConnection(ResultConnection *connection);
    void onRefused(ResultConnection *connection, const QString &why);
    ResultConnection *longestSilent() const;
    int recordsHeld() const;

    QList<ResultConnection *> connections;
    // Records whose connection has ended, by arrival, until applied.
    QMap<quint64, Outcome> outcomes;
    quint64 nextArrival = 0;
    QThreadPool decodePool;
    QTimer *idleScanTimer = nullptr;
    int idleLimit = idleLimitMs;
    qint64 hostBudget = hostBudgetBytes;
    bool stopped = false;
    FarmKey farmKey;
    RefusalNotice refusals;
};

#endif // RESULTRECEIVER_H
