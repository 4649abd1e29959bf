#include "discovery/broadcastreach.h"

#include <QNetworkInterface>

#include "common/peeraddress.h"

bool BroadcastReach::reaches(const QHostAddress &address)
{
    const QHostAddress target = PeerAddress::normalized(address);
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        if (!interface.flags().testFlag(QNetworkInterface::IsUp))
            continue;
        for (const QNetworkAddressEntry &entry : interface.addressEntries()) {
            if (entry.ip().protocol() == target.protocol() && entry.prefixLength() >= 0
                && target.isInSubnet(entry.ip(), entry.prefixLength()))
                return true;
        }
    }
    return false;
}
