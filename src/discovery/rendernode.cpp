/*
 * Prints a node's address, cache mark and icon to a debug stream, whose formatting
 * QDebugStateSaver then restores.
 */
#include "discovery/rendernode.h"

#include <QDebug>

QDebug operator<<(QDebug debug, const RenderNode::Node &node)
{
    QDebugStateSaver saver(debug);
    debug.nospace().noquote() << '"' << node.ip << '"' << "(cached=" << (node.cached ? "true" : "false")
                              << ", icon=" << node.icon << ")";
    return debug;
}
