/*
 * Holds each proof twice, in a set for lookup and in a queue by arrival; both must change
 * together.
 */
#include "common/replaymemory.h"

ReplayMemory::ReplayMemory(int capacity, qint64 keepMs)
    : capacity(capacity)
    , keepMs(keepMs)
{
}

bool ReplayMemory::takeFirst(const QByteArray &proof, qint64 nowMs)
{
    forgetBefore(nowMs);
    if (seen.contains(proof))
        return false;
    if (order.size() >= capacity)
        seen.remove(order.dequeue().second);
    seen.insert(proof);
    order.enqueue(qMakePair(nowMs, proof));
    return true;
}

void ReplayMemory::forgetBefore(qint64 nowMs)
{
    // The queue is in arrival order, so the sweep stops at the first entry young enough.
    while (!order.isEmpty() && order.head().first < nowMs - keepMs)
        seen.remove(order.dequeue().second);
}
