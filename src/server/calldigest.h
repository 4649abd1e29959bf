#ifndef CALLDIGEST_H
#define CALLDIGEST_H

#include <QByteArray>
#include <QString>

#include "discovery/workerroster.h"

// The scene digest the server's hash calls carry: the latest dropped or
// submitted scene. A worker sets its cache mark from the call it last
// answered, so whether its mark agrees depends on what the calls carried and
// since when.
class CallDigest
{
public:
    explicit CallDigest(qint64 answerSettleMs = WorkerRoster::defaultAnswerSettleMs);

    QString scene() const;
    void setScene(const QString &digest);
    // The hash call's datagram, from now on carrying the latest scene.
    QByteArray call(qint64 nowMs);
    // Only an answer that came when the calls had carried the digest for a
    // while answers such a call.
    bool markAgrees(const QString &digest, qint64 nowMs) const;

private:
    QString latestScene;
    QString called;
    qint64 calledSinceMs = 0;
    qint64 settleMs;
};

#endif // CALLDIGEST_H
