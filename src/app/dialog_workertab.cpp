// The Client tab: worker controls and the worker's status display.
#include "app/dialog.h"

#include <QPixmap>

#include "ui_dialog.h"

void Dialog::onRbCpuToggled(bool value) { Q_UNUSED(value); }
void Dialog::onRbGpuToggled(bool value) { Q_UNUSED(value); }
void Dialog::onRbInstalledClicked(bool value) { Q_UNUSED(value); }
void Dialog::onRbPortableClicked(bool value) { Q_UNUSED(value); }
void Dialog::onBtnPathToBlenderClicked() {}
void Dialog::onBtnStartStopClientToggled(bool checked) { Q_UNUSED(checked); }
void Dialog::onUpdateClientConnectedStyle(QString &style) { Q_UNUSED(style); }
void Dialog::onUpdateClientWorkingStyle(QString &style) { Q_UNUSED(style); }
void Dialog::onUpdateClientTCPProgressBar(quint8 &value) { Q_UNUSED(value); }
void Dialog::onUpdateClientTCPProgressBarByAmount(quint8 &amount) { Q_UNUSED(amount); }
void Dialog::onResetClientProgressBars() {}
void Dialog::onUpdateClientGUIConsole(const QString &message) { Q_UNUSED(message); }
void Dialog::onUpdateClientRenderStatus(quint8 percent) { Q_UNUSED(percent); }
void Dialog::onUpdateClientGUIThumbnail(QPixmap image) { Q_UNUSED(image); }
