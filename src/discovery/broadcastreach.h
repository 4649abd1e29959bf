#ifndef BROADCASTREACH_H
#define BROADCASTREACH_H

#include <QHostAddress>

// Whether the server's broadcast calls reach an address: they stay on the
// subnets of this machine's own interfaces, routers do not pass them on.
class BroadcastReach
{
public:
    static bool reaches(const QHostAddress &address);
};

#endif // BROADCASTREACH_H
