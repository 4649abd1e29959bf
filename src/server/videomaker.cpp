#include "server/videomaker.h"

#include <QProcess>

#include "common/apppaths.h"
#include "server/serverconsole.h"

VideoMaker::VideoMaker(ServerConsole &console, QObject *parent)
    : QObject(parent)
    , console(console)
{
}

void VideoMaker::make(const JobModel::Job &job)
{
    const QString frames = AppPaths::dataFile(job.sceneName.split(QLatin1Char('#')).last()) + QStringLiteral("/render2d/");
    const QString framePattern = frames + QStringLiteral("render%d.jpg");
    console.say(QStringLiteral("ffmpeg -r 25 -i ") + framePattern + QLatin1Char(' ') + frames + QStringLiteral("TALVE.avi"));
    if (!job.settings.video)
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
        QString::number(job.settings.startFrame),
        QStringLiteral("-i"),
        framePattern,
        QStringLiteral("-frames:v"),
        QString::number(job.frameCount()),
        QStringLiteral("-pix_fmt"),
        QStringLiteral("yuv420p"),
        frames + QStringLiteral("render_2dVideo.mp4"),
    };
    QProcess::startDetached(QStringLiteral("ffmpeg"), arguments);
    console.say(QStringLiteral("project rendering Video"));
}
