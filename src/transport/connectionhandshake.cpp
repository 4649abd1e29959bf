/*
 * Runs both sides of a shared-key handshake as a small state machine and then authenticates the
 * record that follows. feed() collects bytes in pending until a whole message is there, checks it,
 * and moves from Running to Proven or Failed, both of which are final. Reaching Proven starts
 * recordMac, which the piecewise record methods share; before that, the record methods return
 * nothing or false.
 */
#include "transport/connectionhandshake.h"

#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

namespace {
const char magic[] = "TKH1";
// Leaves out the terminating zero that the array also holds.
const int magicBytes = 4;
} // namespace

ConnectionHandshake::ConnectionHandshake(const FarmKey &key, Role role, Channel channel, const QByteArray &nonce)
    : key(key)
    , role(role)
    , channel(channel)
    , ownNonce(nonce)
{
    // A nonce of any length other than 16 bytes is replaced by four random 32-bit words from the
    // system generator.
    if (ownNonce.size() != nonceBytes) {
        quint32 random[nonceBytes / sizeof(quint32)];
        QRandomGenerator::system()->fillRange(random);
        ownNonce = QByteArray(reinterpret_cast<const char *>(random), nonceBytes);
    }
    if (role == Role::Listener)
        listenerNonce = ownNonce;
    else
        connectorNonce = ownNonce;
}

ConnectionHandshake::~ConnectionHandshake() = default;

QByteArray ConnectionHandshake::opening() const
{
    if (role == Role::Connector)
        return QByteArray();
    return QByteArray(magic, magicBytes) + listenerNonce;
}

ConnectionHandshake::State ConnectionHandshake::state() const
{
    return current;
}

QString ConnectionHandshake::failure() const
{
    return why;
}

// Keeps proofs for different purposes apart: the connector's proof on a task connection starts
// with "TKH1/C/T", the listener's with "TKH1/L/T", so neither can stand in for the other.
QByteArray ConnectionHandshake::label(char part) const
{
    return QByteArray(magic, magicBytes) + '/' + part + '/' + static_cast<char>(channel);
}

QByteArray ConnectionHandshake::proof(char part) const
{
    return key.tag(label(part) + listenerNonce + connectorNonce);
}

void ConnectionHandshake::fail(const QString &reason)
{
    current = State::Failed;
    why = reason;
    pending.clear();
}

ConnectionHandshake::State ConnectionHandshake::feed(const QByteArray &data, QByteArray &send, QByteArray &rest)
{
    // `data` may be one of the arrays written to.
    const QByteArray incoming = data;
    send.clear();
    rest.clear();
    // Once the handshake has ended either way, bytes are passed through untouched in rest.
    if (current != State::Running) {
        rest = incoming;
        return current;
    }
    pending.append(incoming);
    if (role == Role::Listener) {
        if (pending.size() < answerBytes)
            return current;
        // The nonce must be stored before proof() is called, because the proof covers both nonces.
        connectorNonce = pending.left(nonceBytes);
        if (!FarmKey::sameBytes(proof('C'), pending.mid(nonceBytes, FarmKey::tagBytes))) {
            fail(QStringLiteral("it did not prove the farm key"));
            return current;
        }
        send = proof('L');
        rest = pending.mid(answerBytes);
    } else if (!challenged) {
        if (pending.size() < challengeBytes)
            return current;
        if (!pending.startsWith(QByteArray(magic, magicBytes))) {
            fail(QStringLiteral("it sent no farm key challenge"));
            return current;
        }
        listenerNonce = pending.mid(magicBytes, nonceBytes);
        challenged = true;
        // Only the listener's reply may remain in pending, since the next call compares from its
        // first byte.
        pending.remove(0, challengeBytes);
        send = connectorNonce + proof('C');
        return current;
    } else {
        if (pending.size() < replyBytes)
            return current;
        if (!FarmKey::sameBytes(proof('L'), pending.left(replyBytes))) {
            fail(QStringLiteral("it did not prove the farm key"));
            return current;
        }
        rest = pending.mid(replyBytes);
    }
    pending.clear();
    current = State::Proven;
    beginRecord();
    return current;
}

// Feeds the same prefix as recordTag(), so a record tagged in pieces gets the same tag as one
// tagged whole. It runs once per handshake, so the running tag covers a single record.
void ConnectionHandshake::beginRecord()
{
    recordMac = key.tagger();
    recordMac->addData(label('R') + listenerNonce + connectorNonce);
}

QByteArray ConnectionHandshake::recordTag(const QByteArray &head, const QByteArray &body) const
{
    if (current != State::Proven)
        return QByteArray();
    std::unique_ptr<QMessageAuthenticationCode> mac = key.tagger();
    mac->addData(label('R') + listenerNonce + connectorNonce);
    mac->addData(head);
    mac->addData(body);
    return mac->result();
}

void ConnectionHandshake::addRecordBytes(const QByteArray &piece)
{
    if (current == State::Proven)
        recordMac->addData(piece);
}

QByteArray ConnectionHandshake::finishRecordTag()
{
    return current == State::Proven ? recordMac->result() : QByteArray();
}

QByteArray ConnectionHandshake::takeRecordBytes(const char *data, qint64 size)
{
    if (current != State::Proven)
        return QByteArray();
    heldBack.append(data, static_cast<int>(size));
    // Everything but the newest tagBytes bytes is released, since those may be the tag. If
    // tagBytes + 10 bytes have arrived in all, the first 10 are returned and added to the running
    // tag.
    const int released = heldBack.size() - FarmKey::tagBytes;
    if (released <= 0)
        return QByteArray();
    const QByteArray record = heldBack.left(released);
    heldBack.remove(0, released);
    recordMac->addData(record);
    return record;
}

bool ConnectionHandshake::recordTagHolds()
{
    // Fewer held-back bytes mean that the connection ended before a whole tag arrived.
    if (current != State::Proven || heldBack.size() != FarmKey::tagBytes)
        return false;
    return FarmKey::sameBytes(recordMac->result(), heldBack);
}

// On failure the record is left unchanged. Input of exactly tagBytes bytes is checked as the tag
// of an empty record.
bool ConnectionHandshake::openRecord(QByteArray &record)
{
    if (current != State::Proven || record.size() < FarmKey::tagBytes)
        return false;
    const QByteArray tag = record.right(FarmKey::tagBytes);
    const QByteArray body = record.left(record.size() - FarmKey::tagBytes);
    if (!FarmKey::sameBytes(recordTag(body), tag))
        return false;
    record = body;
    return true;
}
