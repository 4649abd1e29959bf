#include "server/resultintake.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QImageWriter>
#include <QThread>
#include <QtConcurrent>

#include "common/apppaths.h"
#include "common/diagnostics.h"
#include "discovery/workerroster.h"
#include "records/result.h"
#include "scheduling/jobjournal.h"
#include "scheduling/jobmodel.h"
#include "server/dispatcher.h"
#include "server/serverconsole.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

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

QString outputDirectory(const QString &taskID)
{
    return AppPaths::dataFile(taskIdFields(taskID).last()) + QLatin1Char('/');
}

// A Blender that crashed or was stopped still sends a result, without the
// picture: counting it would report a lost frame as done.
bool carriesItsPictures(const Result &result)
{
    if (result.stereo3D)
        return !result.leftImage.isNull() && !result.rightImage.isNull();
    return !result.image.isNull();
}

// The worker's words go to the console, the log, the journal and the page:
// one line of printable text within the record's bound.
QString workerReason(const QString &text)
{
    QString line = text.left(Result::maxFailureReasonChars);
    for (QChar &c : line) {
        if (!c.isPrint())
            c = QLatin1Char(' ');
    }
    return line.simplified();
}

// Encoded first and written aside under a name of its own, then renamed
// once the file on disk holds every byte: no reader ever sees half a picture,
// and a write the disk cut short (a buffered file may report that only after
// its name was taken) leaves no broken frame behind.
bool writeImage(const QImage &image, const QString &path, const char *format, int quality, QString &reason)
{
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    if (!writer.write(image)) {
        reason = writer.errorString();
        return false;
    }
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        reason = QStringLiteral("cannot create the directory");
        return false;
    }
    // One pool thread writes one file at a time: its own name for the part
    // keeps two writes of the same file (the thumbnail) apart.
    QFile part(path + QStringLiteral(".%1.part").arg(quintptr(QThread::currentThreadId())));
    if (!part.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        reason = part.errorString();
        return false;
    }
    const bool written = part.write(encoded) == encoded.size() && part.flush();
    const QString writeError = part.errorString();
    part.close();
    const qint64 onDisk = QFileInfo(part.fileName()).size();
    if (!written || onDisk != encoded.size()) {
        reason = written ? QStringLiteral("%1 of %2 bytes on disk").arg(onDisk).arg(encoded.size()) : writeError;
        part.remove();
        return false;
    }
    if (std::rename(QFile::encodeName(part.fileName()).constData(), QFile::encodeName(path).constData()) != 0) {
        reason = QString::fromLocal8Bit(std::strerror(errno));
        part.remove();
        return false;
    }
    return true;
}
} // namespace

// What the pool reports of one accepted result's files.
struct ResultIntake::StoredFrame
{
    QString taskID;
    QString worker;
    bool written = false;
    QString failedPath;
    QString reason;
};

ResultIntake::ResultIntake(JobModel &jobs, WorkerRoster &roster, JobJournal &journal, ServerConsole &console,
                           Dispatcher &dispatcher, QObject *parent)
    : QObject(parent)
    , jobs(jobs)
    , roster(roster)
    , journal(journal)
    , console(console)
    , dispatcher(dispatcher)
{
}

QString ResultIntake::latestThumbnail() const
{
    return thumbnail;
}

void ResultIntake::jobCompleted()
{
    storedSinceJobEnd = 0;
}

// A result is taken for a frame not yet stored from the worker that one of
// the frame's attempts went to, whichever attempt it answers.
void ResultIntake::take(Result &result, const QString &worker)
{
    if (result.refusal != Result::Refusal::None) {
        takeRefusal(result, worker);
        return;
    }
    if (jobs.jobOfTask(result.taskID) != result.jobID) {
        console.log(QStringLiteral("Error! Incomming file with unknown TaskID: ") + result.taskID);
        return;
    }
    // Only the worker an attempt is out to speaks for it.
    const JobModel::Attempt *sent = jobs.attempt(result.taskID);
    const bool outToSender = sent && sent->live && sent->worker == worker;
    const QString reason = outToSender ? workerReason(result.failureReason) : QString();
    QString refusal;
    switch (jobs.acceptResult(result.taskID, worker)) {
    case JobModel::Acceptance::Accept:
        store(result, reason);
        return;
    case JobModel::Acceptance::UnknownTask:
        console.log(QStringLiteral("Error! Incomming file with unknown TaskID: ") + result.taskID);
        return;
    case JobModel::Acceptance::WrongWorker:
        console.log(QStringLiteral("Error! Incoming file with TaskID: ") + result.taskID + QStringLiteral(" from ")
                    + worker + QStringLiteral(", but the task was sent to ") + jobs.attempt(result.taskID)->worker);
        return;
    case JobModel::Acceptance::JobCancelled:
        refusal = QStringLiteral("Result of a cancelled job dropped, TaskID: ");
        break;
    case JobModel::Acceptance::FrameDone:
        refusal = QStringLiteral("Result dropped, its frame is already stored or failed, TaskID: ");
        break;
    }
    console.sayAndLog(refusal + result.taskID);
    emit tasksOutChanged(dispatcher.tasksOut());
}

// Only the worker a task is out to may say it will not render it.
void ResultIntake::takeRefusal(const Result &result, const QString &worker)
{
    const JobModel::Attempt *sent = jobs.attempt(result.taskID);
    if (!sent || !sent->live || sent->worker != worker || jobs.jobOfTask(result.taskID) != result.jobID) {
        console.log(QStringLiteral("Refusal of a task not out to %1 dropped, TaskID: %2").arg(worker, result.taskID));
        return;
    }
    dispatcher.taskRefused(result.taskID, result.refusal == Result::Refusal::CannotRender,
                           workerReason(result.failureReason));
}

void ResultIntake::store(Result &result, const QString &reason)
{
    const QString worker = jobs.attempt(result.taskID)->worker;
    if (!carriesItsPictures(result)) {
        const QString failure = QStringLiteral("no picture (Blender failed on the worker)")
                                + (reason.isEmpty() ? QString() : QStringLiteral(": ") + reason);
        const QString said = reason.isEmpty() ? QString() : QStringLiteral(", worker %1: %2").arg(worker, reason);
        console.sayAndLog(QStringLiteral("Result without its picture not stored, TaskID: ") + result.taskID + said);
        dispatcher.noteWorkerFailure(result.taskID);
        dispatcher.applyVerdict(result.taskID, jobs.storeFailed(result.taskID, failure, true,
                                                                dispatcher.liveWorkersFor(result.taskID)));
        return;
    }
    if (result.stereo3D) {
        qCDebug(farmDiagnostics).noquote() << QStringLiteral("Saving 3D Rendering... (%1x%2) and (%3x%4)")
                                  .arg(result.leftImage.width())
                                  .arg(result.leftImage.height())
                                  .arg(result.rightImage.width())
                                  .arg(result.rightImage.height());
    }

    const QString directory = outputDirectory(result.taskID);
    const QString fileName = QStringLiteral("render") + taskIdFields(result.taskID).at(1) + QStringLiteral(".jpg");
    QList<QPair<QImage, QString>> files{{result.image, directory + QStringLiteral("render2d/") + fileName}};
    if (result.stereo3D) {
        files.append({result.leftImage, directory + QStringLiteral("render3d/left/") + fileName});
        files.append({result.rightImage, directory + QStringLiteral("render3d/right/") + fileName});
    }
    const QString thumbnailPath = AppPaths::dataFile(QStringLiteral("htdocs/images/thumb.jpg"));
    // A stereo result may come without its plain picture; its left view
    // stands for it on the page.
    const QImage picture = result.image.isNull() ? result.leftImage : result.image;
    const QString taskID = result.taskID;

    const quint64 sequence = nextWriteSequence++;
    auto *watcher = new QFutureWatcher<StoredFrame>(this);
    connect(watcher, &QFutureWatcher<StoredFrame>::finished, this, [this, watcher, sequence] {
        finishedWrites.insert(sequence, QSharedPointer<StoredFrame>::create(watcher->result()));
        watcher->deleteLater();
        for (auto next = finishedWrites.find(nextAppliedSequence); next != finishedWrites.end();
             next = finishedWrites.find(nextAppliedSequence)) {
            const QSharedPointer<StoredFrame> outcome = next.value();
            finishedWrites.erase(next);
            ++nextAppliedSequence;
            apply(*outcome);
        }
    });
    watcher->setFuture(QtConcurrent::run([files, thumbnailPath, picture, taskID, worker] {
        StoredFrame outcome;
        outcome.taskID = taskID;
        outcome.worker = worker;
        outcome.written = true;
        for (const auto &file : files) {
            if (file.first.isNull())
                continue;
            if (!writeImage(file.first, file.second, "jpg", frameQuality, outcome.reason)) {
                outcome.written = false;
                outcome.failedPath = file.second;
                return outcome;
            }
        }
        QString thumbnailReason;
        if (!writeImage(picture.scaledToWidth(thumbnailWidth, Qt::SmoothTransformation), thumbnailPath, "jpg",
                        thumbnailQuality, thumbnailReason))
            qWarning().noquote() << "could not write the thumbnail" << thumbnailPath << thumbnailReason;
        return outcome;
    }));
}

void ResultIntake::apply(const StoredFrame &outcome)
{
    const QString jobID = jobs.jobOfTask(outcome.taskID);
    if (!outcome.written) {
        console.sayAndLog(QStringLiteral("Frame not stored, could not write %1: %2, TaskID: %3")
                              .arg(outcome.failedPath, outcome.reason, outcome.taskID));
        // The worker did its part: a full disk must neither fail the frame
        // nor bar the farm's workers.
        roster.taskEnded(outcome.worker, jobID, jobs.frameOfTask(outcome.taskID));
        dispatcher.applyVerdict(outcome.taskID, jobs.storeFailed(outcome.taskID, outcome.reason, false,
                                                                 dispatcher.liveWorkersFor(outcome.taskID)));
        return;
    }

    const bool jobEnded = jobs.frameStored(outcome.taskID, QDateTime::currentMSecsSinceEpoch());
    roster.taskStored(outcome.worker, jobID, jobs.frameOfTask(outcome.taskID));
    journal.frameStored(jobID, jobs.frameOfTask(outcome.taskID));
    console.log(QStringLiteral("Saving file with TaskID: ") + outcome.taskID);

    const JobModel::Job *job = jobs.job(jobID);
    const int renderTime = job->renderTimes.isEmpty() ? 0 : job->renderTimes.last();
    ++storedSinceJobEnd;
    console.say(QStringLiteral("resendCounter++ ") + QString::number(storedSinceJobEnd) + QStringLiteral("!!"));
    console.say(QStringLiteral("job render time:") + QString::number(renderTime) + QStringLiteral(" ms!"));
    const int framesOutstanding = job->count(JobModel::FrameState::Waiting) + job->count(JobModel::FrameState::Out);

    thumbnail = QStringLiteral("images/thumb.jpg");
    emit setCurrentRenderThumbnail(thumbnail);
    emit setCurrentRenderTime(renderTime);
    emit setRemainingRenderTime(qint64(framesOutstanding) * renderTime);
    emit setJobName(jobID);
    emit setFramesRendered(QString::number(job->count(JobModel::FrameState::Stored)));
    emit setFramesTotal(QString::number(job->frameCount()));
    emit tasksOutChanged(dispatcher.tasksOut());

    if (jobEnded)
        emit jobMayHaveEnded(jobID);
}
