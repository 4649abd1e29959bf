// Storing accepted results, completing jobs and making their video.
#include "app/dialog.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QProcess>
#include <QSaveFile>

#include "app/apppaths.h"
#include "transport/result.h"
#include "ui_dialog.h"

namespace {
const int frameQuality = 100;
const int thumbnailQuality = 75;
const int thumbnailWidth = 300;
const int taskIdParts = 4;

// Send time, frame, frame count and scene file name; a scene file name
// containing "#" leaves only its last piece.
QStringList taskIdFields(const QString &taskID)
{
    return taskID.split(QLatin1Char('#'));
}

QString outputDirectory(const QStringList &fields)
{
    return AppPaths::dataFile(fields.last()) + QLatin1Char('/');
}

// A Blender that crashed or was stopped still sends a result, without the
// picture: counting it would report a lost frame as done.
bool carriesItsPictures(const Result &result)
{
    if (result.stereo3D)
        return !result.leftImage.isNull() && !result.rightImage.isNull();
    return !result.image.isNull();
}

bool writeFrame(const QImage &image, const QString &directory, const QString &fileName)
{
    if (image.isNull())
        return false;
    QDir().mkpath(directory);
    if (image.save(directory + fileName, nullptr, frameQuality))
        return true;
    qWarning().noquote() << "could not write" << directory + fileName;
    return false;
}

// Written aside and renamed, so that a page request on a pool thread never
// gets half a picture.
void writeThumbnail(const QImage &image)
{
    if (image.isNull())
        return;
    const QString directory = AppPaths::dataFile(QStringLiteral("htdocs/images"));
    QDir().mkpath(directory);
    QSaveFile file(directory + QStringLiteral("/thumb.jpg"));
    if (!file.open(QIODevice::WriteOnly)
        || !image.scaledToWidth(thumbnailWidth, Qt::SmoothTransformation).save(&file, "JPG", thumbnailQuality)
        || !file.commit())
        qWarning().noquote() << "could not write the thumbnail in" << directory;
}
} // namespace

bool Dialog::saveResultOnHarddisk(Result &result)
{
    const QStringList fields = taskIdFields(result.taskID);
    if (fields.size() < taskIdParts) {
        ui->txtConsole->appendPlainText(QStringLiteral("Result not stored, malformed TaskID: ") + result.taskID);
        return false;
    }
    if (!carriesItsPictures(result)) {
        ui->txtConsole->appendPlainText(QStringLiteral("Result without its picture not stored, TaskID: ")
                                        + result.taskID);
        return false;
    }

    const QString directory = outputDirectory(fields);
    QDir().mkpath(directory);
    const QString fileName = QStringLiteral("render") + fields.at(1) + QStringLiteral(".jpg");
    if (result.stereo3D) {
        qDebug().noquote() << QStringLiteral("Saving 3D Rendering... (%1x%2) and (%3x%4)")
                                  .arg(result.leftImage.width())
                                  .arg(result.leftImage.height())
                                  .arg(result.rightImage.width())
                                  .arg(result.rightImage.height());
    }
    const bool frameWritten = writeFrame(result.image, directory + QStringLiteral("render2d/"), fileName);
    if (result.stereo3D) {
        writeFrame(result.leftImage, directory + QStringLiteral("render3d/left/"), fileName);
        writeFrame(result.rightImage, directory + QStringLiteral("render3d/right/"), fileName);
    }

    bool frameIsNumber = false;
    const int frame = fields.at(1).toInt(&frameIsNumber);
    if (frameWritten && frameIsNumber
        && (!firstStoredFrames.contains(result.jobID) || frame < firstStoredFrames.value(result.jobID)))
        firstStoredFrames.insert(result.jobID, frame);

    activeJobs.insert(result.jobID, activeJobs.value(result.jobID) - 1);
    sentTasks.remove(result.taskID);

    const qint64 renderTime = QDateTime::currentMSecsSinceEpoch() - qint64(fields.at(0).toULongLong());
    taskRenderTimeManager(int(renderTime));

    const int framesInJob = fields.at(2).toInt();
    const int framesOutstanding = activeJobs.value(result.jobID);

    writeThumbnail(result.image);

    emit setCurrentRenderThumbnail(QStringLiteral("images/thumb.jpg"));
    emit setCurrentRenderTime(renderTime);
    emit setRemainingRenderTime(qint64(framesOutstanding) * renderTime);
    emit setJobName(result.jobID);
    emit setFramesRendered(QString::number(framesInJob - framesOutstanding));
    emit setFramesTotal(QString::number(framesInJob));

    --numRenderNodes;
    emit setRenderNodes(numRenderNodes);

    checkResultComplete(result);
    return true;
}

// A job is done when its own outstanding count reaches 0: the server-wide
// resendCounter mixes the results of jobs that run side by side.
void Dialog::checkResultComplete(Result &result)
{
    const auto job = activeJobs.constFind(result.jobID);
    if (job == activeJobs.constEnd() || job.value() != 0)
        return;

    resendCounter = 0;
    ui->txtConsole->appendPlainText(QStringLiteral("project ") + result.jobID
                                    + QStringLiteral(" finished successfuly"));
    activeJobs.remove(result.jobID);
    taskHandler.setJobCount(-1);
    packToVideo(result);
    firstStoredFrames.remove(result.jobID);
}

void Dialog::packToVideo(Result &result)
{
    const QString frames = outputDirectory(taskIdFields(result.taskID)) + QStringLiteral("render2d/");
    const QString framePattern = frames + QStringLiteral("render%d.jpg");
    ui->txtConsole->appendPlainText(QStringLiteral("ffmpeg -r 25 -i ") + framePattern + QLatin1Char(' ') + frames
                                    + QStringLiteral("TALVE.avi"));
    if (!ui->cb_ffmpeg->isChecked())
        return;

    // One argument per path, so blanks in a path stay inside it; the first
    // frame, overwriting and 4:2:0 make a video of every job that players
    // accept.
    const QStringList arguments{
        QStringLiteral("-nostdin"),
        QStringLiteral("-y"),
        QStringLiteral("-r"),
        QStringLiteral("25"),
        QStringLiteral("-start_number"),
        QString::number(firstStoredFrames.value(result.jobID)),
        QStringLiteral("-i"),
        framePattern,
        QStringLiteral("-pix_fmt"),
        QStringLiteral("yuv420p"),
        frames + QStringLiteral("render_2dVideo.mp4"),
    };
    QProcess::startDetached(QStringLiteral("ffmpeg"), arguments);
    ui->txtConsole->appendPlainText(QStringLiteral("project rendering Video"));
}
