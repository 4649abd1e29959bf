/*
 * Keeps the time of each host's last notice and allows another once the interval has passed.
 */
#include "common/refusalnotice.h"

bool RefusalNotice::due(const QString &host, qint64 nowMs)
{
    const auto last = lastNoticeMs.constFind(host);
    if (last != lastNoticeMs.constEnd() && nowMs - last.value() < intervalMs)
        return false;
    // Only a new host can grow the table, so only then are expired entries swept out.
    if (last == lastNoticeMs.constEnd() && lastNoticeMs.size() >= hostsLimit) {
        for (auto entry = lastNoticeMs.begin(); entry != lastNoticeMs.end();) {
            if (nowMs - entry.value() >= intervalMs)
                entry = lastNoticeMs.erase(entry);
            else
                ++entry;
        }
        if (lastNoticeMs.size() >= hostsLimit)
            return false;
    }
    lastNoticeMs.insert(host, nowMs);
    return true;
}
