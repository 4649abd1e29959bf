#ifndef BROADCASTREACH_H
#define BROADCASTREACH_H

#include <QHostAddress>
#include <QList>
#include <QPair>

// Whether the server's broadcast calls reach an address: they stay on the
// subnets of this machine's own interfaces, routers do not pass them on.
// Made from the interfaces as they are now; one serves a whole round of
// calls.
class BroadcastReach
{
public:
    BroadcastReach();

    bool reaches(const QHostAddress &address) const;

private:
    QList<QPair<QHostAddress, int>> subnets;
};

#endif // BROADCASTREACH_H
