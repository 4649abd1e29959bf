/*
 * Appends a keyed suffix to outgoing text in seal(), and checks and strips it in open(). open()
 * tests shape, tag, time and repetition in that order and writes the caller's text only on
 * acceptance. Accepting a tagged datagram also remembers its tag, so opening the same one again
 * gives Repeated.
 */
#include "discovery/datagramtag.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QtEndian>

DatagramTag::DatagramTag()
    : DatagramTag(FarmKey())
{
}

// A tag is remembered until its datagram would be refused for its time: two
// windows after arriving cover a sending time anywhere within the window.
DatagramTag::DatagramTag(const FarmKey &key)
    : key(key)
    , seen(rememberedTags, 2 * windowMs)
{
}

bool DatagramTag::keyed() const
{
    return key.isSet();
}

QByteArray DatagramTag::seal(const QByteArray &text) const
{
    return seal(text, QDateTime::currentMSecsSinceEpoch());
}

QByteArray DatagramTag::seal(const QByteArray &text, qint64 nowMs) const
{
    if (!keyed())
        return text;
    QByteArray sealed = text;
    sealed.append('\0');
    char time[timeBytes];
    qToBigEndian<qint64>(nowMs, time);
    sealed.append(time, timeBytes);
    quint32 nonce[nonceBytes / sizeof(quint32)];
    // The random bytes make two datagrams with the same text and millisecond differ, so the second
    // is not refused as a repeat.
    QRandomGenerator::system()->fillRange(nonce);
    sealed.append(reinterpret_cast<const char *>(nonce), nonceBytes);
    sealed.append(key.tag(sealed));
    return sealed;
}

DatagramTag::Verdict DatagramTag::open(const QByteArray &datagram, QByteArray &text)
{
    return open(datagram, QDateTime::currentMSecsSinceEpoch(), text);
}

DatagramTag::Verdict DatagramTag::open(const QByteArray &datagram, qint64 nowMs, QByteArray &text)
{
    if (!keyed()) {
        text = datagram;
        return Verdict::Accepted;
    }
    // The suffix is 1 + 8 + 8 + 32 = 49 bytes, so a 55-byte datagram has 6 bytes of text and its
    // zero byte at index 6.
    const int textBytes = datagram.size() - suffixBytes;
    // A further zero byte within the text is refused too, so text given to a keyed seal() must
    // hold none.
    if (textBytes < 0 || datagram.at(textBytes) != '\0' || datagram.left(textBytes).contains('\0'))
        return Verdict::Untagged;
    const QByteArray covered = datagram.left(datagram.size() - FarmKey::tagBytes);
    const QByteArray tag = datagram.right(FarmKey::tagBytes);
    if (!key.verify(covered, tag))
        return Verdict::Forged;
    const qint64 sentMs = qFromBigEndian<qint64>(datagram.constData() + textBytes + 1);
    if (sentMs < nowMs - windowMs || sentMs > nowMs + windowMs)
        return Verdict::OutOfWindow;
    // The repeat check comes last, so forged or untimely datagrams take no place in the memory and
    // cannot push out tags that count.
    if (!seen.takeFirst(tag, nowMs))
        return Verdict::Repeated;
    text = datagram.left(textBytes);
    return Verdict::Accepted;
}

const char *DatagramTag::describe(Verdict verdict)
{
    switch (verdict) {
    case Verdict::Accepted:
        return "accepted";
    case Verdict::Untagged:
        return "no farm key tag";
    case Verdict::Forged:
        return "a tag not made with the farm key";
    case Verdict::OutOfWindow:
        return "a time stamp outside the accepted window";
    case Verdict::Repeated:
        return "a repeated tag";
    }
    return "";
}
