// The switch between Server, Client and Auto Select, and the server's start and stop.
#include "app/dialog.h"

#include <QTimer>

#include "worker/client.h"
#include "ui_dialog.h"

// showStatusPage() asks the engine whether its page is served, so it comes after start(): asked
// earlier, it would judge a server not yet started.
void Dialog::startTALVEServer()
{
    serverEngine->start();
    showStatusPage();
}

void Dialog::stopTALVEServer()
{
    serverEngine->stop();
}

void Dialog::setServer()
{
    if (ui->rb_Server->isChecked())
        modeSwitch->chooseServer();
}

void Dialog::setClient()
{
    if (ui->rb_Client->isChecked())
        modeSwitch->chooseClient();
}

void Dialog::showMode(ModeSwitch::Mode mode)
{
    switch (mode) {
    case ModeSwitch::Mode::Server: {
        // Checking the button from code emits its signals as a click does, which could choose the
        // mode again; the blocker mutes this one button until the case's closing brace.
        const QSignalBlocker chosenAlready(ui->rb_Server);
        ui->rb_Server->setChecked(true);
        ui->rb_Server->setText(QStringLiteral("Server (running)"));
        ui->rb_Client->setText(QStringLiteral("Client (stopped)"));
        setWindowTitle(ModeSwitch::titlePrefix(mode) + windowTitleBase);
        showModeTab(ui->ServerTab, QStringLiteral("Server"));
        break;
    }
    case ModeSwitch::Mode::Client: {
        const QSignalBlocker chosenAlready(ui->rb_Client);
        ui->rb_Client->setChecked(true);
        ui->rb_Server->setText(QStringLiteral("Server (stopped)"));
        ui->rb_Client->setText(QStringLiteral("Client (running)"));
        setWindowTitle(ModeSwitch::titlePrefix(mode) + windowTitleBase);
        showModeTab(ui->ClientTab, QStringLiteral("Client"));
        break;
    }
    // No tab changes here, and the early return leaves the timer running; the lines after the
    // switch are for a settled Server or Client mode.
    case ModeSwitch::Mode::AutoSelect:
        autoSelectDisplayTimer->start();
        ui->rb_Client->setText(QStringLiteral("Client (stopped)"));
        ui->rb_Server->setText(QStringLiteral("Server (stopped)"));
        setWindowTitle(ModeSwitch::titlePrefix(mode) + windowTitleBase);
        return;
    }
    autoSelectDisplayTimer->stop();
    ui->rb_AutoSelect->setText(QStringLiteral("Auto Select (done)"));
    ui->tabWidget->setCurrentIndex(1);
}

// The tabs after "Select" belong to the mode: its own tab, and in Server
// mode the jobs and workers beside it.
void Dialog::showModeTab(QWidget *modeTab, const QString &title)
{
    // removeTab() takes the page out without deleting it, so a later mode can insert the same
    // widget again. The tabs behind it move up, so index 1 goes until the first tab is left: with
    // three tabs, twice.
    while (ui->tabWidget->count() > 1)
        ui->tabWidget->removeTab(1);
    if (!modeTab)
        return;
    ui->tabWidget->insertTab(1, modeTab, title);
    if (modeTab == ui->ServerTab)
        ui->tabWidget->insertTab(2, ui->JobsTab, QStringLiteral("Jobs"));
}
