#ifndef VIDEOMAKER_H
#define VIDEOMAKER_H

#include <QObject>

#include "scheduling/jobmodel.h"

class ServerConsole;

// The video of a finished job, made by ffmpeg from the job's own frames in
// the scene's render2d folder. ffmpeg runs on its own; the server does not
// wait for it.
class VideoMaker : public QObject
{
    Q_OBJECT

public:
    explicit VideoMaker(ServerConsole &console, QObject *parent = nullptr);

    void make(const JobModel::Job &job);

private:
    ServerConsole &console;
};

#endif // VIDEOMAKER_H
