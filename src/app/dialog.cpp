// Construction and destruction of the window; the connection table.
#include "app/dialog.h"

#include <QDateTime>
#include <QDebug>
#include <QPixmap>
#include <QTcpServer>
#include <QTextDocument>
#include <QTimer>

#include "app/apppaths.h"
#include "discovery/udpmanager.h"
#include "render/blenderrenderengine.h"
#include "transport/client.h"
#include "transport/resultreceiver.h"
#include "transport/task_server.h"
#include "ui_dialog.h"

namespace {
const int autoSelectDisplayIntervalMs = 200;
const int consoleLineLimit = 20000;
// 30 characters that no MD5 hex digest can equal ('-' is no hex digit).
const char serverPlaceholderHash[] = "--no-scene-file-dropped-yet---";
} // namespace

Dialog::Dialog(QWidget *parent)
    : QDialog(parent)
    , jobJournal(AppPaths::dataFile(QStringLiteral("jobs.journal")))
{
    ui = new Ui::Dialog;
    ui->setupUi(this);
    windowTitleBase = windowTitle();
    setStyleSheet(QStringLiteral("color: #b1b1b1; background-color: #323239;"));
    ui->btn_simplemode->hide();

    const QPixmap cpuImage(AppPaths::asset(QStringLiteral("cpu.jpg")));
    const QPixmap gpuImage(AppPaths::asset(QStringLiteral("gpu.jpg")));
    if (cpuImage.isNull() || gpuImage.isNull())
        ui->txtConsole->appendPlainText(QStringLiteral("ressources missing, please check the /assets/ folder"));
    ui->lbl_cpu->setPixmap(cpuImage);
    ui->lbl_gpu->setPixmap(gpuImage);
    ui->RenderOptionFrame->hide();
    ui->txtConsole->hide();
    if (cpuImage.isNull())
        ui->lbl_cpu->setText(QStringLiteral("no image"));
    if (gpuImage.isNull())
        ui->lbl_gpu->setText(QStringLiteral("no image"));

    // A farm running all night writes lines for every frame, and anyone on
    // the network may make a worker write one: each console keeps the latest,
    // the server's log file keeps everything.
    ui->txtConsole->setMaximumBlockCount(consoleLineLimit);
    ui->txtConsoleClient->document()->setMaximumBlockCount(consoleLineLimit);
    ui->pb_sendFile->setValue(0);
    ui->txtConsole->appendPlainText(QStringLiteral("Please drop your .blend file here!"));
    initIdleTimer();

    workerUdpPort = 6668;
    serverUdpPort = 6669;
    workerTcpPort = 6667;
    resultTcpPort = 6682;
    idleMinuteMs = 60000;
    jobHubInterval = 2500;

    generateRandomTALVEServerPriority();
    udpPrioritySocket.bind(QHostAddress::Any, autoSelectUdpPort);

    tcpResultServer = new QTcpServer(this);
    tcpResultServer->listen(QHostAddress::Any, static_cast<quint16>(resultTcpPort));
    resultReceiver = new ResultReceiver(this);
    sceneLoader = new SceneLoader(this);

    connect(ui->btn_render, &QPushButton::clicked, this, &Dialog::render_btn_clicked, Qt::QueuedConnection);
    connect(ui->btn_nuke, &QPushButton::clicked, this, &Dialog::onBtnClickedNuke, Qt::QueuedConnection);
    connect(ui->btn_expertmode, &QPushButton::clicked, this, &Dialog::onBtnExpertMode, Qt::QueuedConnection);
    connect(ui->btn_simplemode, &QPushButton::clicked, this, &Dialog::onBtnSimpleMode, Qt::QueuedConnection);
    connect(ui->sb_start, QOverload<int>::of(&QSpinBox::valueChanged), this, &Dialog::spinboxStart,
            Qt::QueuedConnection);
    connect(ui->sb_end, QOverload<int>::of(&QSpinBox::valueChanged), this, &Dialog::spinboxEnd, Qt::QueuedConnection);
    jobHubTimer = new QTimer(this);
    jobHubTimer->setInterval(static_cast<int>(jobHubInterval));
    connect(jobHubTimer, &QTimer::timeout, this, &Dialog::theJobHub, Qt::QueuedConnection);
    connect(this, &Dialog::udpConnectionCPUImpulse, this, &Dialog::cpuTaskDetails, Qt::QueuedConnection);
    connect(this, &Dialog::udpConnectionGPUImpulse, this, &Dialog::gpuTaskDetails, Qt::QueuedConnection);
    connect(ui->rb_Server, &QRadioButton::toggled, this, &Dialog::setServer);
    connect(ui->rb_Client, &QRadioButton::toggled, this, &Dialog::setClient);
    connect(ui->rb_AutoSelect, &QRadioButton::toggled, this, &Dialog::initBroadcastSlot);
    connect(&udpPrioritySocket, &QUdpSocket::readyRead, this, &Dialog::processPriorityDatagrams,
            Qt::QueuedConnection);
    connect(tcpResultServer, &QTcpServer::newConnection, this, &Dialog::tcpRenderedResultSlot);
    connect(resultReceiver, &ResultReceiver::resultReceived, this,
            [this](Result result, QHostAddress peer) { checkResultFrom(result, peer); });
    connect(resultReceiver, &ResultReceiver::reportLine, ui->txtConsole, &QPlainTextEdit::appendPlainText);
    connect(ui->btn_Debug, &QPushButton::clicked, this, &Dialog::onDebugBtnClicked, Qt::QueuedConnection);
    connect(this, &Dialog::taskSentSIGNAL, this, &Dialog::serverLoggerSLOT, Qt::QueuedConnection);
    connect(this, &Dialog::setJobName, &webServer, &WebServer::onSetJobName, Qt::QueuedConnection);
    connect(this, &Dialog::setCurrentRenderThumbnail, &webServer, &WebServer::onSetCurrentRenderThumbnail,
            Qt::QueuedConnection);
    connect(this, &Dialog::setCurrentRenderTime, &webServer, &WebServer::onSetCurrentRenderTime,
            Qt::QueuedConnection);
    connect(this, &Dialog::setRemainingRenderTime, &webServer, &WebServer::onSetRemainingRenderTime,
            Qt::QueuedConnection);
    connect(this, &Dialog::setFramesRendered, &webServer, &WebServer::onSetFramesRendered, Qt::QueuedConnection);
    connect(this, &Dialog::setFramesTotal, &webServer, &WebServer::onSetFramesTotal, Qt::QueuedConnection);
    connect(this, &Dialog::setRenderNodes, &webServer, &WebServer::onSetRenderNodes, Qt::QueuedConnection);
    connect(this, &Dialog::setFarmStatus, &webServer, &WebServer::onSetFarmStatus, Qt::QueuedConnection);
    QStringList documentRoots{AppPaths::dataFile(QStringLiteral("htdocs")), AppPaths::htdocsDirectory()};
    documentRoots.removeDuplicates();
    webServer.setDocumentRoots(documentRoots);
    connect(ui->rbCpuRender, &QRadioButton::toggled, this, &Dialog::onRbCpuToggled);
    connect(ui->rbGpuRender, &QRadioButton::toggled, this, &Dialog::onRbGpuToggled);
    connect(ui->rbInstalled, &QRadioButton::toggled, this, &Dialog::onRbInstalledClicked);
    connect(ui->rbPortable, &QRadioButton::toggled, this, &Dialog::onRbPortableClicked);
    connect(ui->btnPath, &QPushButton::clicked, this, &Dialog::onBtnPathToBlenderClicked);
    connect(ui->btnStartStopClient, &QPushButton::toggled, this, &Dialog::onBtnStartStopClientToggled);
    connect(ui->cb_allowScripts, &QCheckBox::toggled, this, &Dialog::onCbAllowScriptsToggled);
    client = new Client(this);
    BlenderRenderEngine *engine = client->getEngine();
    connect(engine, &BlenderRenderEngine::updateClientGUIThumbnail, this, &Dialog::onUpdateClientGUIThumbnail);
    connect(engine, &BlenderRenderEngine::updateClientGUIConsole, this, &Dialog::onUpdateClientGUIConsole);
    connect(engine, &BlenderRenderEngine::updateClientGUIConsoleHtml, this, &Dialog::onUpdateClientGUIConsoleHtml);
    connect(engine, &BlenderRenderEngine::updateClientRenderStatus, this, &Dialog::onUpdateClientRenderStatus);
    connect(client->getUdpManager(), &UdpManager::updateClientGUIConsole, this, &Dialog::onUpdateClientGUIConsole);
    connect(client, &Client::updateClientConsole, this, &Dialog::onUpdateClientGUIConsole);
    connect(client, &Client::updateClientConnectedStyle, this, &Dialog::onUpdateClientConnectedStyle);
    connect(client, &Client::updateClientWorkingStyle, this, &Dialog::onUpdateClientWorkingStyle);
    connect(client, &Client::updateClientTCPProgressBar, this, &Dialog::onUpdateClientTCPProgressBar);
    connect(client, &Client::updateClientTCPProgressBarByAmount, this,
            &Dialog::onUpdateClientTCPProgressBarByAmount);
    connect(client, &Client::resetClientProgressBars, this, &Dialog::onResetClientProgressBars);

    client->stop();
    stopTALVEServer();
    priorityBroadcastActive = false;

    showModeTab(nullptr, QString());

    priorityBroadcastDuration = 7000;
    projectFileHash = QString::fromLatin1(serverPlaceholderHash);
    cpuIpSum = 0;
    gpuIpSum = 0;
    listRefreshCountdown = 5;
    resendCounter = 0;

    initFarmViews();

    autoSelectDisplayTimer = new QTimer(this);
    autoSelectDisplayTimer->setInterval(autoSelectDisplayIntervalMs);
    autoSelectDisplayTimer->start();
    connect(autoSelectDisplayTimer, &QTimer::timeout, this, &Dialog::refreshAutoServerDisplay);

    initBroadcast();
}

Dialog::~Dialog()
{
    // Before anything of the window goes: no upload, decode or scene read may
    // reach it afterwards, and results still decoding are dropped whole.
    resultReceiver->stop();
    delete sceneLoader;
    sceneLoader = nullptr;

    QString dump = QStringLiteral("Server dumped: \n");
    for (const QString &jobID : jobModel.jobIDs()) {
        if (!jobModel.job(jobID)->ended())
            dump += jobID + QStringLiteral("; \n");
    }
    serverMsgLogger(dump);

    // Sends still running report to the window; they must not outlive it.
    for (Task_Server *sender : findChildren<Task_Server *>()) {
        sender->disconnect();
        delete sender;
    }
    delete ui;
    ui = nullptr;
    delete client;
    client = nullptr;
}

void Dialog::sendBroadcast(const QByteArray &datagram, quint16 port)
{
    udpSendSocket.writeDatagram(datagram, QHostAddress::Broadcast, port);
    udpSendSocket.flush();
}
