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

#include "common/farmkey.h"
#include "common/farmports.h"
#include "common/serveraddress.h"
#include "discovery/modeswitch.h"
#include "discovery/rendernode.h"
#include "server/serverengine.h"

class QDragEnterEvent;
class QDragLeaveEvent;
class QDragMoveEvent;
class QDropEvent;
class QListWidgetItem;
class QPixmap;
class QTimer;
class Client;
class DesktopNotifier;
class WorkerConsole;

namespace Ui {
class Dialog;
}

// The one window of the program. It shows the server engine and the worker
// side (`client`) and routes what the user does to them; its implementation
// is split by concern into the dialog_*.cpp files beside this header.
class Dialog : public QDialog
{
    Q_OBJECT

public:
    explicit Dialog(QWidget *parent = nullptr);
    ~Dialog() override;

    ServerEngine &server();
    Client &worker();
    ModeSwitch &modes();

    // Takes the scene file as a drop on the window does, in Server mode.
    void openScene(const QString &path);
    // The worker's server, as if typed into the Client tab's "Server address".
    void nameServer(const ServerAddress &server);
    // The machine's farm key for the server and the worker alike, read from
    // `path` (a file others may read is refused, with the reason on both
    // consoles); an empty path: no key.
    bool useFarmKeyFile(const QString &path);
    void useFarmKey(const QString &path, const FarmKey &key);
    // A line of the program's own on the Client tab's console.
    void sayOnWorkerConsole(const QString &line);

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
    void onBtnOpenSceneClicked();

    // server progress
    void showJobProgress(const QString &jobID, const QString &state, int stored, int failed, int total, qint64 etaMs);
    void showWorkersAtWork(int workers);
    void showJobEnd(bool allStored, const QString &line);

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
    void onServerAddressEdited();
    void onBtnFarmKeyClicked();
    void onCbWarmBlenderToggled(bool checked);
    void onUpdateClientRenderStatus(quint8 percent);
    void onUpdateClientGUIThumbnail(QPixmap image);

private:
    // mode switch
    void showMode(ModeSwitch::Mode mode);
    void startTALVEServer();
    void stopTALVEServer();
    void showModeTab(QWidget *modeTab, const QString &title);

    // server tab
    short getJobPrio();
    void showFreeWorkers();
    void showResumableJobs();
    void showStatusPage();
    QListWidgetItem *createRenderNodeEntry(RenderNode::Node node);

    // jobs and workers views
    void initFarmViews();
    QString selectedJobID() const;
    QTimer *viewRefreshTimer = nullptr;

    ServerEngine *serverEngine = nullptr;
    QString windowTitleBase;
    QString projectFilePath;
    // Where the scene chooser opens: the folder of the scene opened last.
    QString sceneFolder;
    QTimer *autoSelectDisplayTimer = nullptr;
    Ui::Dialog *ui = nullptr;
    // Auto Select, on every machine in every mode.
    ModeSwitch *modeSwitch = nullptr;
    static constexpr quint16 autoSelectUdpPort = FarmPorts::autoSelectUdp;
    static constexpr quint16 serverUdpPort = FarmPorts::serverUdp;
    // Lines each console keeps.
    static constexpr int consoleLineLimit = 20000;
    Client *client = nullptr;
    WorkerConsole *workerConsole = nullptr;
    // As last applied from the Client tab's "Server address".
    ServerAddress namedServer;
    DesktopNotifier *notifier = nullptr;
};

#endif // DIALOG_H
