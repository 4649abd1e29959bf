/*
 * Reduces addresses that have an IPv4 form to that form before showing or comparing them.
 */
#include "common/peeraddress.h"

QHostAddress PeerAddress::normalized(const QHostAddress &address)
{
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    return isIpv4 ? QHostAddress(ipv4) : address;
}

QString PeerAddress::text(const QHostAddress &address)
{
    return normalized(address).toString();
}

bool PeerAddress::same(const QHostAddress &a, const QHostAddress &b)
{
    // Two null addresses are not the same here, though they compare equal.
    return !a.isNull() && normalized(a) == normalized(b);
}
