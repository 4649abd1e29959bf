// Job submission, the dispatch hub and the resend of overdue tasks.
#include "app/dialog.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QUrl>

#include "transport/task_server.h"
#include "ui_dialog.h"

namespace {
const int labelPathLength = 50;
const short highPriority = 0;
const short normalPriority = 1;
const short lowPriority = 2;
const QString blenderEngine = QStringLiteral("BLENDER");

// What a requeue needs from one entry of the sent tasks. Only an entry whose
// fields all stand where the task sender put them yields one: a scene path
// holding "@" shifts the value's fields, and such an entry is not requeued.
struct SentTask
{
    int frame = 0;
    int frameCount = 0;
    QString filePath;
    bool cpu = true;
    bool stereo3D = false;
    QString jobID;
};

bool parseSentTask(const QString &taskID, const QString &report, SentTask &task)
{
    const QStringList idFields = taskID.split(QLatin1Char('#'));
    const QStringList reportFields = report.split(QLatin1Char('@'));
    if (idFields.size() < 4 || reportFields.size() != 5)
        return false;
    bool sentAtOk = false;
    bool frameOk = false;
    bool frameCountOk = false;
    bool cpuOk = false;
    bool stereoOk = false;
    idFields.at(0).toULongLong(&sentAtOk);
    task.frame = idFields.at(1).toInt(&frameOk);
    task.frameCount = idFields.at(2).toInt(&frameCountOk);
    task.filePath = reportFields.at(0);
    task.cpu = reportFields.at(1).toInt(&cpuOk) != 0;
    task.stereo3D = reportFields.at(2).toInt(&stereoOk) != 0;
    task.jobID = reportFields.at(3);
    return sentAtOk && frameOk && frameCountOk && cpuOk && stereoOk;
}

QString sceneFileName(const QString &path)
{
    return path.split(QLatin1Char('/')).last();
}

QString md5Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}
} // namespace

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
    if (!mime->hasUrls() || mime->urls().isEmpty())
        return;
    event->acceptProposedAction();

    // File managers send local paths percent-encoded; the user knows them decoded.
    const QUrl url = mime->urls().first();
    const QString path = url.isLocalFile() ? url.toLocalFile() : url.toString();
    if (!path.endsWith(QLatin1String(".blend"))) {
        ui->txtConsole->appendPlainText(QStringLiteral("Dude, what do you want from me? I don't know you!"));
        return;
    }

    ui->txtConsole->appendPlainText(path);
    ui->lbl_filename->setText(path.size() <= labelPathLength ? path
                                                             : QStringLiteral("...") + path.right(labelPathLength));
    projectFilePath = path;

    QFile scene(path);
    if (scene.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = scene.readAll();
        scene.close();
        projectFileHash = md5Hex(bytes);
        qDebug() << "Hex-Hash: " << projectFileHash;
    } else {
        qDebug() << "Error reading file " << path << "!";
    }
}

void Dialog::spinboxStart(int startFrameChange)
{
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
    return lowPriority;
}

void Dialog::render_btn_clicked()
{
    QFile scene(projectFilePath);
    if (!scene.open(QIODevice::ReadOnly)) {
        ui->txtConsole->appendPlainText(QStringLiteral("no file selected"));
    } else {
        const int startFrame = ui->sb_start->value();
        const int endFrame = ui->sb_end->value();
        const int frameCount = endFrame - startFrame + 1;
        const QString jobID = QString::number(QDateTime::currentMSecsSinceEpoch()) + sceneFileName(projectFilePath);
        activeJobs.insert(jobID, frameCount);

        // Finished jobs have no task left to send.
        for (auto job = jobSceneHashes.begin(); job != jobSceneHashes.end();) {
            if (activeJobs.contains(job.key()))
                ++job;
            else
                job = jobSceneHashes.erase(job);
        }
        jobSceneHashes.insert(jobID, md5Hex(scene.readAll()));

        const short priority = getJobPrio();
        for (int frame = startFrame; frame <= endFrame; ++frame)
            taskHandler.addTask(activeJobs.size(), priority, frame, frameCount, blenderEngine, ui->rb_CPU->isChecked(),
                                ui->cb_stereo3D->isChecked(), projectFilePath, jobID);
        ui->txtConsole->appendPlainText(QStringLiteral("file in queue"));
    }

    ui->sb_start->setValue(0);
    ui->sb_end->setValue(0);
    projectFilePath.clear();
    scene.close();
    ui->lbl_filename->setText(QStringLiteral("<insert file>"));
}

void Dialog::theJobHub()
{
    if (cpuList.isEmpty() && gpuList.isEmpty())
        updateIdleTime();
    else
        initIdleTimer();

    const auto dispatch = [this](QQueue<RenderNode::Node> &workers, bool cpuKind) {
        while (!workers.isEmpty() && !(cpuKind ? taskHandler.cpuQueueIsEmpty() : taskHandler.gpuQueueIsEmpty())) {
            const TaskHandler::taskStc task = cpuKind ? taskHandler.getCpuFirst() : taskHandler.getGpuFirst();
            const RenderNode::Node worker = workers.dequeue();
            // The task stays at the head for the next worker: dropped unsent,
            // it would never be requeued and its job would never complete.
            if (!worker.online)
                continue;

            QByteArray sceneBytes;
            QFile scene(task.filePath);
            if (scene.open(QIODevice::ReadOnly)) {
                sceneBytes = scene.readAll();
                scene.close();
            }
            const bool workerHoldsScene = worker.cached && jobSceneHashes.value(task.jobID) == projectFileHash;

            // Deletes itself when its transfer has ended.
            auto *sender = new Task_Server;
            sender->initTask(task.filePath, task.startFrame, task.totalFrames, task.renderEngine, task.cpu,
                             task.stereo3D, sceneBytes, task.jobID, workerHoldsScene);
            connect(sender, &Task_Server::sendProgress, ui->pb_sendFile, &QProgressBar::setValue);
            connect(sender, &Task_Server::sendJobSent, this, &Dialog::getConnectionFeedback, Qt::QueuedConnection);
            sender->sendTo(worker.ip, workerTcpPort);
            ++numRenderNodes;
            if (cpuKind)
                taskHandler.popCpuQueue();
            else
                taskHandler.popGpuQueue();
        }
    };
    dispatch(cpuList, true);
    dispatch(gpuList, false);

    emit setRenderNodes(numRenderNodes);
    refreshRenderNodeDisplay();
    resetRenderNodeListsIfDue();
    checkOverdueTasks();
    callAvailableWorkersPediodicly();
}

void Dialog::getConnectionFeedback(QString feedbackCn)
{
    const int separator = feedbackCn.indexOf(QLatin1Char('%'));
    // A failed transfer: the entry of the task's first report stays and the
    // resend picks it up; the failure itself is no task.
    if (separator < 0) {
        ui->txtConsole->appendPlainText(feedbackCn);
        serverMsgLogger(feedbackCn);
        return;
    }
    // Everything after the task identifier, so that a "%" in the scene path
    // stays part of the path.
    sentTasks.insert(feedbackCn.left(separator), feedbackCn.mid(separator + 1));
    emit taskSentSIGNAL(feedbackCn.split(QLatin1Char('%')));
}

void Dialog::taskRenderTimeManager(int renderTime)
{
    ++resendCounter;
    ui->txtConsole->appendPlainText(QStringLiteral("resendCounter++ ") + QString::number(resendCounter)
                                    + QStringLiteral("!!"));
    ui->txtConsole->appendPlainText(QStringLiteral("job render time:") + QString::number(renderTime)
                                    + QStringLiteral(" ms!"));
    if (renderTimes.size() >= renderTimesWindow && !renderTimes.isEmpty())
        renderTimes.removeFirst();
    renderTimes.append(renderTime);

    maxRenderTime = 0;
    for (int time : qAsConst(renderTimes))
        maxRenderTime = qMax(maxRenderTime, time);
}

bool Dialog::isOverdue(const QString &taskID, qint64 nowMs) const
{
    if (maxRenderTime == 0)
        return false;
    const qint64 sentAtMs = static_cast<qint64>(taskID.section(QLatin1Char('#'), 0, 0).toULongLong());
    return nowMs - sentAtMs > 2 * static_cast<qint64>(maxRenderTime);
}

void Dialog::checkOverdueTasks()
{
    if (maxRenderTime == 0 || sentTasks.isEmpty())
        return;
    SentTask oldest;
    for (auto entry = sentTasks.cbegin(); entry != sentTasks.cend(); ++entry) {
        if (!parseSentTask(entry.key(), entry.value(), oldest))
            continue;
        if (isOverdue(entry.key(), QDateTime::currentMSecsSinceEpoch()))
            resendTask(entry.key());
        return;
    }
}

void Dialog::resendTask(QString taskID)
{
    SentTask task;
    if (!parseSentTask(taskID, sentTasks.value(taskID), task))
        return;
    taskHandler.addTask(activeJobs.size(), highPriority, task.frame, task.frameCount, blenderEngine, task.cpu,
                        task.stereo3D, task.filePath, task.jobID);
    sentTasks.remove(taskID);
    ui->txtConsole->appendPlainText(QStringLiteral("job successfully requeued! "));
}
