// The Client tab: worker controls and the worker's status display.
#include "app/dialog.h"

#include <QDir>
#include <QFileDialog>
#include <QPixmap>
#include <QScrollBar>
#include <QTextEdit>
#include <QTextCursor>
#include <QTextDocument>
#include <QTime>

#include "worker/client.h"
#include "worker/consolestamp.h"
#include "ui_dialog.h"

namespace {
const quint8 renderFinishedStatus = 200;
const quint8 renderProgressLimit = 100;
const quint8 lastTransferStep = 99;
const char lampRed[] = "color: white; background-color: red;";
// Lines dropped at once from a full worker console.
const int consoleTrimLines = 1000;

// A rich-text console lays out again all it holds whenever its first line
// goes: a full console drops its oldest lines a batch at a time, not one for
// every new line, which made each line cost milliseconds.
void trimConsole(QTextEdit *console, int lineLimit)
{
    QTextDocument *document = console->document();
    if (document->blockCount() <= lineLimit)
        return;
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::Start);
    cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor,
                        document->blockCount() - lineLimit + qMin(consoleTrimLines, lineLimit - 1));
    cursor.removeSelectedText();
}

// One time-stamped paragraph. Line breaks and runs of blanks stay as sent,
// and no format of a line carries over to the next.
void appendConsoleLine(QTextEdit *console, const QString &html, int lineLimit)
{
    const QTime now = QTime::currentTime();
    QScrollBar *scroll = console->verticalScrollBar();
    const bool following = scroll->value() == scroll->maximum();
    QTextCursor cursor(console->document());
    cursor.movePosition(QTextCursor::End);
    if (!console->document()->isEmpty())
        cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
    cursor.insertHtml(QStringLiteral("<span style=\"white-space:pre-wrap\">") + ConsoleStamp::of(now) + html
                      + QStringLiteral("</span>"));
    trimConsole(console, lineLimit);
    if (following)
        scroll->setValue(scroll->maximum());
}
} // namespace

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
    client->setBlenderPath(chosen);
}

void Dialog::onCbAllowScriptsToggled(bool checked)
{
    client->setScriptsAllowed(checked);
}

void Dialog::nameServer(const ServerAddress &server)
{
    ui->txtServerAddress->setText(server.text());
    onServerAddressEdited();
}

void Dialog::onServerAddressEdited()
{
    ServerAddress server;
    QString error;
    if (!ServerAddress::parse(ui->txtServerAddress->text(), server, error)) {
        onUpdateClientGUIConsole(error);
        return;
    }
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
    appendConsoleLine(ui->txtConsoleClient, message.toHtmlEscaped(), consoleLineLimit);
}

void Dialog::onUpdateClientGUIConsoleHtml(const QString &html)
{
    appendConsoleLine(ui->txtConsoleClient, html, consoleLineLimit);
}

void Dialog::onUpdateClientRenderStatus(quint8 percent)
{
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
    ui->txtConsoleClient->append(QStringLiteral("Pixmap updated! colorcount=") + QString::number(image.colorCount())
                                 + QStringLiteral(" depth:") + QString::number(image.depth())
                                 + QStringLiteral("height: ") + QString::number(image.height())
                                 + QStringLiteral(" width:") + QString::number(image.width()));
    if (!image.isNull())
        image = image.scaled(ui->lblThumbnailImage->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    ui->lblThumbnailImage->setPixmap(image);
}
