#ifndef AUTOSELECT_H
#define AUTOSELECT_H

#include <QDateTime>
#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QUdpSocket>

#include <functional>

#include "common/farmports.h"
#include "discovery/datagramtag.h"

// Auto Select among the peers of a LAN: each machine broadcasts a random
// priority, then asks whether a server runs, and reports a server's answer.
// A priority phase that heard any priority ends in a server query, one that
// heard none in a pause as long; the end of either is reported, and whoever
// runs Auto Select decides whether another priority phase follows.
class AutoSelect : public QObject
{
    Q_OBJECT

public:
    // Priorities and server answers, the same port on every machine.
    static constexpr quint16 defaultPort = FarmPorts::autoSelectUdp;

    struct Settings
    {
        quint16 port = defaultPort;
        // Where a running server takes the query.
        quint16 serverPort = FarmPorts::serverUdp;
        // Long enough for every peer in Auto Select to be heard once.
        int priorityPhaseMs = 7000;
        // A server answers at once; this covers a busy LAN and a busy window.
        int serverQueryWaitMs = 5000;
        // Milliseconds since the epoch.
        std::function<qint64()> clock = &QDateTime::currentMSecsSinceEpoch;
    };

    enum class Phase { Priority, Query, Idle };
    Q_ENUM(Phase)

    explicit AutoSelect(QObject *parent = nullptr);
    explicit AutoSelect(const Settings &settings, QObject *parent = nullptr);

    // Whether this machine's own server runs: its answers to its own query
    // are then no server found.
    void setServerRunningCheck(std::function<bool()> check);
    // With a key the phases' datagrams are tagged, and only tagged ones count:
    // a machine with the key joins only a server with it.
    void setFarmKey(const FarmKey &key);

    // Does nothing while a priority phase runs or while held.
    void startPriorityPhase();
    // A new priority phase at once, whatever ran before; the timers of an
    // earlier phase still end it.
    void restart();
    // Keeps new priority phases from starting until restart(), as a machine
    // that has chosen its mode does.
    void hold();

    // Set from a priority phase's start until its query goes out, and while held.
    bool searching() const;
    // Until the current phase ends; 0 or less once it has.
    qint64 remainingMs() const;
    quint32 priority() const;
    // Every priority heard, with its latest sender; never cleared.
    const QMap<quint32, QHostAddress> &heardPriorities() const;

public slots:
    // Sends the server query if any priority was heard, else goes idle for
    // as long as a query would wait.
    void endPriorityPhase();
    // One pending datagram of the Auto Select port.
    void readPendingDatagram();

signals:
    void phaseChanged(AutoSelect::Phase phase);
    void queryWaitEnded();
    // A server answered while this machine's own server does not run.
    void serverFound();

private:
    friend class AutoSelectTestAccess;

    void queryServers();
    void broadcast(const QByteArray &datagram, quint16 port);
    qint64 now() const;

    Settings settings;
    std::function<bool()> serverRunning;
    quint32 ownPriority = 0;
    QMap<quint32, QHostAddress> priorities;
    bool priorityPhaseActive = false;
    qint64 deadline = 0;
    QUdpSocket socket;
    // Unbound: the system picks the source port of every datagram sent.
    QUdpSocket sendSocket;
    DatagramTag datagramTag;
};

#endif // AUTOSELECT_H
