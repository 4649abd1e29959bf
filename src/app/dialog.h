#ifndef DIALOG_H
#define DIALOG_H

#include <QDialog>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QQueue>
#include <QSharedPointer>
#include <QStringList>
#include <QUdpSocket>

#include "discovery/rendernode.h"
#include "discovery/workerroster.h"
#include "scheduling/jobjournal.h"
#include "scheduling/jobmodel.h"
#include "scheduling/sceneloader.h"
#include "scheduling/taskhandler.h"
#include "web/webserver.h"

class QDragEnterEvent;
class QDragLeaveEvent;
class QDragMoveEvent;
class QDropEvent;
class QListWidgetItem;
class QPixmap;
class QTcpServer;
class QTimer;
class Client;
class Result;
class ResultReceiver;

namespace Ui {
class Dialog;
}

// The one window of the program. It owns the whole server side and the worker
// side (`client`); its implementation is split by concern into the
// dialog_*.cpp files beside this header.
class Dialog : public QDialog
{
    Q_OBJECT

public:
    explicit Dialog(QWidget *parent = nullptr);
    ~Dialog() override;

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

signals:
    void udpConnectionCPUImpulse(QString cpuDetails);
    void udpConnectionGPUImpulse(QString gpuDetails);
    void taskSentSIGNAL(QStringList loggerStrList);
    void setJobName(QString name);
    void setCurrentRenderThumbnail(QString path);
    void setCurrentRenderTime(qint64 time);
    void setRemainingRenderTime(qint64 time);
    void setFramesRendered(QString renderedFrames);
    void setFramesTotal(QString totalFrames);
    void setRenderNodes(qint32 numRenderNodes);
    void setFarmStatus(QByteArray json);

public slots:
    // mode switch
    void setServer();
    void setClient();
    // worker registry
    void processPendingDatagrams();
    void cpuTaskDetails(QString cpuDetails);
    void gpuTaskDetails(QString gpuDetails);
    // Auto Select
    void stopPriorityBroadcastSlot();
    void processPriorityDatagrams();
    void initBroadcastSlot();
    // result receiver
    void tcpRenderedResultSlot();

private slots:
    void serverLoggerSLOT(QStringList loggerStrList);
    void onBtnClickedNuke();
    void render_btn_clicked();
    void spinboxStart(int startFrameChange);
    void spinboxEnd(int endFrameChange);
    void refreshAutoServerDisplay();
    void onBtnExpertMode();
    void onBtnSimpleMode();
    void onDebugBtnClicked();
    void theJobHub();

    // jobs and workers views
    void scheduleFarmViewRefresh();
    void refreshFarmViews();
    void onJobSelectionChanged();
    void onBtnCancelJobClicked();
    void onBtnRetryFailedClicked();
    void onBtnResumeJobsClicked();

    // worker tab
    void onRbCpuToggled(bool value);
    void onRbGpuToggled(bool value);
    void onRbInstalledClicked(bool value);
    void onRbPortableClicked(bool value);
    void onBtnPathToBlenderClicked();
    void onBtnStartStopClientToggled(bool checked);
    void onUpdateClientConnectedStyle(QString &style);
    void onUpdateClientWorkingStyle(QString &style);
    void onUpdateClientTCPProgressBar(quint8 &value);
    void onUpdateClientTCPProgressBarByAmount(quint8 &amount);
    void onResetClientProgressBars();
    void onUpdateClientGUIConsole(const QString &message);
    void onUpdateClientGUIConsoleHtml(const QString &html);
    void onCbAllowScriptsToggled(bool checked);
    void onUpdateClientRenderStatus(quint8 percent);
    void onUpdateClientGUIThumbnail(QPixmap image);

private:
    friend class DialogTestAccess;

    // mode switch
    void startTALVEServer();
    void stopTALVEServer();
    void showModeTab(QWidget *modeTab, const QString &title);

    // jobs and workers views
    void initFarmViews();
    QString selectedJobID() const;
    QTimer *viewRefreshTimer = nullptr;
    QString latestThumbnail;

    // the queue that survives a restart
    void openJobJournal();
    void queueFrames(const JobModel::Job &job, const QList<int> &frames);
    void queueJob(const QString &jobID, const JobModel::Settings &settings, const SceneLoader::Scene &scene);
    void resumeJob(const JobJournal::Entry &entry, const SceneLoader::Scene &scene);
    JobJournal jobJournal;
    QList<JobJournal::Entry> resumableJobs;

    // Auto Select
    void generateRandomTALVEServerPriority();
    void initBroadcast();
    void callAvailableServers();

    // worker registry
    // One datagram to the server's port, whoever sent it.
    void handleServerDatagram(const QByteArray &data, const QHostAddress &from);
    void takeFreeAnswer(const QString &address, bool gpu);
    // A worker sets its cache mark from the hash call it last answered;
    // calls carry projectFileHash. Whether its mark agrees it holds `digest`.
    bool workerMarkAgrees(const QString &digest, qint64 nowMs) const;
    QString hashCallDigest;
    qint64 hashCallDigestSinceMs = 0;
    void updateIPLists(QQueue<RenderNode::Node> &list, QString ip, bool cached);
    quint64 calculateSumOfIPAdresses(QQueue<RenderNode::Node> list);
    QListWidgetItem *createRenderNodeEntry(RenderNode::Node node);
    void callAvailableWorkers();
    void callIntelligentWorkers();
    void callAvailableWorkersPediodicly();
    void refreshRenderNodeDisplay();
    void resetRenderNodeListsIfDue();

    // jobs and dispatch
    short getJobPrio();
    int activeJobCount() const;
    int tasksOut() const;
    void dispatchTasks(QQueue<RenderNode::Node> &workers, bool cpuKind, int maxTasks);
    int chooseWorker(const QQueue<RenderNode::Node> &workers, const TaskHandler::taskStc &task,
                     bool &everyWorkerBarred) const;
    void sendTask(const TaskHandler::taskStc &task, const QString &worker);
    // What the hub knows of one send while it runs.
    struct SendState
    {
        QString taskID;
        bool reported = false;
        bool transferStarted = false;
    };
    void onTaskSendReport(const QString &jobID, int frame, const QString &worker, bool wholeScene,
                          const QString &report, SendState &state);
    void taskRenderTimeManager(int renderTime);
    void resendTask(QString taskID);
    void requeueFrame(const QString &jobID, int frame);
    void checkOverdueTasks();
    void checkWorkerLiveness();
    void failJobsWithoutWorkers();
    void endAttempt(const QString &taskID, const QString &reason, bool countsAgainstFrame);
    void noteWorkerFailure(const QString &taskID);
    int liveWorkersFor(const QString &taskID) const;
    void applyVerdict(const QString &taskID, JobModel::Verdict verdict);

    // results and storage
    void checkResultFrom(Result &result, const QHostAddress &peer);
    void takeResultFrom(Result &result, const QString &worker);
    void saveResultOnHarddisk(Result &result);
    struct StoredFrame;
    void applyStoredFrame(const StoredFrame &outcome);
    void completeJobIfEnded(const QString &jobID);
    void packToVideo(const QString &jobID);
    // Frame writes finish on the pool in any order; their outcomes are
    // applied in the order the results arrived.
    quint64 nextWriteSequence = 0;
    quint64 nextAppliedSequence = 0;
    QMap<quint64, QSharedPointer<StoredFrame>> finishedWrites;

    // console
    void serverMsgLogger(QString message);
    void initIdleTimer();
    void updateIdleTime();

    void sendBroadcast(const QByteArray &datagram, quint16 port);

    TaskHandler taskHandler;
    WebServer webServer;
    int priorityBroadcastDuration = 7000;
    qint64 autoSelectDeadline = 0;
    QString windowTitleBase;
    QMap<quint32, QHostAddress> serverPriorities;
    JobModel jobModel;
    WorkerRoster workerRoster;
    QQueue<RenderNode::Node> cpuList;
    QQueue<RenderNode::Node> gpuList;
    QList<int> renderTimes;
    int renderTimesWindow = 10;
    int resendCounter = 0;
    int maxRenderTime = 0;
    QString projectFilePath;
    QString projectFileHash;
    // Dropped and submitted scenes are read off the window's thread.
    SceneLoader *sceneLoader = nullptr;
    QTimer *autoSelectDisplayTimer = nullptr;
    QTimer *jobHubTimer = nullptr;
    quint32 serverPriority = 0;
    QTcpServer *tcpResultServer = nullptr;
    // Every result upload with its own bytes, so uploads that overlap in time
    // never mix.
    ResultReceiver *resultReceiver = nullptr;
    Ui::Dialog *ui = nullptr;
    QUdpSocket udpSendSocket;
    QUdpSocket udpServerSocket;
    QUdpSocket udpPrioritySocket;
    // Auto Select datagrams, on every machine in every mode.
    static constexpr quint16 autoSelectUdpPort = 6670;
    quint32 workerUdpPort = 6668;
    quint32 serverUdpPort = 6669;
    quint32 workerTcpPort = 6667;
    quint32 resultTcpPort = 6682;
    quint32 idleMinuteMs = 60000;
    bool serverRunning = false;
    bool priorityBroadcastActive = false;
    bool fileHashMatch = false;
    quint64 cpuIpSum = 0;
    quint64 gpuIpSum = 0;
    qint16 listRefreshCountdown = 5;
    Client *client = nullptr;
    qint64 jobHubInterval = 2500;
    qint64 idleTimeMs = 0;
    quint32 idleMinutes = 0;
};

#endif // DIALOG_H
