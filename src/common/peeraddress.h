#ifndef PEERADDRESS_H
#define PEERADDRESS_H

#include <QHostAddress>
#include <QString>

// Sockets bound to QHostAddress::Any report IPv4 peers as IPv4-mapped IPv6
// addresses ("::ffff:10.0.0.5"). Wherever the farm shows, compares or sums an
// address, an IPv4 peer is its dotted form.
class PeerAddress
{
public:
    static QHostAddress normalized(const QHostAddress &address);
    static QString text(const QHostAddress &address);
    static bool same(const QHostAddress &a, const QHostAddress &b);
};

#endif // PEERADDRESS_H
