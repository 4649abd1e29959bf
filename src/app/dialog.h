#ifndef DIALOG_H
#define DIALOG_H

#include <QDialog>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QQueue>
#include <QStringList>
#include <QUdpSocket>

#include "discovery/rendernode.h"
#include "scheduling/taskhandler.h"
#include "web/webserver.h"

class QDragEnterEvent;
class QDragLeaveEvent;
class QDragMoveEvent;
class QDropEvent;
class QListWidgetItem;
class QPixmap;
class QTcpServer;
class QTcpSocket;
class QTimer;
class Client;
class Result;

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

public slots:
    // mode switch
    void setServer();
    void setClient();
    // worker registry
    void processPendingDatagrams();
    void cpuTaskDetails(QString cpuDetails);
    void gpuTaskDetails(QString gpuDetails);
    // dispatch
    void getConnectionFeedback(QString feedbackCn);
    // Auto Select
    void stopPriorityBroadcastSlot();
    void processPriorityDatagrams();
    void initBroadcastSlot();
    // result receiver
    void tcpRenderedResultSlot();
    void onTCPUpdateServerProgress();
    void onTCPConnectionClosed();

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

    // Auto Select
    void generateRandomTALVEServerPriority();
    void initBroadcast();
    void callAvailableServers();

    // worker registry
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
    void taskRenderTimeManager(int renderTime);
    void resendTask(QString taskID);
    void checkOverdueTasks();
    bool isOverdue(const QString &taskID, qint64 nowMs) const;

    // results and storage
    void checkResultID(Result &result);
    // false when the result is refused (it then stays in sentTasks)
    bool saveResultOnHarddisk(Result &result);
    void checkResultComplete(Result &result);
    void packToVideo(Result &result);
    // The smallest frame of each active job written to render2d: the video
    // starts there.
    QMap<QString, int> firstStoredFrames;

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
    QMap<QString, QString> sentTasks;
    QMap<QString, int> activeJobs;
    // A worker's cached mark refers to the last dropped scene only, so each
    // job remembers the hash of the scene it was submitted with.
    QMap<QString, QString> jobSceneHashes;
    QQueue<RenderNode::Node> cpuList;
    QQueue<RenderNode::Node> gpuList;
    QList<int> renderTimes;
    int renderTimesWindow = 10;
    int resendCounter = 0;
    int numRenderNodes = 0;
    int maxRenderTime = 0;
    QString projectFilePath;
    QString projectFileHash;
    QTimer *autoSelectDisplayTimer = nullptr;
    QTimer *jobHubTimer = nullptr;
    quint32 serverPriority = 0;
    QTcpServer *tcpResultServer = nullptr;
    // The latest result connection; each one keeps its own bytes, so uploads
    // that overlap in time never mix.
    QPointer<QTcpSocket> tcpRenderedResultSocket;
    QHash<QTcpSocket *, QByteArray> readBytes;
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
