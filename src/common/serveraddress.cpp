/*
 * Turns the user's text into a host and port, the host into an address, and both back into text.
 * parse() tries a bracketed IPv6 address, then a bare one, then a name or IPv4 address. It clears
 * the caller's address before any check, so after a failure that address names no server.
 */
#include "common/serveraddress.h"

#include <QHostInfo>
#include <QRegularExpression>

bool ServerAddress::isSet() const
{
    return !host.isEmpty();
}

bool ServerAddress::parse(const QString &text, ServerAddress &address, QString &error)
{
    const QString trimmed = text.trimmed();
    address = ServerAddress();
    if (trimmed.isEmpty())
        return true;
    static const QRegularExpression bracketed(QStringLiteral("^\\[([^\\]]+)\\](?::([0-9]+))?$"));
    static const QRegularExpression named(QStringLiteral("^([A-Za-z0-9.-]+)(?::([0-9]+))?$"));
    QRegularExpressionMatch match = bracketed.match(trimmed);
    ServerAddress parsed;
    QString portText;
    if (match.hasMatch()) {
        parsed.host = match.captured(1);
        portText = match.captured(2);
        if (QHostAddress(parsed.host).protocol() != QAbstractSocket::IPv6Protocol) {
            error = QStringLiteral("'%1' is no IPv6 address.").arg(parsed.host);
            return false;
        }
    } else if (QHostAddress(trimmed).protocol() == QAbstractSocket::IPv6Protocol) {
        // No port is split off a bare IPv6 address: "::1:6669" is an address as a whole.
        parsed.host = trimmed;
    } else if ((match = named.match(trimmed)).hasMatch()) {
        parsed.host = match.captured(1);
        portText = match.captured(2);
    } else {
        error = QStringLiteral("'%1' names no server: write HOST or HOST:PORT.").arg(trimmed);
        return false;
    }
    if (!portText.isEmpty()) {
        bool number = false;
        // toUInt reports failure for a number too large for a uint, so a long run of digits is
        // refused and does not wrap into the range.
        const uint port = portText.toUInt(&number);
        if (!number || port == 0 || port > 65535) {
            error = QStringLiteral("'%1' is no port: choose 1 to 65535.").arg(portText);
            return false;
        }
        parsed.port = static_cast<quint16>(port);
    }
    address = parsed;
    return true;
}

QHostAddress ServerAddress::resolve() const
{
    const QHostAddress literal(host);
    if (!literal.isNull())
        return literal;
    const QHostInfo found = QHostInfo::fromName(host);
    for (const QHostAddress &candidate : found.addresses()) {
        if (candidate.protocol() == QAbstractSocket::IPv4Protocol)
            return candidate;
    }
    // Reached only when no IPv4 address was found, which is preferred wherever it stands in the
    // answer.
    return found.addresses().isEmpty() ? QHostAddress() : found.addresses().constFirst();
}

QString ServerAddress::text() const
{
    if (port == 0)
        return host;
    const bool ipv6 = QHostAddress(host).protocol() == QAbstractSocket::IPv6Protocol;
    return (ipv6 ? QLatin1Char('[') + host + QLatin1Char(']') : host) + QLatin1Char(':') + QString::number(port);
}

bool ServerAddress::operator==(const ServerAddress &other) const
{
    return host == other.host && port == other.port;
}
