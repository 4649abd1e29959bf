#ifndef SERVERENGINE_H
#define SERVERENGINE_H

#include <QList>
#include <QMap>
#include <QObject>
#include <QQueue>
#include <QSet>
#include <QString>

#include <functional>

#include "discovery/rendernode.h"
#include "discovery/workerroster.h"
#include "scheduling/jobjournal.h"
#include "scheduling/jobmodel.h"
#include "scheduling/sceneloader.h"
#include "scheduling/scenestore.h"
#include "scheduling/taskhandler.h"
#include "server/calldigest.h"
#include "server/dispatcher.h"
#include "server/resultintake.h"
#include "server/serverconsole.h"
#include "server/serversettings.h"
#include "server/videomaker.h"
#include "server/waitreasons.h"
#include "server/workerregistry.h"
#include "web/webserver.h"

class QHostAddress;
class QTcpServer;
class QTimer;
class Result;
class ResultReceiver;

// The farm's server, without a window: it takes jobs (a scene, its frames
// and settings), cuts them into one task per frame, finds free workers,
// sends the tasks, takes the results back, stores the frames, ends every
// job, makes its video, keeps the journal a restarted server resumes from,
// and serves the status page. The window and the headless printer follow
// its signals; what a person does becomes a call.
class ServerEngine : public QObject
{
    Q_OBJECT

public:
    explicit ServerEngine(const ServerSettings &settings = ServerSettings(), QObject *parent = nullptr);
    // The server log's "Server dumped" entry names the jobs left unfinished.
    ~ServerEngine() override;

    void start();
    void stop();
    bool isRunning() const;

    // The dropped scene: its digest goes out with the hash calls once read.
    void setScene(const QString &path);
    // Reads the scene now and queues the job once read; returns the job's
    // identifier, known at once. `queued`, if given, hears whether it was.
    QString submit(const JobModel::Settings &settings, std::function<void(bool)> queued = {});
    // Waiting tasks leave the queues, results still out are dropped when
    // they come, stored frames stay; false for no job or an ended one.
    bool cancel(const QString &jobID);
    bool retryFailed(const QString &jobID);
    // Jobs the last run left unfinished, found when the server started.
    QList<JobJournal::Entry> resumableJobs() const;
    void resume();
    void killBlenderOnWorkers();
    void reportJobQueue();

    // The hub's tick: dispatch, liveness, overdue tasks and the calls.
    void tick();
    void handleDatagram(const QByteArray &data, const QHostAddress &from);
    void processPendingDatagrams();
    void takeFreeAnswer(const QString &address, bool gpu);
    void acceptResultConnections();
    void takeResult(Result &result, const QHostAddress &peer);
    // The log's entry for a task that went out, from its sender's report.
    void logSent(const QStringList &report);

    const JobModel &jobs() const;
    // The job a window's progress follows: the oldest one not ended, else
    // the one that ended last; empty before the first job.
    QString currentJob() const;
    const WorkerRoster &workers() const;
    const TaskHandler &queues() const;
    const QQueue<RenderNode::Node> &freeWorkers(bool gpu) const;
    int tasksOut() const;
    // Workers with a task out to them.
    int workersAtWork() const;
    QString sceneDigest() const;
    QString latestThumbnail() const;
    // Frames done on their workers that wait in memory for room on the disk.
    const HeldFrames &heldFrames() const;
    // Why the job cannot run, as the hub's latest tick found; empty while it
    // runs, waits its turn or has ended.
    QString waitReason(const QString &jobID) const;
    QString logPath() const;
    quint32 idleMinutes() const;
    const ServerSettings &settings() const;
    // With a key the server's datagrams and connections prove it, and it
    // takes nothing from a host that does not.
    void setFarmKey(const FarmKey &key);
    // The ports the running server listens on, also when they were chosen
    // free (0 in the settings).
    quint16 answerPortInUse() const;
    quint16 resultPortInUse() const;
    // Result uploads open on that port.
    int resultConnections() const;
    // Why the latest start serves no status page (port 8080 taken by another
    // program); empty when it serves one or the page is off.
    QString statusPageFailure() const;

signals:
    void consoleLine(const QString &line);
    void sendProgress(int percent);
    void taskSent(QStringList report);
    void udpConnectionCPUImpulse(QString cpuDetails);
    void udpConnectionGPUImpulse(QString gpuDetails);
    void setJobName(QString name);
    void setCurrentRenderThumbnail(QString path);
    void setCurrentRenderTime(qint64 time);
    void setRemainingRenderTime(qint64 time);
    void setFramesRendered(QString renderedFrames);
    void setFramesTotal(QString totalFrames);
    void setRenderNodes(qint32 numRenderNodes);
    void setFarmStatus(QByteArray json);
    // The current job changed, or another job became current. `state` is
    // named as on the status page; etaMs is negative while unknown.
    void jobProgress(const QString &jobID, const QString &state, int stored, int failed, int total, qint64 etaMs);
    // Every frame of the job is stored or failed; `line` says which failed
    // and why.
    void jobEnded(const QString &jobID, bool allStored, const QString &line);
    void workersAtWorkChanged(int workers);
    // Once a tick, after the hub has handed out tasks.
    void freeWorkersReported();
    void idleMinutesChanged(quint32 minutes);
    void resumableJobsChanged();
    // A job or a worker changed; views follow at their own pace.
    void farmChanged();

private:
    void openJournal();
    void startStatusPage();
    // A request from the command line, through the status port.
    void takeControlRequest(quint64 ticket, const ControlRequest &request);
    void offerSceneToCalls(const QString &digest);
    void queueJob(const QString &jobID, const JobModel::Settings &settings, const SceneStore::Outcome &scene);
    void resumeJob(const JobJournal::Entry &entry, const SceneStore::Outcome &scene);
    void completeJobIfEnded(const QString &jobID);
    void stopSupersededRun(const QString &taskID, const QString &worker, bool held);
    void orderStop(const QString &worker, const QString &taskID);
    // Busy for a while, although this run never sent it a task.
    bool rendersStrangeRun(const QString &address, qint64 nowMs) const;
    void stopStrangeRuns();
    void repeatStopOrders();
    void publishFarmStatus();
    void reportProgress();
    void reportWorkersAtWork();
    void countIdleTime();
    void reportWaitReasons();
    void catchUpJournal();

    ServerSettings config;
    ServerConsole console;
    TaskHandler taskHandler;
    JobModel jobModel;
    WorkerRoster roster;
    JobJournal journal;
    // Beside the journal: a resumed job renders the scene its journal names.
    SceneStore sceneStore;
    CallDigest calls;
    WorkerRegistry registry;
    Dispatcher dispatcher;
    ResultIntake intake;
    VideoMaker video;
    WaitReasons waitReasons;
    WebServer webServer;
    // Dropped and submitted scenes are read off the server's thread.
    SceneLoader *sceneLoader = nullptr;
    // Jobs whose scene is being copied to the store.
    QSet<QString> copying;
    QTcpServer *resultServer = nullptr;
    // Every result upload with its own bytes, so uploads that overlap in time
    // never mix.
    ResultReceiver *resultReceiver = nullptr;
    QTimer *hubTimer = nullptr;
    QTimer *statusTimer = nullptr;
    QList<JobJournal::Entry> resumable;
    // The stop orders standing, by worker: for a superseded task, or with
    // no task for a run this server did not send. Each is repeated a few
    // times at most while it stands.
    struct StopOrder
    {
        QString taskID;
        qint64 sentMs = 0;
        int repeatsLeft = 0;
    };
    static constexpr int stopOrderRepeats = 10;
    QMap<QString, StopOrder> stopOrders;
    bool running = false;
    bool journalBehindSaid = false;
    QString statusPageProblem;
    int reportedWorkersAtWork = 0;
    qint64 idleTimeMs = 0;
    quint32 idleMinuteCount = 0;
};

#endif // SERVERENGINE_H
