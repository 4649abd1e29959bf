/*
 * Builds and checks a proof that ties a request's method, target, time, nonce and body digest to
 * the farm key. The sending side draws a nonce, reads the clock and formats the header; the
 * checking side takes the same text apart and computes the MAC over it again. Both go through one
 * function for the signed text, so they cannot drift apart. Checking also changes state, because
 * an accepted proof is remembered and refused the next time.
 */
#include "web/requestproof.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QList>
#include <QRandomGenerator>

#include "discovery/datagramtag.h"

namespace {
const char label[] = "TKH1/H/";
// More digits than the milliseconds of any time the farm will see.
const int timeDigitsLimit = 16;

// Lowercase hex of exactly `bytes` bytes: one spelling per proof.
bool readHex(const QByteArray &text, int bytes, QByteArray &value)
{
    if (text.size() != 2 * bytes)
        return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    // fromHex skips characters that are not hex digits, so the loop above has to refuse them
    // first.
    value = QByteArray::fromHex(text);
    return true;
}

bool readTime(const QByteArray &text, qint64 &time)
{
    // Sixteen digits stay below 10^16, well inside a qint64, so the conversion cannot overflow. A
    // sign is refused by the digit check.
    if (text.isEmpty() || text.size() > timeDigitsLimit)
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    time = text.toLongLong();
    return true;
}
} // namespace

// Kept as long as a datagram's tag, for the same reason.
RequestProof::RequestProof(const FarmKey &key)
    : key(key)
    , seen(rememberedProofs, 2 * DatagramTag::windowMs)
{
}

bool RequestProof::keyed() const
{
    return key.isSet();
}

QByteArray RequestProof::header(const QByteArray &method, const QByteArray &target, const QByteArray &bodyDigest) const
{
    QByteArray nonce(nonceBytes, '\0');
    // Filled in 32-bit words, 16 / 4 = 4 of them, so nonceBytes must stay a multiple of four.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(nonce.data()), nonceBytes / sizeof(quint32));
    return header(method, target, bodyDigest, QDateTime::currentMSecsSinceEpoch(), nonce);
}

// The clock and nonce come from the caller, so equal arguments give an equal header. A nonce of
// another length than nonceBytes would be Unreadable to check().
QByteArray RequestProof::header(const QByteArray &method, const QByteArray &target, const QByteArray &bodyDigest,
                                qint64 nowMs, const QByteArray &nonce) const
{
    const QByteArray time = QByteArray::number(nowMs);
    const QByteArray nonceHex = nonce.toHex();
    const QByteArray bodyHex = bodyDigest.toHex();
    return headerName() + ": " + time + ' ' + nonceHex + ' ' + bodyHex + ' '
           + mac(method, target, time, nonceHex, bodyHex).toHex() + "\r\n";
}

RequestProof::Verdict RequestProof::check(const QByteArray &method, const QByteArray &target, const QByteArray &proof,
                                          qint64 nowMs, QByteArray &bodyDigest)
{
    if (proof.isEmpty())
        return Verdict::Missing;
    const QList<QByteArray> fields = proof.split(' ');
    qint64 sentMs = 0;
    QByteArray nonce;
    QByteArray body;
    QByteArray candidate;
    // Splitting at each single space makes a doubled space an empty fifth field, which is refused.
    if (fields.size() != 4 || !readTime(fields.at(0), sentMs) || !readHex(fields.at(1), nonceBytes, nonce)
        || !readHex(fields.at(2), FarmKey::tagBytes, body) || !readHex(fields.at(3), FarmKey::tagBytes, candidate))
        return Verdict::Unreadable;
    // The MAC covers the fields as received, not values written out anew, so it runs over the very
    // text the sender signed.
    if (!FarmKey::sameBytes(mac(method, target, fields.at(0), fields.at(1), fields.at(2)), candidate))
        return Verdict::Forged;
    if (sentMs < nowMs - DatagramTag::windowMs || sentMs > nowMs + DatagramTag::windowMs)
        return Verdict::OutOfWindow;
    // Asked last, so that only proofs with a matching MAC and a time in the window take up room in
    // the memory.
    if (!seen.takeFirst(candidate, nowMs))
        return Verdict::Repeated;
    // Written on acceptance only; after any other verdict the caller's value is unchanged.
    bodyDigest = body;
    return Verdict::Accepted;
}

QString RequestProof::describe(Verdict verdict)
{
    switch (verdict) {
    case Verdict::Accepted:
        return QStringLiteral("accepted");
    case Verdict::Missing:
        return QStringLiteral("the request lacks the farm key's proof (%1)").arg(QString::fromLatin1(headerName()));
    case Verdict::Unreadable:
        return QStringLiteral("the farm key's proof cannot be read");
    case Verdict::Forged:
        return QStringLiteral("the proof was not made with the farm key for this request");
    case Verdict::OutOfWindow:
        return QStringLiteral("the proof's time is more than %1 s from the server's clock")
            .arg(DatagramTag::windowMs / 1000);
    case Verdict::Repeated:
        return QStringLiteral("the proof was used before");
    }
    return QString();
}

QByteArray RequestProof::headerName()
{
    return QByteArrayLiteral("X-Brenvik-Proof");
}

QByteArray RequestProof::emptyBodyDigest()
{
    return QCryptographicHash::hash(QByteArray(), QCryptographicHash::Sha256);
}

QByteArray RequestProof::mac(const QByteArray &method, const QByteArray &target, const QByteArray &time,
                             const QByteArray &nonce, const QByteArray &body) const
{
    // The newlines mark where each field ends, so moving a character from one field to its
    // neighbour changes the signed text.
    return key.tag(label + method + '\n' + target + '\n' + time + '\n' + nonce + '\n' + body);
}
