// The Server tab: the dropped or opened scene and the job's settings, the
// lists of free workers, the console and the maintenance buttons; each action
// is a call on the server engine.
#include "app/dialog.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QIcon>
#include <QListWidgetItem>
#include <QMimeData>
#include <QUrl>

#include "common/apppaths.h"
#include "ui_dialog.h"

namespace {
// A path of 50 characters is shown whole; one of 51 becomes "..." and its last 50, so the file
// name at the end stays readable.
const int labelPathLength = 50;
const short highPriority = 0;
const short normalPriority = 1;
const short lowPriority = 2;
} // namespace

// Qt sends the move and drop events of a drag only after its enter event was accepted, so refusing
// here already keeps files out in the other modes.
void Dialog::dragEnterEvent(QDragEnterEvent *event)
{
    if (ui->rb_Server->isChecked())
        event->acceptProposedAction();
    else
        event->ignore();
}

void Dialog::dragMoveEvent(QDragMoveEvent *event)
{
    if (ui->rb_Server->isChecked())
        event->acceptProposedAction();
    else
        event->ignore();
}

void Dialog::dragLeaveEvent(QDragLeaveEvent *event)
{
    if (ui->rb_Server->isChecked())
        event->accept();
    else
        event->ignore();
}

void Dialog::dropEvent(QDropEvent *event)
{
    if (!ui->rb_Server->isChecked())
        return;
    const QMimeData *mime = event->mimeData();
    // first() needs a non-empty list, hence the check. Of several dropped files only the first is
    // opened.
    if (!mime->hasUrls() || mime->urls().isEmpty())
        return;
    // The drop is accepted before the path is looked at; a file of another kind is turned down by
    // openScene() with a console line.
    event->acceptProposedAction();

    // File managers send local paths percent-encoded; the user knows them decoded.
    const QUrl url = mime->urls().first();
    openScene(url.isLocalFile() ? url.toLocalFile() : url.toString());
}

void Dialog::openScene(const QString &path)
{
    // Asked again although dropEvent() has checked: the file chooser stays open while the main
    // loop runs, so the mode may have changed before a file is picked.
    if (!ui->rb_Server->isChecked())
        return;
    // The comparison is case-sensitive. A refused path leaves the scene chosen before, its label
    // and its folder as they were.
    if (!path.endsWith(QLatin1String(".blend"))) {
        ui->txtConsole->appendPlainText(QStringLiteral("Dude, what do you want from me? I don't know you!"));
        return;
    }
    ui->lbl_filename->setText(path.size() <= labelPathLength ? path
                                                             : QStringLiteral("...") + path.right(labelPathLength));
    projectFilePath = path;
    // Kept apart from projectFilePath, which a submit clears: the next chooser still opens in the
    // folder of the last scene.
    sceneFolder = QFileInfo(path).absolutePath();
    serverEngine->setScene(path);
}

void Dialog::onBtnOpenSceneClicked()
{
    // Opened, not run in an event loop of its own: the farm's slots keep
    // running from the main loop while the user looks for the file.
    auto *chooser = new QFileDialog(this, QStringLiteral("Open scene"),
                                    sceneFolder.isEmpty() ? QDir::homePath() : sceneFolder,
                                    QStringLiteral("Blender scenes (*.blend)"));
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    chooser->setAcceptMode(QFileDialog::AcceptOpen);
    chooser->setFileMode(QFileDialog::ExistingFile);
    // fileSelected comes only when a file is confirmed; a cancelled chooser changes nothing and
    // deletes itself on close.
    connect(chooser, &QFileDialog::fileSelected, this, &Dialog::openScene);
    chooser->open();
}

void Dialog::spinboxStart(int startFrameChange)
{
    // Keeps start <= end by pulling back the value just changed: with an end of 10, a start of 15
    // becomes 10. The other box is left alone, and equal values need no further correction.
    // spinboxEnd() mirrors this.
    if (ui->sb_end->value() < startFrameChange)
        ui->sb_start->setValue(ui->sb_end->value());
}

void Dialog::spinboxEnd(int endFrameChange)
{
    if (ui->sb_start->value() > endFrameChange)
        ui->sb_end->setValue(ui->sb_start->value());
}

short Dialog::getJobPrio()
{
    if (ui->rb_high->isChecked())
        return highPriority;
    if (ui->rb_norml->isChecked())
        return normalPriority;
    // Low is also the answer when no priority button is checked.
    return lowPriority;
}

void Dialog::render_btn_clicked()
{
    JobModel::Settings settings;
    settings.scenePath = projectFilePath;
    settings.startFrame = ui->sb_start->value();
    settings.endFrame = ui->sb_end->value();
    settings.priority = getJobPrio();
    settings.cpu = ui->rb_CPU->isChecked();
    settings.stereo3D = ui->cb_stereo3D->isChecked();
    settings.video = ui->cb_ffmpeg->isChecked();
    serverEngine->submit(settings);

    // Start is reset before end: with a start of 5, an end set to 0 first would be put back to 5
    // by spinboxEnd().
    ui->sb_start->setValue(0);
    ui->sb_end->setValue(0);
    projectFilePath.clear();
    ui->lbl_filename->setText(QStringLiteral("<insert file>"));
}

void Dialog::showFreeWorkers()
{
    const auto show = [this](const QQueue<RenderNode::Node> &list, QListWidget *entries) {
        // clear() deletes the old entries, so no pointer to one may be kept across a refresh; the
        // list widget owns the new ones from addItem() on.
        entries->clear();
        for (const RenderNode::Node &node : list)
            entries->addItem(createRenderNodeEntry(node));
    };
    show(serverEngine->freeWorkers(false), ui->listWidget_cpu);
    show(serverEngine->freeWorkers(true), ui->listWidget_gpu);
}

QListWidgetItem *Dialog::createRenderNodeEntry(RenderNode::Node node)
{
    const QString text = node.ip + (node.cached ? QStringLiteral(" (cached, ") : QStringLiteral(" (not cached, "))
                         + (node.online ? QStringLiteral("online)") : QStringLiteral("offline)"));
    auto *entry = new QListWidgetItem;
    // Any other icon value leaves the entry without a picture.
    if (node.icon == 1)
        entry->setIcon(QIcon(AppPaths::asset(QStringLiteral("cpu_icon.png"))));
    else if (node.icon == 2)
        entry->setIcon(QIcon(AppPaths::asset(QStringLiteral("gpu_icon.png"))));
    entry->setText(text);
    entry->setForeground(node.online ? Qt::darkGreen : Qt::red);
    return entry;
}

void Dialog::showResumableJobs()
{
    const int count = serverEngine->resumableJobs().size();
    ui->btn_resumeJobs->setVisible(count > 0);
    if (count == 0)
        ui->lbl_resume->clear();
    else
        ui->lbl_resume->setText(QStringLiteral("%1 unfinished jobs of the last run").arg(count));
}

void Dialog::onBtnResumeJobsClicked()
{
    serverEngine->resume();
}

// Port 8080 may answer with another program's page: the view loads it only
// when this server serves it, and the page area says why it does not.
void Dialog::showStatusPage()
{
    // An empty text means that the page is served; anything else is the reason shown in its place.
    const QString failure = serverEngine->statusPageFailure();
    ui->lbl_pageUnavailable->setText(failure);
    if (failure.isEmpty())
        ui->webView->load(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(FarmPorts::statusPage)));
    else
        ui->webView->load(QUrl(QStringLiteral("about:blank")));
    // The expert button is hidden while expert mode is on: the page is loaded but stays out of
    // sight until onBtnSimpleMode(). isHidden() asks about this button alone, where isVisible()
    // would also be false whenever the tab around it is not showing.
    if (ui->btn_expertmode->isHidden())
        return;
    ui->webView->setVisible(failure.isEmpty());
    ui->lbl_pageUnavailable->setVisible(!failure.isEmpty());
}

void Dialog::onBtnExpertMode()
{
    ui->webView->hide();
    ui->lbl_pageUnavailable->hide();
    ui->RenderOptionFrame->show();
    ui->txtConsole->show();
    ui->btn_expertmode->hide();
    ui->btn_simplemode->show();
}

void Dialog::onBtnSimpleMode()
{
    ui->RenderOptionFrame->hide();
    ui->txtConsole->hide();
    // Asked anew at the switch, since the engine may have started or stopped while the page was
    // out of sight.
    const bool served = serverEngine->statusPageFailure().isEmpty();
    ui->webView->setVisible(served);
    ui->lbl_pageUnavailable->setVisible(!served);
    ui->btn_simplemode->hide();
    ui->btn_expertmode->show();
}

void Dialog::onDebugBtnClicked()
{
    serverEngine->reportJobQueue();
}

void Dialog::onBtnClickedNuke()
{
    serverEngine->killBlenderOnWorkers();
}

// The slots from here on hold no state: each hands its signal to the engine, which keeps the lists
// and the queue. The flag of takeFreeAnswer() is false for a CPU worker and true for a GPU one.
void Dialog::processPendingDatagrams()
{
    serverEngine->processPendingDatagrams();
}

void Dialog::cpuTaskDetails(QString cpuDetails)
{
    serverEngine->takeFreeAnswer(cpuDetails, false);
}

void Dialog::gpuTaskDetails(QString gpuDetails)
{
    serverEngine->takeFreeAnswer(gpuDetails, true);
}

void Dialog::tcpRenderedResultSlot()
{
    serverEngine->acceptResultConnections();
}

void Dialog::serverLoggerSLOT(QStringList loggerStrList)
{
    serverEngine->logSent(loggerStrList);
}

void Dialog::theJobHub()
{
    serverEngine->tick();
}
