#ifndef FARMKEY_H
#define FARMKEY_H

#include <QByteArray>
#include <QString>

#include <memory>

class QMessageAuthenticationCode;

// The farm's shared secret, opt-in: hosts that hold it prove it to each
// other with HMAC-SHA-256 tags. Without a key (the default) nothing is
// tagged and nothing is checked.
class FarmKey
{
public:
    static constexpr int tagBytes = 32;
    // Fewer secret bytes than this are too easily guessed.
    static constexpr int minimumSecretBytes = 16;
    // A key file is a few dozen characters; a larger one is no key file.
    static constexpr qint64 largestFileBytes = 4096;

    FarmKey() = default;
    // The secret as it stands, for tests and for keys read elsewhere.
    static FarmKey fromSecret(const QByteArray &secret);
    // The file's contents without the white space around them are the secret.
    // A file that group or others may read (or write) is refused: whoever can
    // read it could join the farm. false, with why in `error`.
    static bool load(const QString &path, FarmKey &key, QString &error);

    bool isSet() const;
    // HMAC-SHA-256 of `bytes` under the key.
    QByteArray tag(const QByteArray &bytes) const;
    // In constant time: the comparison tells nothing of how much of a forged
    // tag was right.
    bool verify(const QByteArray &bytes, const QByteArray &tag) const;
    // A fresh HMAC-SHA-256 under the key, for bytes that come in pieces.
    std::unique_ptr<QMessageAuthenticationCode> tagger() const;
    static bool sameBytes(const QByteArray &a, const QByteArray &b);
    bool operator==(const FarmKey &other) const;

private:
    QByteArray secret;
};

#endif // FARMKEY_H
