#ifndef CALLDIGEST_H
#define CALLDIGEST_H

#include <QByteArray>
#include <QString>

#include "discovery/workerroster.h"

// The scene digest the server's hash calls carry: while a job renders, the
// scene of the job whose frames go out next; otherwise the latest dropped or
// submitted scene. A worker sets its cache mark from the call it last
// answered, so whether its mark agrees depends on what the calls carried and
// since when.
class CallDigest
{
public:
    explicit CallDigest(qint64 answerSettleMs = WorkerRoster::defaultAnswerSettleMs);

    QString scene() const;
    void setScene(const QString &digest);
    // The calls turn to the scene of the job whose frames go out next, but
    // not while a task sent without its scene may still be on its way: a
    // call of another scene reaching that worker first would turn its mark.
    void follow(const QString &digest, qint64 nowMs);
    void sentWithoutScene(qint64 nowMs);
    // The hash call's datagram, from now on carrying the latest scene.
    QByteArray call(qint64 nowMs);
    // Only an answer that came when the calls had carried the digest for a
    // while answers such a call.
    bool markAgrees(const QString &digest, qint64 nowMs) const;

private:
    QString latestScene;
    QString called;
    qint64 calledSinceMs = 0;
    qint64 withoutSceneMs = 0;
    qint64 settleMs;
};

#endif // CALLDIGEST_H
