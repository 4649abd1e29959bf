#ifndef RENDERNODE_H
#define RENDERNODE_H

#include <QString>
#include <QtGlobal>

class QDebug;

namespace RenderNode {

// One free worker as the server's roster lists it.
struct Node
{
    QString ip;
    bool cached = false;
    bool online = false;
    int icon = 0;
    qint64 timeStart = 0;
    qint64 timeLast = 0;
};

} // namespace RenderNode

QDebug operator<<(QDebug debug, const RenderNode::Node &node);

#endif // RENDERNODE_H
