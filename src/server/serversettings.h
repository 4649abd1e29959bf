#ifndef SERVERSETTINGS_H
#define SERVERSETTINGS_H

#include <QHostAddress>
#include <QString>
#include <QtGlobal>

#include "common/farmkey.h"
#include "common/farmports.h"
#include "discovery/workerroster.h"

// What the server engine does not decide alone: its ports, its clocks and
// where it keeps its files. The defaults are the farm's; tests shorten the
// limits and move the ports.
struct ServerSettings
{
    // Calls go to the workers' port; their answers, and Auto Select's server
    // query, come to the server's.
    quint16 workerUdpPort = FarmPorts::workerUdp;
    quint16 serverUdpPort = FarmPorts::serverUdp;
    quint16 workerTaskPort = FarmPorts::workerTask;
    quint16 resultPort = FarmPorts::serverResult;
    // The answer "s#" to Auto Select's query goes to this port of the asker.
    quint16 autoSelectPort = FarmPorts::autoSelectUdp;
    // Port 0 for any of the server's own ports takes a free one (see
    // ServerEngine's ports in use); a test on loopback calls 127.0.0.1.
    QHostAddress callAddress = QHostAddress(QHostAddress::Broadcast);
    bool statusPage = true;
    // None: the farm's datagrams and records as they have always been.
    FarmKey farmKey;

    int hubIntervalMs = 2500;
    // The idle counter counts minutes without any listed worker.
    qint64 idleMinuteMs = 60000;
    // A task of a job without any render time yet is overdue after this
    // long: long enough for a heavy first frame, short enough that a hung
    // worker costs minutes, not the night.
    qint64 unknownRenderTimeLimitMs = 20 * 60 * 1000;
    // A worker that neither answers calls nor receives a task for this long
    // is gone; its tasks go to others. Nearly five ticks, each called twice:
    // a worker that lives answers through a lossy link, and one that was
    // switched off costs its frame no more than this.
    qint64 workerSilenceLimitMs = 12000;
    // A listed worker whose latest free answer is older than this at a hash
    // answer's liveness pass is offline: the hub hands it no task.
    qint64 onlineAgeLimitMs = 6000;
    // Answers this close to a send, or to the calls' change of scene, say
    // nothing of either.
    qint64 answerSettleMs = WorkerRoster::defaultAnswerSettleMs;
    // A worker that answers free while it still has a task out has dropped
    // that task (a worker started again after a crash, say): a worker stays
    // busy until its result is out, and a result arriving holds the task
    // however long it takes; this long covers a worker whose upload is still
    // connecting and the server's taking of a connection just made.
    qint64 freeAnswerGraceMs = 3000;
    // A stop order is one datagram, which may be lost: it goes again when the
    // worker is still on the superseded task this long after it, the time a
    // stopped run takes to answer. Sooner, a repeat could meet its next task.
    qint64 stopOrderRepeatMs = 3000;
    // A worker serves only the server it answers; one that has answered busy
    // this long while this server never sent it a task renders a task of an
    // earlier run of this server (before a restart), whose result it would
    // drop: it is told to stop, and is free for this run's frames.
    qint64 strangeRunLimitMs = 10000;
    // A frame the disk cannot take is held in memory, within this bound, and
    // written again this often: the farm's work is not thrown away while the
    // disk is full.
    qint64 heldFrameBytes = FarmLimits::heldFrameBytes;
    int heldFrameRetryMs = 2000;

    // Empty: the journal and the server log in the data folder.
    QString journalPath;
    QString logPath;
};

#endif // SERVERSETTINGS_H
