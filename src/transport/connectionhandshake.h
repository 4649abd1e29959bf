#ifndef CONNECTIONHANDSHAKE_H
#define CONNECTIONHANDSHAKE_H

#include <QByteArray>
#include <QString>

#include <memory>

#include "common/farmkey.h"

class QMessageAuthenticationCode;

// The farm key's proof at the start of a task or result connection, and the
// tag after its record. Knows nothing of sockets: it is fed what arrives and
// says what to send.
//
//   listener  -> connector  "TKH1", listener nonce NL (16 bytes)
//   connector -> listener   connector nonce NC (16), HMAC(K, "TKH1/C/" c NL NC)
//   listener  -> connector  HMAC(K, "TKH1/L/" c NL NC)
//   connector -> listener   the record, then HMAC(K, "TKH1/R/" c NL NC record)
//
// c is "T" on a task connection and "R" on a result connection, so a proof
// made for one cannot be used on the other. Each side proves the key before
// the other sends more: the connector sends no record to a listener that has
// not proven the key, and the listener reads no record from a connector that
// has not.
class ConnectionHandshake
{
public:
    enum class Role { Listener, Connector };
    enum class Channel : char { Task = 'T', Result = 'R' };
    enum class State { Running, Proven, Failed };

    static constexpr int nonceBytes = 16;
    static constexpr int challengeBytes = 4 + nonceBytes;
    static constexpr int answerBytes = nonceBytes + FarmKey::tagBytes;
    static constexpr int replyBytes = FarmKey::tagBytes;

    // `ownNonce` empty: a fresh random one.
    ConnectionHandshake(const FarmKey &key, Role role, Channel channel, const QByteArray &ownNonce = QByteArray());
    ~ConnectionHandshake();

    // What the listener sends first; nothing for the connector.
    QByteArray opening() const;
    // Bytes from the peer. What to send back goes to `send`; bytes after the
    // handshake (the start of the record) go to `rest`.
    State feed(const QByteArray &data, QByteArray &send, QByteArray &rest);
    State state() const;
    QString failure() const;

    // Connector, once proven: the tag that follows the record made of `head`
    // and then `body`.
    QByteArray recordTag(const QByteArray &head, const QByteArray &body = QByteArray()) const;
    // Connector, once proven, for a record sent in pieces: each piece as it
    // goes out, then the tag that follows them.
    void addRecordBytes(const QByteArray &piece);
    QByteArray finishRecordTag();
    // Listener, once proven, for a record read in pieces: the bytes of the
    // record among those that arrived (the last tag's worth is held back,
    // it may be the tag).
    QByteArray takeRecordBytes(const char *data, qint64 size);
    // Listener, at the end of the connection: the held-back bytes are the tag
    // of everything taken.
    bool recordTagHolds();
    // Listener, for a record held whole: takes the tag off its end; false
    // when it does not hold.
    bool openRecord(QByteArray &record);

private:
    QByteArray label(char part) const;
    QByteArray proof(char part) const;
    void fail(const QString &why);
    void beginRecord();

    FarmKey key;
    Role role;
    Channel channel;
    QByteArray ownNonce;
    QByteArray listenerNonce;
    QByteArray connectorNonce;
    QByteArray pending;
    State current = State::Running;
    QString why;
    bool challenged = false;
    std::unique_ptr<QMessageAuthenticationCode> recordMac;
    QByteArray heldBack;
};

#endif // CONNECTIONHANDSHAKE_H
