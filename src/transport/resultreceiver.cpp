/*
 * Turns accepted sockets into bounded uploads and their finished bytes into results. A socket
 * given to accept becomes a ResultConnection in the connections list; when its record ends, it
 * moves to the outcomes map under a rising arrival number and is decoded on the pool. Back on the
 * receiver's thread, outcomes are released in arrival order, so one slow decode holds back those
 * behind it. Limits on count, record size, bytes per host and silence close uploads early.
 */
#include "transport/resultreceiver.h"

#include <QDataStream>
#include <QDateTime>
#include <QFutureWatcher>
#include <QTcpSocket>
#include <QTimer>
#include <QtConcurrent>

#include "common/peeraddress.h"
#include "transport/resultconnection.h"

ResultReceiver::ResultReceiver(QObject *parent)
    : QObject(parent)
{
    idleScanTimer = new QTimer(this);
    idleScanTimer->setInterval(idleScanIntervalMs);
    connect(idleScanTimer, &QTimer::timeout, this, &ResultReceiver::closeIdleConnections);
    idleScanTimer->start();
}

ResultReceiver::~ResultReceiver()
{
    stop();
}

void ResultReceiver::accept(QTcpSocket *socket)
{
    // The socket belongs to the receiver from this call on, so one that comes after stop is still
    // released here.
    if (stopped) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    // Records still decoding fill slots too. With 60 live uploads and 4 decoding, all 64 are used,
    // so the longest silent upload makes way; with 64 decoding there is nothing to close and the
    // newcomer is refused.
    if (recordsHeld() >= maxConnections) {
        ResultConnection *silent = longestSilent();
        if (!silent) {
            emit reportLine(QStringLiteral("Refused result connection from ") + PeerAddress::text(socket->peerAddress())
                            + QStringLiteral(": ") + QString::number(maxConnections)
                            + QStringLiteral(" results are being received already"));
            socket->abort();
            socket->deleteLater();
            return;
        }
        closeConnection(silent, QStringLiteral("silent the longest of ") + QString::number(maxConnections)
                                    + QStringLiteral(" result connections"));
    }
    auto *connection = new ResultConnection(socket, maxRecordBytes, farmKey, this);
    connections.append(connection);
    connect(connection, &ResultConnection::recordEnded, this, &ResultReceiver::onRecordEnded);
    connect(connection, &ResultConnection::recordTooLarge, this, &ResultReceiver::onRecordTooLarge);
    connect(connection, &ResultConnection::grew, this, &ResultReceiver::onConnectionGrew);
    connect(connection, &ResultConnection::refused, this, &ResultReceiver::onRefused);
}

void ResultReceiver::setFarmKey(const FarmKey &key)
{
    farmKey = key;
}

void ResultReceiver::onRefused(ResultConnection *connection, const QString &why)
{
    // Deletion is deferred to the event loop, so the connection can still be asked for its peer
    // below.
    dropConnection(connection);
    if (refusals.due(PeerAddress::text(connection->peer()), QDateTime::currentMSecsSinceEpoch()))
        emit reportLine(QStringLiteral("Refused result connection from ") + PeerAddress::text(connection->peer())
                        + QStringLiteral(": ") + why + QStringLiteral(" (noted once a minute)"));
}

void ResultReceiver::stop()
{
    // Set first, so that applyReadyOutcomes ends its loop if a slot on one of its signals calls
    // stop.
    stopped = true;
    idleScanTimer->stop();
    for (ResultConnection *connection : qAsConst(connections)) {
        // Cut off before drop, so no signal from the connection can change the list while it is
        // walked.
        connection->disconnect(this);
        connection->drop();
        delete connection;
    }
    connections.clear();
    outcomes.clear();
    // Decodes not started yet are dropped; running ones hold only their own
    // bytes and are waited for, so none outlives the receiver.
    decodePool.clear();
    decodePool.waitForDone();
}

void ResultReceiver::setIdleLimit(int ms)
{
    idleLimit = ms;
    // A limit of 3000 ms scans every 200 ms and one of 30000 ms every 2000. The lower bound keeps
    // a limit under 15 ms from setting an interval of 0.
    idleScanTimer->setInterval(qBound(1, ms / 15, idleScanIntervalMs));
}

void ResultReceiver::setHostBudget(qint64 bytes)
{
    hostBudget = bytes;
}

int ResultReceiver::liveConnections() const
{
    return connections.size();
}

bool ResultReceiver::decodeRecord(const QByteArray &bytes, Result &result)
{
    QDataStream in(bytes);
    // Must stay the version that ResultUpload::encodeRecord writes with.
    in.setVersion(QDataStream::Qt_4_6);
    Result decoded;
    in >> decoded;
    // Leftover bytes fail a record just as missing ones do; the caller's result is then left
    // untouched.
    if (in.status() != QDataStream::Ok || !in.atEnd())
        return false;
    result = decoded;
    return true;
}

void ResultReceiver::onRecordEnded(ResultConnection *connection)
{
    // From here on the upload counts under outcomes instead of connections, so the slot and host
    // limits see it once.
    connections.removeOne(connection);
    // Numbered when the connection ends, not when decoding finishes: the map sorts by this key,
    // which fixes the order of release.
    const quint64 arrival = nextArrival++;
    Outcome &outcome = outcomes[arrival];
    outcome.peer = connection->peer();
    const QByteArray record = connection->takeRecord();
    outcome.recordBytes = record.size();
    connection->deleteLater();

    auto *watcher = new QFutureWatcher<Decoded>(this);
    // Connected before setFuture, so that even a decode that finishes at once is noticed.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, arrival]() {
        watcher->deleteLater();
        onDecoded(arrival, watcher->result());
    });
    // The task captures only the bytes and calls a static method, so the pool thread touches no
    // member of the receiver.
    watcher->setFuture(QtConcurrent::run(&decodePool, [record]() {
        Decoded decoded;
        decoded.ok = decodeRecord(record, decoded.result);
        return decoded;
    }));
}

void ResultReceiver::onRecordTooLarge(ResultConnection *connection)
{
    closeConnection(connection, QStringLiteral("the record passed ") + QString::number(maxRecordBytes)
                                    + QStringLiteral(" bytes"));
}

void ResultReceiver::onConnectionGrew(ResultConnection *connection)
{
    // Holding exactly the budget is still allowed. Past it only the upload that just grew is
    // closed; the host's other uploads and its decoding records stay.
    if (heldFrom(connection->peer()) > hostBudget)
        closeConnection(connection, QStringLiteral("its host's results passed ") + QString::number(hostBudget)
                                        + QStringLiteral(" bytes"));
}

bool ResultReceiver::receivingFrom(const QHostAddress &peer) const
{
    for (const ResultConnection *connection : connections) {
        if (PeerAddress::same(connection->peer(), peer))
            return true;
    }
    for (const Outcome &outcome : outcomes) {
        if (PeerAddress::same(outcome.peer, peer))
            return true;
    }
    return false;
}

qint64 ResultReceiver::heldFrom(const QHostAddress &peer) const
{
    qint64 held = 0;
    for (const ResultConnection *connection : connections) {
        if (connection->peer() == peer)
            held += connection->receivedBytes();
    }
    for (const Outcome &outcome : outcomes) {
        if (outcome.peer == peer)
            held += outcome.recordBytes;
    }
    return held;
}

void ResultReceiver::onDecoded(quint64 arrival, const Decoded &decoded)
{
    const auto outcome = outcomes.find(arrival);
    // A decode that was running during stop can still report, but its outcome has been cleared by
    // then.
    if (outcome == outcomes.end())
        return;
    outcome->ready = true;
    outcome->decoded = decoded.ok;
    outcome->result = decoded.result;
    applyReadyOutcomes();
}

void ResultReceiver::applyReadyOutcomes()
{
    // If arrival 6 is decoded before 5, it stays in the map; once 5 is ready, this loop releases 5
    // and then 6.
    while (!stopped && !outcomes.isEmpty() && outcomes.first().ready) {
        // Taken out before the signal goes out, so slots that ask receivingFrom no longer find
        // this record.
        const Outcome outcome = outcomes.take(outcomes.firstKey());
        if (outcome.decoded)
            emit resultReceived(outcome.result, outcome.peer);
        else
            emit reportLine(QStringLiteral("Dropped result from ") + PeerAddress::text(outcome.peer)
                            + QStringLiteral(": ") + QString::number(outcome.recordBytes)
                            + QStringLiteral(" bytes are no result record"));
    }
}

void ResultReceiver::closeIdleConnections()
{
    // A copy, because closeConnection removes entries from connections during the walk.
    const QList<ResultConnection *> live = connections;
    for (ResultConnection *connection : live) {
        if (connection->silentMs() >= idleLimit)
            closeConnection(connection, QStringLiteral("silent for ") + QString::number(idleLimit / 1000.0)
                                            + QStringLiteral(" s"));
    }
}

void ResultReceiver::dropConnection(ResultConnection *connection)
{
    connections.removeOne(connection);
    // Disconnected before drop so that ending it reports nothing back. This often runs inside one
    // of the connection's own signals, hence deleteLater rather than delete.
    connection->disconnect(this);
    connection->drop();
    connection->deleteLater();
}

void ResultReceiver::closeConnection(ResultConnection *connection, const QString &reason)
{
    dropConnection(connection);
    emit reportLine(QStringLiteral("Closed result connection from ") + PeerAddress::text(connection->peer())
                    + QStringLiteral(": ") + reason);
}

ResultConnection *ResultReceiver::longestSilent() const
{
    ResultConnection *silent = nullptr;
    for (ResultConnection *connection : connections) {
        // On a tie the earlier entry, which was accepted first, is kept. The result is null when
        // no upload is live.
        if (!silent || connection->silentMs() > silent->silentMs())
            silent = connection;
    }
    return silent;
}

int ResultReceiver::recordsHeld() const
{
    return connections.size() + outcomes.size();
}
