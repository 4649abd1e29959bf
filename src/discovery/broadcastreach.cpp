/*
 * Collects the subnets of the interfaces that are up, then tests addresses against that list.
 */
#include "discovery/broadcastreach.h"

#include <QNetworkInterface>

#include "common/peeraddress.h"

BroadcastReach::BroadcastReach()
{
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        if (!interface.flags().testFlag(QNetworkInterface::IsUp))
            continue;
        for (const QNetworkAddressEntry &entry : interface.addressEntries()) {
            // A negative prefix length means the netmask is unknown, so there is no subnet to test
            // against.
            if (entry.prefixLength() >= 0)
                subnets.append(qMakePair(entry.ip(), entry.prefixLength()));
        }
    }
}

bool BroadcastReach::reaches(const QHostAddress &address) const
{
    // An IPv4-mapped address must become IPv4 first, or its protocol would match no IPv4 subnet.
    const QHostAddress target = PeerAddress::normalized(address);
    for (const QPair<QHostAddress, int> &subnet : subnets) {
        if (subnet.first.protocol() == target.protocol() && target.isInSubnet(subnet))
            return true;
    }
    return false;
}
