// The server console, the server log file and the maintenance buttons.
#include "app/dialog.h"

#include <QFile>
#include <QTextStream>

#include "app/apppaths.h"
#include "ui_dialog.h"

void Dialog::serverMsgLogger(QString message)
{
    QFile log(AppPaths::dataFile(QStringLiteral("assets/out.txt")));
    // Append mode keeps the earlier lines. When the file can't be opened the message is dropped
    // without notice, so logging never holds up the caller's work.
    if (!log.open(QIODevice::ReadWrite | QIODevice::Append | QIODevice::Text))
        return;
    QTextStream stream(&log);
    stream << message << '\n';
    stream.flush();
    log.close();
}

void Dialog::serverLoggerSLOT(QStringList loggerStrList)
{
    // first() and last() below need at least one entry.
    if (loggerStrList.isEmpty())
        return;
    const QString workerAddress = loggerStrList.last().split(QLatin1Char('@')).last();
    serverMsgLogger(QStringLiteral("Task with taskId: ") + loggerStrList.first() + QStringLiteral(" sent to: ")
                    + workerAddress);
}

void Dialog::onBtnExpertMode()
{
    ui->webView->hide();
    ui->RenderOptionFrame->show();
    ui->txtConsole->show();
    ui->btn_expertmode->hide();
    ui->btn_simplemode->show();
}

void Dialog::onBtnSimpleMode()
{
    ui->RenderOptionFrame->hide();
    ui->txtConsole->hide();
    ui->webView->show();
    ui->btn_simplemode->hide();
    ui->btn_expertmode->show();
}

void Dialog::onDebugBtnClicked()
{
    ui->txtConsole->appendPlainText(QStringLiteral("JobQueue: number of unfinished jobs ")
                                    + QString::number(taskHandler.getJobCount()));
}

void Dialog::onBtnClickedNuke()
{
    sendBroadcast(QByteArrayLiteral("killall"), static_cast<quint16>(workerUdpPort));
    ui->txtConsole->appendPlainText(QStringLiteral("Sending the term signal to all clients!"));
}

void Dialog::initIdleTimer()
{
    // theJobHub calls this on each tick that finds a worker in either list, so only an unbroken
    // run of ticks with both lists empty adds up to idle minutes.
    idleTimeMs = 0;
    idleMinutes = 0;
    ui->lbl_idlemin->setText(QStringLiteral("0"));
}

void Dialog::updateIdleTime()
{
    idleTimeMs += jobHubInterval;
    if (idleTimeMs >= idleMinuteMs) {
        // Subtracting the minute instead of zeroing carries the excess over, so the count doesn't
        // drift when the tick interval doesn't divide a minute evenly.
        idleTimeMs -= idleMinuteMs;
        ++idleMinutes;
        ui->lbl_idlemin->setText(QString::number(idleMinutes));
    }
}
