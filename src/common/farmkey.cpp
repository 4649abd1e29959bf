/*
 * Loads a shared secret from a file and makes and checks HMAC-SHA-256 tags with it. load() assigns
 * the caller's key only after its last check, so a failed load leaves that key as it was. An empty
 * secret stands for no key, and isSet() tells the two apart.
 */
#include "common/farmkey.h"

#include <QFile>
#include <QMessageAuthenticationCode>

#include <sys/stat.h>

FarmKey FarmKey::fromSecret(const QByteArray &secret)
{
    FarmKey key;
    key.secret = secret;
    return key;
}

bool FarmKey::load(const QString &path, FarmKey &key, QString &error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("Cannot read the farm key file '%1': %2.").arg(path, file.errorString());
        return false;
    }
    // The checks ask the open file through its descriptor and not the path again, so they hold for
    // the very file that is read below, even if the path is replaced meanwhile.
    struct stat status{};
    if (fstat(file.handle(), &status) != 0 || !S_ISREG(status.st_mode)) {
        error = QStringLiteral("The farm key file '%1' is no regular file.").arg(path);
        return false;
    }
    if (status.st_mode & (S_IRWXG | S_IRWXO)) {
        error = QStringLiteral("The farm key file '%1' may be used by others (mode %2): make it readable by its "
                               "owner only (chmod 600 '%1').")
                    .arg(path, QString::number(status.st_mode & 0777, 8));
        return false;
    }
    if (status.st_size > largestFileBytes) {
        error = QStringLiteral("The farm key file '%1' is larger than %2 bytes: no key file.")
                    .arg(path, QString::number(largestFileBytes));
        return false;
    }
    const QByteArray secret = file.read(largestFileBytes + 1).trimmed();
    // The length counts after trimming: 15 characters and a newline are too short.
    if (secret.size() < minimumSecretBytes) {
        error = QStringLiteral("The farm key in '%1' is shorter than %2 characters.")
                    .arg(path, QString::number(minimumSecretBytes));
        return false;
    }
    key = fromSecret(secret);
    return true;
}

bool FarmKey::isSet() const
{
    return !secret.isEmpty();
}

QByteArray FarmKey::tag(const QByteArray &bytes) const
{
    return QMessageAuthenticationCode::hash(bytes, secret, QCryptographicHash::Sha256);
}

bool FarmKey::verify(const QByteArray &bytes, const QByteArray &candidate) const
{
    // isSet() comes first, since anyone could compute a tag under an empty secret.
    return isSet() && sameBytes(tag(bytes), candidate);
}

std::unique_ptr<QMessageAuthenticationCode> FarmKey::tagger() const
{
    return std::make_unique<QMessageAuthenticationCode>(QCryptographicHash::Sha256, secret);
}

bool FarmKey::sameBytes(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    // Differences are gathered over all the bytes with no early exit, so the time taken does not
    // depend on where the first one lies.
    unsigned char difference = 0;
    for (int i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
    return difference == 0;
}

bool FarmKey::operator==(const FarmKey &other) const
{
    return sameBytes(secret, other.secret);
}
