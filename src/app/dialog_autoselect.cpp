// Auto Select on the window: the mode it leaves, its titles and the countdown.
#include "app/dialog.h"

#include <QTimer>

#include "worker/client.h"
#include "ui_dialog.h"

void Dialog::processPriorityDatagrams()
{
    // Reading is left to the Auto Select object of modeSwitch, so the window keeps no datagram
    // state of its own.
    modeSwitch->autoSelect().readPendingDatagram();
}

void Dialog::stopPriorityBroadcastSlot()
{
    modeSwitch->autoSelect().endPriorityPhase();
}

void Dialog::initBroadcastSlot()
{
    // The slot acts only while the Auto Select button is still checked, so another mode picked
    // before it runs is left alone.
    if (ui->rb_AutoSelect->isChecked())
        modeSwitch->chooseAutoSelect();
}

void Dialog::refreshAutoServerDisplay()
{
    const qint64 remaining = modeSwitch->autoSelect().remainingMs();
    // At zero or below, the final title is set and the display timer stopped, so it stops
    // rewriting the title.
    if (remaining <= 0) {
        ui->rb_AutoSelect->setText(QStringLiteral("Auto Select (done)"));
        autoSelectDisplayTimer->stop();
        return;
    }
    // Dividing as double keeps the fraction: 1500 ms remaining reads "1.50 sec remaining".
    ui->rb_AutoSelect->setText(QStringLiteral("Auto Select")
                               + (modeSwitch->autoSelect().searching() ? QStringLiteral(" [searching...] (")
                                                          : QStringLiteral(" [waiting...] ("))
                               + QString::number(static_cast<double>(remaining) / 1000.0, 'f', 2)
                               + QStringLiteral(" sec remaining)"));
}
