// The Client tab: worker controls and the worker's status display.
#include "app/dialog.h"

#include <QDir>
#include <QFileDialog>
#include <QPixmap>

#include "app/workerconsole.h"
#include "worker/client.h"
#include "ui_dialog.h"

namespace {
const quint8 renderFinishedStatus = 200;
const quint8 renderProgressLimit = 100;
const quint8 lastTransferStep = 99;
const char lampRed[] = "color: white; background-color: red;";
} // namespace

// Switching between the two buttons toggles both. Choosing GPU gives false here and true in
// onRbGpuToggled(), and both come out as setGpuWorker(true), so the order of the signals does not
// matter.
void Dialog::onRbCpuToggled(bool value)
{
    client->setGpuWorker(!value);
}

void Dialog::onRbGpuToggled(bool value)
{
    client->setGpuWorker(value);
}

void Dialog::onRbInstalledClicked(bool value)
{
    if (value)
        client->setBlenderPath(QStringLiteral("blender"));
}

void Dialog::onRbPortableClicked(bool value)
{
    if (value)
        client->setBlenderPath(ui->txtBlenderPath->text());
}

void Dialog::onBtnPathToBlenderClicked()
{
    const QString chosen = QFileDialog::getOpenFileName(this, tr("Choose Application"), QDir::currentPath(),
                                                        tr("Applications (*.app *.exe *.run);; All files (*.*)"));
    ui->txtBlenderPath->setText(chosen);
    ui->rbPortable->setChecked(true);
    // setChecked() emits no clicked(), so a slot waiting for that signal would not pass the path
    // on; the client is told directly.
    client->setBlenderPath(chosen);
}

void Dialog::onCbAllowScriptsToggled(bool checked)
{
    client->setScriptsAllowed(checked);
}

// Goes through the text field, so that an address set by the program is parsed, compared and
// passed on like a typed one.
void Dialog::nameServer(const ServerAddress &server)
{
    ui->txtServerAddress->setText(server.text());
    onServerAddressEdited();
}

void Dialog::onServerAddressEdited()
{
    ServerAddress server;
    QString error;
    // Text that does not parse is reported and goes no further: namedServer and the client keep
    // the address they had.
    if (!ServerAddress::parse(ui->txtServerAddress->text(), server, error)) {
        onUpdateClientGUIConsole(error);
        return;
    }
    // An edit that ends on the same address is not passed to the client again.
    if (server == namedServer)
        return;
    namedServer = server;
    client->nameServer(server);
}

void Dialog::onCbWarmBlenderToggled(bool checked)
{
    client->setWarmBlender(checked);
}

void Dialog::onBtnStartStopClientToggled(bool checked)
{
    if (checked && client->isRunning()) {
        ui->btnStartStopClient->setText(QStringLiteral("start Client"));
        client->stop();
    } else {
        ui->btnStartStopClient->setText(QStringLiteral("stop Client"));
        client->start();
    }
}

void Dialog::onUpdateClientConnectedStyle(QString &style)
{
    ui->lblConnected->setStyleSheet(style);
}

void Dialog::onUpdateClientWorkingStyle(QString &style)
{
    ui->lblWorking->setStyleSheet(style);
}

void Dialog::onUpdateClientTCPProgressBar(quint8 &value)
{
    ui->tcpProgressBar->setValue(value);
}

void Dialog::onUpdateClientTCPProgressBarByAmount(quint8 &amount)
{
    // A value past the bar's maximum is ignored by the bar and leaves it as it was.
    quint8 value = static_cast<quint8>(ui->tcpProgressBar->value());
    // With a minimum of 0, reset() leaves the bar at -1, which the cast turns into 255: no step is
    // added until onUpdateClientTCPProgressBar() sets a value. From 40, an amount of 5 gives 45.
    if (value <= lastTransferStep)
        value = static_cast<quint8>(value + amount);
    ui->tcpProgressBar->setValue(value);
}

void Dialog::onResetClientProgressBars()
{
    ui->tcpProgressBar->reset();
    ui->blenderProgressBar->reset();
}

// Messages come from the network, from Blender and from scene files: shown
// as text, never read as markup.
void Dialog::onUpdateClientGUIConsole(const QString &message)
{
    workerConsole->appendText(message);
}

void Dialog::sayOnWorkerConsole(const QString &line)
{
    workerConsole->appendUnstampedText(line);
}

// The markup is inserted as it is, so text from outside must be escaped before it becomes part of
// `html`.
void Dialog::onUpdateClientGUIConsoleHtml(const QString &html)
{
    workerConsole->appendHtml(html);
}

void Dialog::onUpdateClientRenderStatus(quint8 percent)
{
    // Values from 100 to 199 and above 200 change nothing: at 100 the bar keeps its last value and
    // the wait cursor stays until 200 arrives.
    if (percent < renderProgressLimit) {
        setCursor(Qt::WaitCursor);
        ui->blenderProgressBar->setValue(percent);
    } else if (percent == renderFinishedStatus) {
        setCursor(Qt::ArrowCursor);
        ui->blenderProgressBar->reset();
        ui->lblWorking->setStyleSheet(QString::fromLatin1(lampRed));
    }
}

void Dialog::onUpdateClientGUIThumbnail(QPixmap image)
{
    workerConsole->appendUnstampedText(
        QStringLiteral("Pixmap updated! colorcount=") + QString::number(image.colorCount()) + QStringLiteral(" depth:")
        + QString::number(image.depth()) + QStringLiteral("height: ") + QString::number(image.height())
        + QStringLiteral(" width:") + QString::number(image.width()));
    // A null pixmap is not scaled and clears the label. Others keep their shape: 1920x1080 in a
    // 200x200 label becomes 200x112.
    if (!image.isNull())
        image = image.scaled(ui->lblThumbnailImage->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    ui->lblThumbnailImage->setPixmap(image);
}
