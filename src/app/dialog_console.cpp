// The server console, the server log file and the maintenance buttons.
#include "app/dialog.h"

#include <QFile>
#include <QTextStream>

#include "ui_dialog.h"

void Dialog::serverMsgLogger(QString message)
{
    QFile log(QStringLiteral("assets/out.txt"));
    if (!log.open(QIODevice::ReadWrite | QIODevice::Append | QIODevice::Text))
        return;
    QTextStream stream(&log);
    stream << message << '\n';
    stream.flush();
    log.close();
}

void Dialog::serverLoggerSLOT(QStringList loggerStrList)
{
    Q_UNUSED(loggerStrList);
}

void Dialog::onBtnExpertMode()
{
}

void Dialog::onBtnSimpleMode()
{
}

void Dialog::onDebugBtnClicked()
{
}

void Dialog::onBtnClickedNuke()
{
}

void Dialog::initIdleTimer()
{
    idleTimeMs = 0;
    idleMinutes = 0;
    ui->lbl_idlemin->setText(QStringLiteral("0"));
}

void Dialog::updateIdleTime()
{
}
