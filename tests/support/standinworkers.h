#ifndef STANDINWORKERS_H
#define STANDINWORKERS_H

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include "server/serverengine.h"

// Workers that a test plays for a server engine, at loopback addresses (any
// of 127.0.0.0/8) or the namespace's veth address. Their answers reach the
// engine as the datagrams a worker sends; the tasks the engine sends them end
// on one task port, where each is read whole and let go.
class StandInWorkers
{
public:
    // Far longer than a queued answer or a test scene's send over loopback.
    static constexpr int waitMs = 20000;

    // Port 0: a free one, which the engine's settings then name.
    explicit StandInWorkers(quint16 taskPort = 0)
    {
        listening = taskServer.listen(QHostAddress::Any, taskPort);
        QObject::connect(&taskServer, &QTcpServer::newConnection, &taskServer, [this] {
            while (QTcpSocket *task = taskServer.nextPendingConnection()) {
                QObject::connect(task, &QTcpSocket::readyRead, task, [task] { task->readAll(); });
                QObject::connect(task, &QTcpSocket::disconnected, task, &QObject::deleteLater);
            }
        });
    }

    bool isListening() const { return listening; }
    quint16 taskPort() const { return taskServer.serverPort(); }

    // The worker's answer to the calls ("BLENDER1" free for CPU tasks,
    // "BLENDER2" for GPU tasks, "BLENDER0" busy); true once the engine has
    // taken it, which for a free answer happens on a later event.
    static bool answer(ServerEngine &engine, const QString &worker, const QByteArray &datagram)
    {
        const int answersBefore = answersOf(engine, worker);
        engine.handleDatagram(datagram, QHostAddress(worker));
        return QTest::qWaitFor([&] { return answersOf(engine, worker) > answersBefore; }, waitMs);
    }

    static bool announceFree(ServerEngine &engine, const QString &worker, bool gpu = false)
    {
        return answer(engine, worker, gpu ? QByteArrayLiteral("BLENDER2") : QByteArrayLiteral("BLENDER1"));
    }

    // The worker answers free for CPU tasks and the engine sends it the next
    // waiting one: at once when it runs, at the hub's tick (given here) when
    // it does not. Returns the task's identifier once the whole task has gone
    // out; empty when none went to the worker.
    QString sendNextTo(ServerEngine &engine, const QString &worker) const
    {
        const QSet<QString> before = tasksSentTo(engine, worker);
        if (!announceFree(engine, worker))
            return QString();
        if (!engine.isRunning())
            engine.tick();
        QString taskID;
        const bool sent = QTest::qWaitFor(
            [&] {
                const QSet<QString> added = tasksSentTo(engine, worker) - before;
                const WorkerRoster::Worker *known = engine.workers().worker(worker);
                if (added.size() != 1 || !known || known->sendsInFlight > 0)
                    return false;
                taskID = *added.cbegin();
                return true;
            },
            waitMs);
        return sent ? taskID : QString();
    }

    // Every task the engine has sent to the worker, of every job.
    static QSet<QString> tasksSentTo(const ServerEngine &engine, const QString &worker)
    {
        QSet<QString> tasks;
        for (const QString &jobID : engine.jobs().jobIDs()) {
            for (const JobModel::Frame &frame : engine.jobs().job(jobID)->frames) {
                for (const JobModel::Attempt &attempt : frame.attempts) {
                    if (attempt.worker == worker)
                        tasks.insert(attempt.taskID);
                }
            }
        }
        return tasks;
    }

private:
    static int answersOf(const ServerEngine &engine, const QString &worker)
    {
        const WorkerRoster::Worker *known = engine.workers().worker(worker);
        return known ? known->answers : 0;
    }

    QTcpServer taskServer;
    bool listening = false;
};

#endif // STANDINWORKERS_H
