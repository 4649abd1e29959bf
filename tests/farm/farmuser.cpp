/*
 * Works the server's window through its widgets, found by object name, and records what the server
 * signals meanwhile. Reports of sent tasks become one entry per task; the figures of a stored
 * result gather in `pending` until the total arrives, and are then matched to a stored frame of
 * the job model and appended. The other queries read the live server state or the console text, so
 * their answers change as events are handled. Signals are recorded only from construction on, and
 * the Dialog has to outlive this object, which keeps a reference to it.
 */
#include "farmuser.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <limits>

#include "../support/windowwidget.h"
#include "app/dialog.h"

namespace {
// Far longer than reading a test scene takes.
const int sceneReadMs = 30000;
} // namespace

FarmUser::FarmUser(Dialog &dialog)
    : dialog(dialog)
{
    ServerEngine *server = &dialog.server();
    connect(server, &ServerEngine::taskSent, this, &FarmUser::onTaskSent);
    // Result storage publishes its figures in a fixed order, the job name
    // before the frame counts; one round of them is one stored result.
    connect(server, &ServerEngine::setCurrentRenderTime, this, [this](qint64 time) { pending.renderTimeMs = time; });
    connect(server, &ServerEngine::setJobName, this, [this](const QString &name) { pending.jobId = name; });
    connect(server, &ServerEngine::setFramesRendered, this,
            [this](const QString &rendered) { pending.framesRendered = rendered.toInt(); });
    // The total closes the round. A figure that came after it would land in the next result, so
    // this connection depends on the total being published last.
    connect(server, &ServerEngine::setFramesTotal, this, [this](const QString &total) {
        pending.framesTotal = total.toInt();
        onFiguresComplete();
    });
}

// Finds the frame by elimination: the first one that is stored, names its task and is not yet in
// `recorded`. If frame 2 is stored first, its key is recorded; when frame 1 follows, the walk
// stops at 1, and a later round passes over both. The key carries the job too, since frame numbers
// repeat between jobs.
void FarmUser::onFiguresComplete()
{
    pending.storedMs = QDateTime::currentMSecsSinceEpoch();
    // The one frame stored since the last round of figures.
    const JobModel::Job *job = dialog.server().jobs().job(pending.jobId);
    if (job) {
        for (const JobModel::Frame &frame : job->frames) {
            const QString key = pending.jobId + QLatin1Char('#') + QString::number(frame.number);
            // A frame a resumed job had stored before the restart came with
            // no result of this run.
            if (!frame.stored || frame.storedTask.isEmpty() || recorded.contains(key))
                continue;
            recorded.insert(key);
            pending.taskId = frame.storedTask;
            pending.worker = frame.storedBy;
            pending.frame = frame.number;
            break;
        }
    }
    // An unmatched result is still appended below, with frame 0, so storedCount() counts rounds of
    // figures and not matched frames.
    if (pending.taskId.isEmpty())
        qWarning().noquote() << "no stored frame matches the result of" << pending.jobId << "stored at"
                             << pending.storedMs << "after" << pending.renderTimeMs << "ms";
    // Appended before the signal, so that a slot which asks for stored() or storedCount() finds
    // this result included.
    storedList.append(pending);
    emit resultStored(pending);
    // Starts the next round from defaults; a figure missing there must not show this result's
    // value.
    pending = Stored();
}

void FarmUser::becomeServer()
{
    windowWidget<QPushButton>(dialog, "btn_expertmode")->click();
    windowWidget<QRadioButton>(dialog, "rb_Server")->click();
    QCoreApplication::processEvents();
}

// The window hands back no identifier, so the new job is found by comparing the job list with the
// one taken before the drop. An empty result means that no new job appeared in time.
QString FarmUser::submit(const Job &job)
{
    const QStringList jobsBefore = dialog.server().jobs().jobIDs();

    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(job.scene)});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&dialog, &enter);
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&dialog, &drop);

    // The end frame first: the window keeps the start at most the end.
    windowWidget<QSpinBox>(dialog, "sb_end")->setValue(job.lastFrame);
    QCoreApplication::processEvents();
    // With the end still at 1, a start of 5 would not stand; with the end already at 8 it does.
    windowWidget<QSpinBox>(dialog, "sb_start")->setValue(job.firstFrame);
    QCoreApplication::processEvents();
    windowWidget<QRadioButton>(dialog, job.cpu ? "rb_CPU" : "rb_GPU")->click();
    windowWidget<QRadioButton>(dialog, job.highPriority ? "rb_high" : "rb_low")->click();
    // setChecked() gives the wanted state whatever the previous job left behind, where a click
    // would toggle it.
    windowWidget<QCheckBox>(dialog, "cb_stereo3D")->setChecked(job.stereo);
    windowWidget<QCheckBox>(dialog, "cb_ffmpeg")->setChecked(job.video);
    windowWidget<QPushButton>(dialog, "btn_render")->click();

    // The job is there once its scene has been read, off the window's thread.
    QString submitted;
    const bool taken = QTest::qWaitFor(
        [&] {
            for (const QString &jobId : dialog.server().jobs().jobIDs()) {
                if (!jobsBefore.contains(jobId))
                    submitted = jobId;
            }
            return !submitted.isEmpty();
        },
        sceneReadMs);
    return taken ? submitted : QString();
}

void FarmUser::pressKillBlender()
{
    windowWidget<QPushButton>(dialog, "btn_nuke")->click();
    QCoreApplication::processEvents();
}

bool FarmUser::selectJob(const QString &jobId, QString &shown)
{
    QTableWidget *jobs = windowWidget<QTableWidget>(dialog, "tbl_jobs");
    const QPushButton *cancel = windowWidget<QPushButton>(dialog, "btn_cancelJob");
    // The tab names the job by its scene and submission time.
    const QString name = job(jobId).displayName();
    // Looked up afresh on each use, because the table follows the jobs and a row number can go
    // stale. Of two rows with the same name the upper one is taken; -1 means none.
    const auto rowOf = [&] {
        for (int row = 0; row < jobs->rowCount(); ++row) {
            if (jobs->item(row, 0) && jobs->item(row, 0)->text() == name)
                return row;
        }
        return -1;
    };
    const bool selected = QTest::qWaitFor(
        [&] {
            const int row = rowOf();
            if (row < 0)
                return false;
            // Selected again on every pass, since the button may become enabled only some time
            // after the selection.
            jobs->selectRow(row);
            return cancel->isEnabled();
        },
        5000);
    if (!selected) {
        QStringList rows;
        for (int row = 0; row < jobs->rowCount(); ++row)
            rows << (jobs->item(row, 0) ? jobs->item(row, 0)->text() : QStringLiteral("(none)"));
        shown = QStringLiteral("rows [%1], selected row %2, \"Cancel job\" %3")
                    .arg(rows.join(QStringLiteral(", ")))
                    .arg(rowOf())
                    .arg(cancel->isEnabled() ? QStringLiteral("enabled") : QStringLiteral("disabled"));
    }
    return selected;
}

// Checks and clicks without handling events in between, so the selection cannot move to another
// job before the click. True means that the button was pressed, not that the job has ended.
bool FarmUser::cancelJob(const QString &jobId)
{
    const QList<QTableWidgetItem *> chosen = windowWidget<QTableWidget>(dialog, "tbl_jobs")->selectedItems();
    QPushButton *cancel = windowWidget<QPushButton>(dialog, "btn_cancelJob");
    const QString name = job(jobId).displayName();
    const bool onJob = std::any_of(chosen.cbegin(), chosen.cend(), [&](const QTableWidgetItem *item) {
        return item->column() == 0 && item->text() == name;
    });
    if (!onJob || !cancel->isEnabled())
        return false;
    cancel->click();
    QCoreApplication::processEvents();
    return true;
}

bool FarmUser::resumeOffered() const
{
    // isVisible() would also be false while the window itself is not shown; isHidden() asks only
    // about the button's own state.
    return !windowWidget<QPushButton>(dialog, "btn_resumeJobs")->isHidden();
}

void FarmUser::pressResumeJobs()
{
    windowWidget<QPushButton>(dialog, "btn_resumeJobs")->click();
    QCoreApplication::processEvents();
}

int FarmUser::videoFrameCount(const QString &video)
{
    if (!QFile::exists(video))
        return -1;
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"),
                {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-count_frames"),
                 QStringLiteral("-select_streams"), QStringLiteral("v:0"), QStringLiteral("-show_entries"),
                 QStringLiteral("stream=nb_read_frames"), QStringLiteral("-of"), QStringLiteral("csv=p=0"), video});
    // The wait also fails when ffprobe cannot be started. The exit code means something only after
    // a normal exit, so that is tested first.
    if (!probe.waitForFinished(20000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
        return -1;
    // Without this flag, empty or unreadable output would pass for a video of 0 frames.
    bool number = false;
    const int frames = probe.readAllStandardOutput().trimmed().toInt(&number);
    return number ? frames : -1;
}

QStringList FarmUser::freeCpuWorkers() const
{
    QStringList addresses;
    for (const RenderNode::Node &node : dialog.server().freeWorkers(false))
        addresses << node.ip;
    return addresses;
}

bool FarmUser::allListedFree(const QStringList &addresses) const
{
    const QStringList listed = freeCpuWorkers();
    // All addresses are checked against one snapshot of the list. An empty list of addresses gives
    // true.
    return std::all_of(addresses.begin(), addresses.end(),
                       [&listed](const QString &address) { return listed.contains(address); });
}

QString FarmUser::console() const
{
    return windowWidget<QPlainTextEdit>(dialog, "txtConsole")->toPlainText();
}

// Counts plain substrings: "frame 1" is also found in "frame 12", so callers need text that is
// long enough to be distinct.
int FarmUser::consoleCount(const QString &text) const
{
    return console().count(text);
}

// The spelling has to match the server's console line exactly; corrected here alone, no job would
// ever count as finished. To learn of an end with failed frames, use hasEnded().
bool FarmUser::isFinished(const QString &jobId) const
{
    return console().contains(QStringLiteral("project ") + jobId + QStringLiteral(" finished successfuly"));
}

QMap<QString, QString> FarmUser::tasksOut() const
{
    QMap<QString, QString> out;
    const JobModel &model = dialog.server().jobs();
    for (const QString &taskId : model.liveTasks())
        out.insert(taskId, model.attempt(taskId)->worker);
    return out;
}

bool FarmUser::hasEnded(const QString &jobId) const
{
    const JobModel::Job *job = dialog.server().jobs().job(jobId);
    return job && job->ended();
}

// Returns a copy, which stays usable while events are handled and the server changes or drops its
// own entry.
JobModel::Job FarmUser::job(const QString &jobId) const
{
    const JobModel::Job *known = dialog.server().jobs().job(jobId);
    return known ? *known : JobModel::Job();
}

WorkerRoster::Worker FarmUser::worker(const QString &address) const
{
    const WorkerRoster::Worker *known = dialog.server().workers().worker(address);
    return known ? *known : WorkerRoster::Worker();
}

bool FarmUser::queuesEmpty() const
{
    const TaskHandler &queues = dialog.server().queues();
    return queues.waitingCount(true) == 0 && queues.waitingCount(false) == 0;
}

int FarmUser::queuedTasks(const QString &jobId) const
{
    const TaskHandler &queues = dialog.server().queues();
    int count = 0;
    for (bool cpu : {true, false}) {
        for (int index = 0; index < queues.waitingCount(cpu); ++index)
            count += queues.waitingAt(cpu, index).jobID == jobId ? 1 : 0;
    }
    return count;
}

int FarmUser::storedCount(const QString &jobId) const
{
    int count = 0;
    for (const Stored &result : storedList)
        count += result.jobId == jobId ? 1 : 0;
    return count;
}

// Sorting puts repeated frames side by side, so comparing with 1, 2, 3 shows a missing frame as
// well as one stored twice.
QList<int> FarmUser::storedFrames(const QString &jobId) const
{
    QList<int> frames;
    for (const Stored &result : storedList) {
        if (result.jobId == jobId)
            frames << result.frame;
    }
    std::sort(frames.begin(), frames.end());
    return frames;
}

void FarmUser::onTaskSent(const QStringList &report)
{
    // A report without "%" tells of a failed connection, not of a task.
    if (report.size() < 2)
        return;
    const QString taskId = report.first();
    // The first report of a task finds the count at 0 and goes on; the second finds 1 and stops
    // here. The count has risen to 2 by then, while the list keeps one entry.
    if (reportCounts[taskId]++ > 0)
        return;
    sendingIndex.insert(taskId, sendingList.size());
    const QStringList idFields = taskId.split(QLatin1Char('#'));
    Sending sending;
    sending.taskId = taskId;
    // The worker's address follows the last "@" of the report's last part; without an "@" the
    // whole part is taken.
    sending.worker = report.last().split(QLatin1Char('@')).last();
    // A task identifier such as `1000#5#x.blend` gives send time 1000 and frame 5. value() yields
    // an empty string for a missing field, which becomes 0.
    sending.sentMs = idFields.value(0).toLongLong();
    sending.frame = idFields.value(1).toInt();
    sendingList.append(sending);
}
