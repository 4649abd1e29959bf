/*
 * Keeps frames in arrival order, each with a flag telling whether a write of it is under way, and
 * a running total of their bytes. The timer signals that frames are due, takeForWriting() flags
 * and copies them out, and each must come back through release() or stillHeld(). Changes to the
 * number of entries end in settled(), which runs or stops the timer and reports the count.
 */
#include "server/heldframes.h"

#include <QTimer>

qint64 HeldFrames::Frame::size() const
{
    qint64 total = thumbnail.bytes.size();
    for (const File &file : files)
        total += file.bytes.size();
    return total;
}

HeldFrames::HeldFrames(qint64 limitBytes, int retryIntervalMs, QObject *parent)
    : QObject(parent)
    , limit(limitBytes)
{
    retryTimer = new QTimer(this);
    retryTimer->setInterval(retryIntervalMs);
    connect(retryTimer, &QTimer::timeout, this, [this] {
        for (const Entry &entry : qAsConst(entries)) {
            if (!entry.writing) {
                emit writeDue();
                return;
            }
        }
    });
}

bool HeldFrames::hold(const Frame &frame)
{
    const qint64 size = frame.size();
    // A task already held is refused too. The limit itself is allowed: with 60 of 100 bytes used,
    // 40 more fit and 41 do not.
    if (indexOf(frame.taskID) >= 0 || used + size > limit)
        return false;
    entries.append({frame, false});
    used += size;
    settled();
    return true;
}

QList<HeldFrames::Frame> HeldFrames::takeForWriting()
{
    QList<Frame> due;
    for (Entry &entry : entries) {
        if (entry.writing)
            continue;
        entry.writing = true;
        due << entry.frame;
    }
    return due;
}

void HeldFrames::release(const QString &taskID)
{
    const int index = indexOf(taskID);
    if (index < 0)
        return;
    used -= entries.at(index).frame.size();
    entries.removeAt(index);
    settled();
}

void HeldFrames::stillHeld(const Frame &frame)
{
    const int index = indexOf(frame.taskID);
    if (index < 0)
        return;
    Entry &entry = entries[index];
    // Only the difference counts: a 30-byte frame returning with 10 lowers the total by 20.
    used += frame.size() - entry.frame.size();
    entry.frame = frame;
    entry.writing = false;
}

QList<HeldFrames::Frame> HeldFrames::dropJob(const QString &jobID)
{
    QList<Frame> dropped;
    // Going backwards keeps removals from shifting entries still to be visited; prepending
    // restores oldest first.
    for (int index = entries.size() - 1; index >= 0; --index) {
        const Entry &entry = entries.at(index);
        if (entry.frame.jobID != jobID || entry.writing)
            continue;
        // Copied and subtracted before removal, which ends the reference.
        dropped.prepend(entry.frame);
        used -= entry.frame.size();
        entries.removeAt(index);
    }
    if (!dropped.isEmpty())
        settled();
    return dropped;
}

bool HeldFrames::isHeld(const QString &taskID) const
{
    return indexOf(taskID) >= 0;
}

int HeldFrames::count() const
{
    return entries.size();
}

int HeldFrames::count(const QString &jobID) const
{
    int held = 0;
    for (const Entry &entry : entries)
        held += entry.frame.jobID == jobID ? 1 : 0;
    return held;
}

qint64 HeldFrames::bytes() const
{
    return used;
}

int HeldFrames::indexOf(const QString &taskID) const
{
    for (int index = 0; index < entries.size(); ++index) {
        if (entries.at(index).frame.taskID == taskID)
            return index;
    }
    return -1;
}

// The clock runs only while frames are held.
void HeldFrames::settled()
{
    // A running timer is not restarted, or frames arriving faster than the interval would keep
    // postponing the retry.
    if (entries.isEmpty())
        retryTimer->stop();
    else if (!retryTimer->isActive())
        retryTimer->start();
    emit countChanged(entries.size());
}
