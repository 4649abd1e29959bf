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
#include "server/serversettings.h"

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

bool encodeImage(const QImage &image, const char *format, int quality, QByteArray &encoded, QString &reason)
{
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    if (writer.write(image))
        return true;
    reason = writer.errorString();
    return false;
}

// Written aside under a name of its own, then renamed once the file on disk
// holds every byte: no reader ever sees half a picture, and a write the disk
// cut short (a buffered file may report that only after its name was taken)
// leaves no broken frame behind.
bool writeEncoded(const QByteArray &encoded, const QString &path, QString &reason)
{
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

// The files leave the frame as they reach the disk, so a frame cut short
// keeps only what is still missing. The thumbnail is the page's, not the
// frame's: failing it stores the frame all the same.
bool writeFrame(HeldFrames::Frame &frame, QString &failedPath, QString &reason)
{
    while (!frame.files.isEmpty()) {
        const HeldFrames::File &file = frame.files.first();
        if (!writeEncoded(file.bytes, file.path, reason)) {
            failedPath = file.path;
            return false;
        }
        frame.files.removeFirst();
    }
    QString thumbnailReason;
    if (!frame.thumbnail.bytes.isEmpty() && !writeEncoded(frame.thumbnail.bytes, frame.thumbnail.path, thumbnailReason))
        qWarning().noquote() << "could not write the thumbnail" << frame.thumbnail.path << thumbnailReason;
    return true;
}
} // namespace

// What the pool reports of one frame's files.
struct ResultIntake::StoredFrame
{
    // With the pictures not on disk yet.
    HeldFrames::Frame frame;
    bool fromHeld = false;
    bool written = false;
    // A picture that cannot be encoded has nothing to hold.
    bool encoded = true;
    QString failedPath;
    QString reason;
};

ResultIntake::ResultIntake(JobModel &jobs, WorkerRoster &roster, JobJournal &journal, ServerConsole &console,
                           Dispatcher &dispatcher, const ServerSettings &settings, QObject *parent)
    : QObject(parent)
    , jobs(jobs)
    , roster(roster)
    , journal(journal)
    , console(console)
    , dispatcher(dispatcher)
    , held(settings.heldFrameBytes, settings.heldFrameRetryMs)
{
    connect(&held, &HeldFrames::writeDue, this, &ResultIntake::writeHeldFrames);
    connect(&held, &HeldFrames::countChanged, this, &ResultIntake::heldFramesChanged);
}

QString ResultIntake::latestThumbnail() const
{
    return thumbnail;
}

void ResultIntake::jobCompleted()
{
    storedSinceJobEnd = 0;
}

void ResultIntake::dropHeldFrames(const QString &jobID)
{
    for (const HeldFrames::Frame &frame : held.dropJob(jobID))
        jobs.storeFailed(frame.taskID, QString(), false, 0);
}

const HeldFrames &ResultIntake::heldFrames() const
{
    return held;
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
    switch (jobs.acceptResult(result.taskID, worker, QDateTime::currentMSecsSinceEpoch())) {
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
    const QString jobID = result.jobID;

    startWrite([files, thumbnailPath, picture, taskID, jobID, worker] {
        StoredFrame outcome;
        outcome.frame.taskID = taskID;
        outcome.frame.jobID = jobID;
        outcome.frame.worker = worker;
        for (const auto &file : files) {
            if (file.first.isNull())
                continue;
            HeldFrames::File encoded{file.second, QByteArray()};
            if (!encodeImage(file.first, "jpg", frameQuality, encoded.bytes, outcome.reason)) {
                outcome.encoded = false;
                outcome.failedPath = file.second;
                return QList<StoredFrame>{outcome};
            }
            outcome.frame.files << encoded;
        }
        outcome.frame.thumbnail.path = thumbnailPath;
        QString thumbnailReason;
        if (!encodeImage(picture.scaledToWidth(thumbnailWidth, Qt::SmoothTransformation), "jpg", thumbnailQuality,
                         outcome.frame.thumbnail.bytes, thumbnailReason))
            qWarning().noquote() << "could not encode the thumbnail" << thumbnailReason;
        outcome.written = writeFrame(outcome.frame, outcome.failedPath, outcome.reason);
        return QList<StoredFrame>{outcome};
    });
}

void ResultIntake::writeHeldFrames()
{
    const QList<HeldFrames::Frame> due = held.takeForWriting();
    if (due.isEmpty())
        return;
    startWrite([due] {
        QList<StoredFrame> outcomes;
        bool diskTakes = true;
        for (const HeldFrames::Frame &frame : due) {
            StoredFrame outcome;
            outcome.frame = frame;
            outcome.fromHeld = true;
            // Once one fails the disk is still full: the frames after it wait
            // for the next turn, in their order.
            if (diskTakes)
                diskTakes = outcome.written = writeFrame(outcome.frame, outcome.failedPath, outcome.reason);
            outcomes << outcome;
        }
        return outcomes;
    });
}

void ResultIntake::startWrite(const std::function<QList<StoredFrame>()> &write)
{
    const quint64 sequence = nextWriteSequence++;
    auto *watcher = new QFutureWatcher<QList<StoredFrame>>(this);
    connect(watcher, &QFutureWatcher<QList<StoredFrame>>::finished, this, [this, watcher, sequence] {
        finishedWrites.insert(sequence, QSharedPointer<QList<StoredFrame>>::create(watcher->result()));
        watcher->deleteLater();
        for (auto next = finishedWrites.find(nextAppliedSequence); next != finishedWrites.end();
             next = finishedWrites.find(nextAppliedSequence)) {
            const QSharedPointer<QList<StoredFrame>> outcomes = next.value();
            finishedWrites.erase(next);
            ++nextAppliedSequence;
            apply(*outcomes);
        }
    });
    watcher->setFuture(QtConcurrent::run(write));
}

void ResultIntake::apply(const QList<StoredFrame> &outcomes)
{
    int heldWritten = 0;
    for (const StoredFrame &outcome : outcomes) {
        const QString &taskID = outcome.frame.taskID;
        const JobModel::Job *job = jobs.job(jobs.jobOfTask(taskID));
        const bool cancelled = job && job->cancelled;
        if (outcome.written) {
            if (outcome.fromHeld) {
                held.release(taskID);
                ++heldWritten;
            }
            frameWritten(taskID, outcome.frame.worker);
        } else if (outcome.fromHeld && !cancelled) {
            held.stillHeld(outcome.frame);
        } else if (outcome.fromHeld) {
            held.release(taskID);
            jobs.storeFailed(taskID, QString(), false, 0);
        } else {
            // The worker did its part: a full disk must neither fail the
            // frame nor bar the farm's workers, nor keep the worker waiting.
            roster.taskEnded(outcome.frame.worker, jobs.jobOfTask(taskID), jobs.frameOfTask(taskID));
            if (cancelled || !holdFrame(outcome)) {
                console.sayAndLog(QStringLiteral("Frame not stored, could not write %1: %2, TaskID: %3")
                                      .arg(outcome.failedPath, outcome.reason, taskID));
                dispatcher.applyVerdict(taskID, jobs.storeFailed(taskID, outcome.reason, false,
                                                                 dispatcher.liveWorkersFor(taskID)));
            }
        }
    }
    if (heldWritten > 0) {
        console.sayAndLog(QStringLiteral("Held frames written, there is room again: %1 written, %2 still held")
                              .arg(heldWritten)
                              .arg(held.count()));
    }
}

// The frame waits for the disk in memory, not on the farm: it goes to no
// worker again. One that cannot be encoded, or would take the held frames
// beyond their bound, is not held.
bool ResultIntake::holdFrame(const StoredFrame &outcome)
{
    if (!outcome.encoded || !held.hold(outcome.frame))
        return false;
    console.sayAndLog(QStringLiteral("Frame not stored, could not write %1: %2, TaskID: %3: "
                                     "kept in memory, written once there is room (%4 held)")
                          .arg(outcome.failedPath, outcome.reason, outcome.frame.taskID)
                          .arg(held.count()));
    jobs.frameHeld(outcome.frame.taskID);
    return true;
}

void ResultIntake::frameWritten(const QString &taskID, const QString &worker)
{
    const QString jobID = jobs.jobOfTask(taskID);
    const bool jobEnded = jobs.frameStored(taskID, QDateTime::currentMSecsSinceEpoch());
    roster.taskStored(worker, jobID, jobs.frameOfTask(taskID));
    journal.frameStored(jobID, jobs.frameOfTask(taskID));
    console.log(QStringLiteral("Saving file with TaskID: ") + taskID);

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
