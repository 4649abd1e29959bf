// Construction and destruction of the window; the connection table.
#include "app/dialog.h"

#include <QDateTime>
#include <QLayout>
#include <QPixmap>
#include <QTextDocument>
#include <QTimer>

#include "app/commandline.h"
#include "app/desktopnotifier.h"
#include "app/workerconsole.h"
#include "common/apppaths.h"
#include "worker/client.h"
#include "ui_dialog.h"

namespace {
// In milliseconds, so the timer that runs refreshAutoServerDisplay fires about five times a
// second.
const int autoSelectDisplayIntervalMs = 200;
} // namespace

// The order of steps matters: the form comes first because everything after it reaches into ui,
// then the server engine and the worker, then the mode switch whose callbacks use both, and
// begin() last.
Dialog::Dialog(QWidget *parent)
    : QDialog(parent)
{
    ui = new Ui::Dialog;
    ui->setupUi(this);
    windowTitleBase = CommandLine::programTitle();
    setWindowTitle(windowTitleBase);
    setStyleSheet(QStringLiteral("color: #b1b1b1; background-color: #323239;"));
    ui->btn_simplemode->hide();

    // A missing or unreadable picture gives a null pixmap, not an error, so the window still
    // opens: the console gets a line and the label concerned gets a text further down.
    const QPixmap cpuImage(AppPaths::asset(QStringLiteral("cpu.jpg")));
    const QPixmap gpuImage(AppPaths::asset(QStringLiteral("gpu.jpg")));
    if (cpuImage.isNull() || gpuImage.isNull())
        ui->txtConsole->appendPlainText(QStringLiteral("ressources missing, please check the /assets/ folder"));
    ui->lbl_cpu->setPixmap(cpuImage);
    ui->lbl_gpu->setPixmap(gpuImage);
    ui->RenderOptionFrame->hide();
    // Hidden, the console still takes lines, so what is appended during start is there once it is
    // shown.
    ui->txtConsole->hide();
    // Every layout of the form has margins of 11 px, the nested ones too:
    // stacked, they made Expert Mode taller than a 1366 by 768 screen. The tab
    // and the frames keep theirs.
    for (QLayout *layout : ui->ServerTab->findChildren<QLayout *>()) {
        // A nested layout has a layout as its parent, while the outermost layout of a widget has
        // that widget. The cast gives null for the latter, which therefore keeps its margins.
        if (qobject_cast<QLayout *>(layout->parent()))
            layout->setContentsMargins(0, 0, 0, 0);
    }
    // This has to follow setPixmap: a label holds either a picture or a text, and whichever is set
    // last replaces the other.
    if (cpuImage.isNull())
        ui->lbl_cpu->setText(QStringLiteral("no image"));
    if (gpuImage.isNull())
        ui->lbl_gpu->setText(QStringLiteral("no image"));

    // A farm running all night writes lines for every frame, and anyone on
    // the network may make a worker write one: each console keeps the latest,
    // the server's log file keeps everything. The worker's console drops its
    // oldest lines itself (WorkerConsole) and keeps no undo history.
    ui->txtConsole->setMaximumBlockCount(consoleLineLimit);
    // With undo on, the document would hold on to the lines WorkerConsole removes, and the limit
    // would not bound memory. The server's console needs no such call, as a maximum block count
    // turns its undo history off.
    ui->txtConsoleClient->document()->setUndoRedoEnabled(false);
    workerConsole = new WorkerConsole(ui->txtConsoleClient, consoleLineLimit, this);
    ui->pb_sendFile->setValue(0);
    ui->txtConsole->appendPlainText(QStringLiteral("Please drop your .blend file here!"));
    ui->lbl_idlemin->setText(QStringLiteral("0"));

    notifier = new DesktopNotifier(this);
    // The connections follow directly, before anything can start the engine; a signal emitted
    // inside its constructor would reach nobody.
    serverEngine = new ServerEngine(ServerSettings(), this);
    connect(serverEngine, &ServerEngine::consoleLine, ui->txtConsole, &QPlainTextEdit::appendPlainText);
    connect(serverEngine, &ServerEngine::sendProgress, ui->pb_sendFile, &QProgressBar::setValue);
    connect(serverEngine, &ServerEngine::freeWorkersReported, this, &Dialog::showFreeWorkers);
    connect(serverEngine, &ServerEngine::resumableJobsChanged, this, &Dialog::showResumableJobs);
    // The lambda reads ui, so the engine must be gone before ui is deleted; the destructor keeps
    // that order.
    connect(serverEngine, &ServerEngine::idleMinutesChanged, ui->lbl_idlemin,
            [this](quint32 minutes) { ui->lbl_idlemin->setText(QString::number(minutes)); });
    // From here to setFarmStatus the target is a signal of the window itself: the engine's report
    // is passed on unchanged to whoever is connected to the window.
    connect(serverEngine, &ServerEngine::udpConnectionCPUImpulse, this, &Dialog::udpConnectionCPUImpulse);
    connect(serverEngine, &ServerEngine::udpConnectionGPUImpulse, this, &Dialog::udpConnectionGPUImpulse);
    connect(serverEngine, &ServerEngine::taskSent, this, &Dialog::taskSentSIGNAL);
    connect(serverEngine, &ServerEngine::setJobName, this, &Dialog::setJobName);
    connect(serverEngine, &ServerEngine::setCurrentRenderThumbnail, this, &Dialog::setCurrentRenderThumbnail);
    connect(serverEngine, &ServerEngine::setCurrentRenderTime, this, &Dialog::setCurrentRenderTime);
    connect(serverEngine, &ServerEngine::setRemainingRenderTime, this, &Dialog::setRemainingRenderTime);
    connect(serverEngine, &ServerEngine::setFramesRendered, this, &Dialog::setFramesRendered);
    connect(serverEngine, &ServerEngine::setFramesTotal, this, &Dialog::setFramesTotal);
    connect(serverEngine, &ServerEngine::setRenderNodes, this, &Dialog::setRenderNodes);
    connect(serverEngine, &ServerEngine::setFarmStatus, this, &Dialog::setFarmStatus);
    connect(serverEngine, &ServerEngine::jobProgress, this, &Dialog::showJobProgress);
    connect(serverEngine, &ServerEngine::workersAtWorkChanged, this, &Dialog::showWorkersAtWork);
    connect(serverEngine, &ServerEngine::jobEnded, this,
            [this](const QString &, bool allStored, const QString &line) { showJobEnd(allStored, line); });

    // Queued, the slot runs from the event loop after the button has finished handling its click,
    // not in the middle of it.
    connect(ui->btn_render, &QPushButton::clicked, this, &Dialog::render_btn_clicked, Qt::QueuedConnection);
    connect(ui->btn_openScene, &QPushButton::clicked, this, &Dialog::onBtnOpenSceneClicked);
    connect(ui->btn_nuke, &QPushButton::clicked, this, &Dialog::onBtnClickedNuke, Qt::QueuedConnection);
    connect(ui->btn_expertmode, &QPushButton::clicked, this, &Dialog::onBtnExpertMode, Qt::QueuedConnection);
    connect(ui->btn_simplemode, &QPushButton::clicked, this, &Dialog::onBtnSimpleMode, Qt::QueuedConnection);
    // The form turns keyboard tracking off for both fields: a value comes once
    // editing ends, so the start/end rule never rewrites a number half typed.
    connect(ui->sb_start, QOverload<int>::of(&QSpinBox::valueChanged), this, &Dialog::spinboxStart,
            Qt::QueuedConnection);
    connect(ui->sb_end, QOverload<int>::of(&QSpinBox::valueChanged), this, &Dialog::spinboxEnd, Qt::QueuedConnection);
    // toggled also comes when a button goes off, and these three slots take no argument that tells
    // which. Going from Server to Client therefore calls both setServer and setClient.
    connect(ui->rb_Server, &QRadioButton::toggled, this, &Dialog::setServer);
    connect(ui->rb_Client, &QRadioButton::toggled, this, &Dialog::setClient);
    connect(ui->rb_AutoSelect, &QRadioButton::toggled, this, &Dialog::initBroadcastSlot);
    connect(ui->btn_Debug, &QPushButton::clicked, this, &Dialog::onDebugBtnClicked, Qt::QueuedConnection);
    // toggled, unlike clicked, also comes when code checks the button, so a choice made by the
    // program takes the same path as one made by the user.
    connect(ui->rbCpuRender, &QRadioButton::toggled, this, &Dialog::onRbCpuToggled);
    connect(ui->rbGpuRender, &QRadioButton::toggled, this, &Dialog::onRbGpuToggled);
    connect(ui->rbInstalled, &QRadioButton::toggled, this, &Dialog::onRbInstalledClicked);
    connect(ui->rbPortable, &QRadioButton::toggled, this, &Dialog::onRbPortableClicked);
    connect(ui->btnPath, &QPushButton::clicked, this, &Dialog::onBtnPathToBlenderClicked);
    connect(ui->btnStartStopClient, &QPushButton::toggled, this, &Dialog::onBtnStartStopClientToggled);
    connect(ui->cb_allowScripts, &QCheckBox::toggled, this, &Dialog::onCbAllowScriptsToggled);
    // editingFinished comes on Return and on loss of focus, so the slot can run with an unchanged
    // address.
    connect(ui->txtServerAddress, &QLineEdit::editingFinished, this, &Dialog::onServerAddressEdited);
    connect(ui->btnFarmKeyServer, &QPushButton::clicked, this, &Dialog::onBtnFarmKeyClicked);
    connect(ui->btnFarmKeyClient, &QPushButton::clicked, this, &Dialog::onBtnFarmKeyClicked);
    connect(ui->cb_warmBlender, &QCheckBox::toggled, this, &Dialog::onCbWarmBlenderToggled);
    client = new Client(this);
    // Pixmaps belong to the GUI thread, so the worker hands over a QImage; with the window as
    // context, the conversion runs in the window's thread.
    connect(client, &Client::updateClientGUIThumbnail, this,
            [this](const QImage &image) { onUpdateClientGUIThumbnail(QPixmap::fromImage(image)); });
    connect(client, &Client::updateClientGUIConsole, this, &Dialog::onUpdateClientGUIConsole);
    connect(client, &Client::updateClientGUIConsoleHtml, this, &Dialog::onUpdateClientGUIConsoleHtml);
    connect(client, &Client::updateClientRenderStatus, this, &Dialog::onUpdateClientRenderStatus);
    connect(client, &Client::updateClientConsole, this, &Dialog::onUpdateClientGUIConsole);
    // The style and progress bar slots take non-const references, which Qt cannot queue between
    // threads. These connections need the client to emit from the window's thread.
    connect(client, &Client::updateClientConnectedStyle, this, &Dialog::onUpdateClientConnectedStyle);
    connect(client, &Client::updateClientWorkingStyle, this, &Dialog::onUpdateClientWorkingStyle);
    connect(client, &Client::updateClientTCPProgressBar, this, &Dialog::onUpdateClientTCPProgressBar);
    connect(client, &Client::updateClientTCPProgressBarByAmount, this,
            &Dialog::onUpdateClientTCPProgressBarByAmount);
    connect(client, &Client::resetClientProgressBars, this, &Dialog::onResetClientProgressBars);

    // The mode switch gets its power over both sides as callbacks: run or stop the server, run or
    // stop the worker, and ask whether the server runs. They use serverEngine and client, so both
    // must exist by now.
    modeSwitch = new ModeSwitch(
        AutoSelect::Settings(),
        [this](bool run) {
            if (run)
                startTALVEServer();
            else
                stopTALVEServer();
        },
        [this](bool run) {
            if (run)
                client->start();
            else
                client->stop();
        },
        [this] { return serverEngine->isRunning(); }, this);
    connect(modeSwitch, &ModeSwitch::modeChanged, this, &Dialog::showMode);
    // In the Priority phase no mode is settled, so a null tab and an empty title are passed, as at
    // the start below.
    connect(&modeSwitch->autoSelect(), &AutoSelect::phaseChanged, this, [this](AutoSelect::Phase phase) {
        if (phase == AutoSelect::Phase::Priority)
            showModeTab(nullptr, QString());
    });

    showModeTab(nullptr, QString());


    initFarmViews();

    autoSelectDisplayTimer = new QTimer(this);
    autoSelectDisplayTimer->setObjectName(QStringLiteral("autoSelectDisplayTimer"));
    autoSelectDisplayTimer->setInterval(autoSelectDisplayIntervalMs);
    autoSelectDisplayTimer->start();
    // Connecting after start() loses no tick, since timeouts are delivered only once the event
    // loop runs.
    connect(autoSelectDisplayTimer, &QTimer::timeout, this, &Dialog::refreshAutoServerDisplay);

    // Kept last, because the mode switch may now call its callbacks and emit modeChanged, which
    // need the engine, the worker, the views and the connections above.
    modeSwitch->begin();
}

Dialog::~Dialog()
{
    // The engine reports to the window until it is gone.
    delete serverEngine;
    serverEngine = nullptr;
    // This frees only the struct of pointers; the widgets are children of the window and go with
    // its base class. The engine is deleted first because its signals lead to code that reads ui.
    delete ui;
    ui = nullptr;
    delete client;
    client = nullptr;
}

// The window owns what this and the next two accessors return; the references must not be used
// once its destruction has begun.
ServerEngine &Dialog::server()
{
    return *serverEngine;
}

Client &Dialog::worker()
{
    return *client;
}

ModeSwitch &Dialog::modes()
{
    return *modeSwitch;
}
