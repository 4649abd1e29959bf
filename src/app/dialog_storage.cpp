// Storing accepted results, completing jobs and making their video.
#include "app/dialog.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFutureWatcher>
#include <QImageWriter>
#include <QProcess>
#include <QSaveFile>
#include <QtConcurrent>

#include "app/apppaths.h"
#include "records/result.h"
#include "ui_dialog.h"

namespace {
const int frameQuality = 100;
const int thumbnailQuality = 75;
const int thumbnailWidth = 300;

// Send time, frame, frame count and scene file name; a scene file name
// containing "#" leaves only its last piece.
QStringList taskIdFields(const QString &taskID)
{
    return taskID.split(QLatin1Char('#'));
}

// Only the scene's file name counts, not its folder: two scenes named cube.blend in different
// folders write into the same directory.
QString outputDirectory(const QString &taskID)
{
    return AppPaths::dataFile(taskIdFields(taskID).last()) + QLatin1Char('/');
}

// A Blender that crashed or was stopped still sends a result, without the
// picture: counting it would report a lost frame as done.
bool carriesItsPictures(const Result &result)
{
    // A stereo result needs both views but not the plain picture; saveResultOnHarddisk() skips
    // that one when it is null.
    if (result.stereo3D)
        return !result.leftImage.isNull() && !result.rightImage.isNull();
    return !result.image.isNull();
}

// Written aside and renamed, so that no reader ever sees half a picture and
// a failed write leaves no broken frame behind.
bool writeImage(const QImage &image, const QString &path, const char *format, int quality, QString &reason)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        reason = QStringLiteral("cannot create the directory");
        return false;
    }
    // The data goes to a temporary file that takes the final name at commit(); leaving the
    // function without a commit drops it and keeps an older picture at this path intact.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        reason = file.errorString();
        return false;
    }
    QImageWriter writer(&file, format);
    writer.setQuality(quality);
    if (!writer.write(image)) {
        reason = writer.errorString();
        file.cancelWriting();
        return false;
    }
    // Errors of buffered data may show only here, so a successful write() alone does not mean that
    // the picture is on disk.
    if (!file.commit()) {
        reason = file.errorString();
        return false;
    }
    return true;
}
} // namespace

// What the pool reports of one accepted result's files.
struct Dialog::StoredFrame
{
    QString taskID;
    QString worker;
    bool written = false;
    // This and the reason are filled only when written is false; they name the first file that
    // failed.
    QString failedPath;
    QString reason;
};

void Dialog::saveResultOnHarddisk(Result &result)
{
    // The attempt must exist: takeResultFrom() calls this only after the model accepted the task.
    // The name is copied because the pool's work outlasts this call.
    const QString worker = jobModel.attempt(result.taskID)->worker;
    if (!carriesItsPictures(result)) {
        ui->txtConsole->appendPlainText(QStringLiteral("Result without its picture not stored, TaskID: ")
                                        + result.taskID);
        // No file is written, so the failure is applied at once and takes no sequence number. It
        // is noted before liveWorkersFor() is asked, so that the verdict rests on the workers as
        // they stand after it.
        noteWorkerFailure(result.taskID);
        applyVerdict(result.taskID,
                     jobModel.storeFailed(result.taskID, QStringLiteral("no picture (Blender failed on the worker)"),
                                          liveWorkersFor(result.taskID)));
        return;
    }
    if (result.stereo3D) {
        qDebug().noquote() << QStringLiteral("Saving 3D Rendering... (%1x%2) and (%3x%4)")
                                  .arg(result.leftImage.width())
                                  .arg(result.leftImage.height())
                                  .arg(result.rightImage.width())
                                  .arg(result.rightImage.height());
    }

    const QString directory = outputDirectory(result.taskID);
    // Frame 12 gives "render12.jpg", the name that the pattern render%d.jpg in packToVideo() looks
    // for; changing one means changing the other.
    const QString fileName = QStringLiteral("render") + taskIdFields(result.taskID).at(1) + QStringLiteral(".jpg");
    QList<QPair<QImage, QString>> files{{result.image, directory + QStringLiteral("render2d/") + fileName}};
    if (result.stereo3D) {
        files.append({result.leftImage, directory + QStringLiteral("render3d/left/") + fileName});
        files.append({result.rightImage, directory + QStringLiteral("render3d/right/") + fileName});
    }
    const QString thumbnail = AppPaths::dataFile(QStringLiteral("htdocs/images/thumb.jpg"));
    // A stereo result may come without its plain picture; its left view
    // stands for it on the page.
    const QImage picture = result.image.isNull() ? result.leftImage : result.image;
    const QString taskID = result.taskID;

    // Numbers follow the order in which results were accepted. Every number taken must end up in
    // finishedWrites, or the outcomes behind it would wait forever; that is why failed writes
    // return an outcome too.
    const quint64 sequence = nextWriteSequence++;
    auto *watcher = new QFutureWatcher<StoredFrame>(this);
    // Writes may end in any order but are applied in sequence: if 8 ends before 7, it waits in the
    // map, and the end of 7 applies both. The slot runs in the dialog's thread, so the model, the
    // journal and the widgets are not touched from the pool.
    connect(watcher, &QFutureWatcher<StoredFrame>::finished, this, [this, watcher, sequence] {
        finishedWrites.insert(sequence, QSharedPointer<StoredFrame>::create(watcher->result()));
        watcher->deleteLater();
        for (auto next = finishedWrites.find(nextAppliedSequence); next != finishedWrites.end();
             next = finishedWrites.find(nextAppliedSequence)) {
            // The shared pointer keeps the outcome alive after its map entry is erased.
            const QSharedPointer<StoredFrame> outcome = next.value();
            finishedWrites.erase(next);
            ++nextAppliedSequence;
            applyStoredFrame(*outcome);
        }
    });
    // Set after the connection, so that a quick write cannot finish unheard. The lambda works on
    // copies and uses no member of the dialog, as it runs on a pool thread.
    watcher->setFuture(QtConcurrent::run([files, thumbnail, picture, taskID, worker] {
        StoredFrame outcome;
        outcome.taskID = taskID;
        outcome.worker = worker;
        outcome.written = true;
        for (const auto &file : files) {
            if (file.first.isNull())
                continue;
            // The first failure ends the work, and files written before it stay: a stereo frame
            // whose left view fails may already have its plain picture on disk, yet counts as not
            // stored.
            if (!writeImage(file.first, file.second, "jpg", frameQuality, outcome.reason)) {
                outcome.written = false;
                outcome.failedPath = file.second;
                return outcome;
            }
        }
        QString thumbnailReason;
        // The height follows the width: 1200x800 becomes 300x200. A thumbnail that cannot be
        // written is only warned about, as the frame itself is already safe on disk.
        if (!writeImage(picture.scaledToWidth(thumbnailWidth, Qt::SmoothTransformation), thumbnail, "jpg",
                        thumbnailQuality, thumbnailReason))
            qWarning().noquote() << "could not write the thumbnail" << thumbnail << thumbnailReason;
        return outcome;
    }));
}

void Dialog::applyStoredFrame(const StoredFrame &outcome)
{
    const QString jobID = jobModel.jobOfTask(outcome.taskID);
    if (!outcome.written) {
        const QString line = QStringLiteral("Frame not stored, could not write %1: %2, TaskID: %3")
                                 .arg(outcome.failedPath, outcome.reason, outcome.taskID);
        ui->txtConsole->appendPlainText(line);
        serverMsgLogger(line);
        noteWorkerFailure(outcome.taskID);
        applyVerdict(outcome.taskID,
                     jobModel.storeFailed(outcome.taskID, QStringLiteral("could not write ") + outcome.failedPath
                                                              + QStringLiteral(": ") + outcome.reason,
                                          liveWorkersFor(outcome.taskID)));
        return;
    }

    // Comes before the reads below: the render times and frame counts shown must include this
    // frame.
    const bool jobEnded = jobModel.frameStored(outcome.taskID, QDateTime::currentMSecsSinceEpoch());
    workerRoster.taskStored(outcome.worker, jobID, jobModel.frameOfTask(outcome.taskID));
    // Journaled only once the pictures are on disk. A crash in between makes a resumed job render
    // the frame again; the other order could skip a frame that has no picture.
    jobJournal.frameStored(jobID, jobModel.frameOfTask(outcome.taskID));
    serverMsgLogger(QStringLiteral("Saving file with TaskID: ") + outcome.taskID);

    const JobModel::Job *job = jobModel.job(jobID);
    const int renderTime = job->renderTimes.isEmpty() ? 0 : job->renderTimes.last();
    taskRenderTimeManager(renderTime);
    const int framesInJob = job->frameCount();
    const int framesOutstanding = job->count(JobModel::FrameState::Waiting) + job->count(JobModel::FrameState::Out);

    latestThumbnail = QStringLiteral("images/thumb.jpg");
    emit setCurrentRenderThumbnail(latestThumbnail);
    emit setCurrentRenderTime(renderTime);
    // Every waiting or sent frame is taken to last as long as the latest one, one after another,
    // whatever the number of workers. The cast comes first because the product can outgrow an int:
    // 30000 frames at 100000 make 3000000000.
    emit setRemainingRenderTime(qint64(framesOutstanding) * renderTime);
    emit setJobName(jobID);
    emit setFramesRendered(QString::number(job->count(JobModel::FrameState::Stored)));
    emit setFramesTotal(QString::number(framesInJob));
    emit setRenderNodes(tasksOut());

    if (jobEnded)
        completeJobIfEnded(jobID);
}

// A job ends when each of its frames is stored or failed; it is announced
// once.
void Dialog::completeJobIfEnded(const QString &jobID)
{
    const JobModel::Job *job = jobModel.job(jobID);
    // A finish time other than 0 marks a job already announced, so calling this again is harmless.
    // resumeJob() relies on these checks too, when a resumed job has no frame left to render.
    if (!job || job->cancelled || !job->ended() || job->finishedMs != 0)
        return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    jobModel.setFinished(jobID, now);
    jobJournal.finished(jobID, now);
    resendCounter = 0;
    taskHandler.setJobCount(-1);

    const QList<int> failed = job->failedFrames();
    if (failed.isEmpty()) {
        ui->txtConsole->appendPlainText(QStringLiteral("project ") + jobID + QStringLiteral(" finished successfuly"));
        // Called even when no video was asked for: packToVideo() prints its command line first and
        // checks the setting after that.
        packToVideo(jobID);
        return;
    }
    QStringList frames;
    for (int frame : failed)
        frames << QString::number(frame);
    const QString line = QStringLiteral("project %1 finished, %2 of %3 frames failed: %4")
                             .arg(jobID)
                             .arg(failed.size())
                             .arg(job->frameCount())
                             .arg(frames.join(QStringLiteral(", ")));
    ui->txtConsole->appendPlainText(line);
    serverMsgLogger(line);
    // A video needs every frame, as ffmpeg's numbered input ends at a gap.
    if (job->settings.video)
        ui->txtConsole->appendPlainText(QStringLiteral("No video for project ") + jobID
                                        + QStringLiteral(": it has failed frames"));
}

void Dialog::packToVideo(const QString &jobID)
{
    const JobModel::Job *job = jobModel.job(jobID);
    // Must name the folder that outputDirectory() gives for the job's tasks, hence the same cut at
    // the last "#".
    const QString frames = AppPaths::dataFile(job->sceneName.split(QLatin1Char('#')).last()) + QStringLiteral("/render2d/");
    const QString framePattern = frames + QStringLiteral("render%d.jpg");
    // This line is for the user to read or copy; the command run below has its own arguments and
    // output name.
    ui->txtConsole->appendPlainText(QStringLiteral("ffmpeg -r 25 -i ") + framePattern + QLatin1Char(' ') + frames
                                    + QStringLiteral("TALVE.avi"));
    if (!job->settings.video)
        return;

    // One argument per path, so blanks in a path stay inside it. Jobs of one
    // scene share render2d: the job's own first frame and frame count keep
    // another job's frames out of its video.
    const QStringList arguments{
        QStringLiteral("-nostdin"),
        QStringLiteral("-y"),
        QStringLiteral("-r"),
        QStringLiteral("25"),
        QStringLiteral("-start_number"),
        QString::number(job->settings.startFrame),
        QStringLiteral("-i"),
        framePattern,
        QStringLiteral("-frames:v"),
        QString::number(job->frameCount()),
        QStringLiteral("-pix_fmt"),
        QStringLiteral("yuv420p"),
        frames + QStringLiteral("render_2dVideo.mp4"),
    };
    // With a first frame of 10 and 5 frames, ffmpeg reads render10.jpg to render14.jpg. It runs
    // detached: nothing here waits for it, it outlives the server, and "-y" lets it replace an
    // earlier video without asking.
    QProcess::startDetached(QStringLiteral("ffmpeg"), arguments);
    ui->txtConsole->appendPlainText(QStringLiteral("project rendering Video"));
}
