#ifndef TASKSINK_H
#define TASKSINK_H

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>
#include <vector>

#include "support/wiretask.h"

// Stands in for the workers' task port: listens at each worker's address and
// keeps each connection's bytes once the sender has closed it, decoded. It
// runs on the test's thread beside the server's senders, which never block
// that thread.
class TaskSink
{
public:
    struct Delivery
    {
        QString workerAddress;
        WireTask task;
    };

    TaskSink() = default;
    TaskSink(const TaskSink &) = delete;
    TaskSink &operator=(const TaskSink &) = delete;

    // false when one of the addresses cannot be listened at.
    bool listen(const QStringList &workerAddresses, quint16 port)
    {
        for (const QString &address : workerAddresses) {
            servers.push_back(std::make_unique<QTcpServer>());
            QTcpServer *server = servers.back().get();
            QObject::connect(server, &QTcpServer::newConnection, server, [this, server] { accept(server); });
            if (!server->listen(QHostAddress(address), port))
                return false;
        }
        return true;
    }

    const QList<Delivery> &deliveries() const { return received; }
    int count() const { return received.size(); }
    void clear() { received.clear(); }

private:
    void accept(QTcpServer *server)
    {
        while (QTcpSocket *socket = server->nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket,
                             [this, socket] { pending[socket] += socket->readAll(); });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
                const QByteArray record = pending.take(socket) + (socket->isOpen() ? socket->readAll() : QByteArray());
                received.append({socket->localAddress().toString(), WireTask::decode(record)});
                socket->deleteLater();
            });
        }
    }

    // Declared before the servers, so that sockets closing with a server
    // still have somewhere to report.
    QList<Delivery> received;
    QHash<QTcpSocket *, QByteArray> pending;
    std::vector<std::unique_ptr<QTcpServer>> servers;
};

#endif // TASKSINK_H
