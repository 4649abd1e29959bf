#ifndef CLIENTTESTACCESS_H
#define CLIENTTESTACCESS_H

#include <QMetaObject>
#include <QString>
#include <QThread>

#include "render/blenderrenderengine.h"
#include "transport/taskconnection.h"
#include "worker/client.h"

class QTcpServer;
class QTcpSocket;
class UdpManager;

// What the worker keeps to itself: its engine, its discovery endpoint, its
// task port and the task being received.
class ClientTestAccess
{
public:
    static BlenderRenderEngine *engine(Client &c) { return c.engine; }
    static UdpManager &udpManager(Client &c) { return *c.udpManager; }
    static QThread *engineThread(Client &c) { return c.engineThread; }
    static QTcpServer *taskServer(Client &c) { return c.tcpServer; }
    static QTcpSocket *taskSocket(Client &c)
    {
        return c.taskConnection ? const_cast<QTcpSocket *>(c.taskConnection->socket()) : nullptr;
    }

    // The engine's settings, read on its own thread after everything handed
    // to it before; the thread runs while the worker does.
    static QString blenderPath(Client &c)
    {
        BlenderRenderEngine *target = c.engine;
        QString path;
        QMetaObject::invokeMethod(target, [&]() { path = target->getBlenderPath(); }, Qt::BlockingQueuedConnection);
        return path;
    }
    static bool scriptsAllowed(Client &c)
    {
        BlenderRenderEngine *target = c.engine;
        bool allowed = false;
        QMetaObject::invokeMethod(target, [&]() { allowed = target->scriptsAllowed(); }, Qt::BlockingQueuedConnection);
        return allowed;
    }
    static bool warmAllowed(Client &c)
    {
        BlenderRenderEngine *target = c.engine;
        bool allowed = false;
        QMetaObject::invokeMethod(target, [&]() { allowed = target->warmAllowed(); }, Qt::BlockingQueuedConnection);
        return allowed;
    }
};

#endif // CLIENTTESTACCESS_H
