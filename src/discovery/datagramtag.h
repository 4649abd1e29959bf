#ifndef DATAGRAMTAG_H
#define DATAGRAMTAG_H

#include <QByteArray>

#include "common/farmkey.h"
#include "common/replaymemory.h"

// The farm key's mark on a datagram. A tagged datagram is the text as it
// always was, then a zero byte, the sender's time (milliseconds since the
// Unix epoch, 8 bytes big-endian), 8 random bytes and the HMAC-SHA-256 of all
// that went before. Readers that take the text up to the first zero byte see
// the plain text. Without a key a datagram is the text alone.
class DatagramTag
{
public:
    static constexpr int timeBytes = 8;
    static constexpr int nonceBytes = 8;
    static constexpr int suffixBytes = 1 + timeBytes + nonceBytes + FarmKey::tagBytes;
    // Hosts' clocks may differ this much (either way) and a datagram may take
    // this long: older or later times are refused.
    static constexpr qint64 windowMs = 30000;
    // Tags seen within the window, to refuse a repeat; a flood of valid tags
    // cannot come from a host without the key, so this bounds only the farm's
    // own datagrams of one window.
    static constexpr int rememberedTags = 8192;

    enum class Verdict { Accepted, Untagged, Forged, OutOfWindow, Repeated };

    DatagramTag();
    explicit DatagramTag(const FarmKey &key);

    bool keyed() const;
    // The datagram to send for `text`.
    QByteArray seal(const QByteArray &text, qint64 nowMs) const;
    QByteArray seal(const QByteArray &text) const;
    // Without a key every datagram is accepted as it is. With one, `text` is
    // the datagram's text once its tag holds.
    Verdict open(const QByteArray &datagram, qint64 nowMs, QByteArray &text);
    Verdict open(const QByteArray &datagram, QByteArray &text);
    static const char *describe(Verdict verdict);

private:
    FarmKey key;
    ReplayMemory seen;
};

#endif // DATAGRAMTAG_H
