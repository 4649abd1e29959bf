#ifndef REPLAYMEMORY_H
#define REPLAYMEMORY_H

#include <QByteArray>
#include <QPair>
#include <QQueue>
#include <QSet>

// The proofs a keyed host has taken lately, so that a copy of one is refused.
// A proof is kept for `keepMs` after it arrived, long enough for its time
// stamp to be refused by then; at most `capacity` are kept, the oldest going
// first: a flood of valid proofs cannot come from a host without the key.
class ReplayMemory
{
public:
    ReplayMemory(int capacity, qint64 keepMs);

    // False when `proof` was taken before; otherwise it is remembered.
    bool takeFirst(const QByteArray &proof, qint64 nowMs);

private:
    void forgetBefore(qint64 nowMs);

    int capacity;
    qint64 keepMs;
    QSet<QByteArray> seen;
    QQueue<QPair<qint64, QByteArray>> order;
};

#endif // REPLAYMEMORY_H
