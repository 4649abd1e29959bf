// The queue that survives a restart: every job event goes to the journal,
// and entering Server mode offers to resume the jobs a closed, crashed or
// powered-off server left unfinished.
#include "app/dialog.h"

#include <QDateTime>

#include "ui_dialog.h"

// Read before the journal opens: opening sets a damaged end aside.
void Dialog::openJobJournal()
{
    if (jobJournal.isOpen())
        return;
    const JobJournal::Reading reading = JobJournal::read(jobJournal.path());
    if (reading.damagedLine > 0) {
        const QString line = QStringLiteral("Job journal %1 is damaged at line %2 (%3): read up to there")
                                 .arg(jobJournal.path())
                                 .arg(reading.damagedLine)
                                 .arg(reading.damage);
        ui->txtConsole->appendPlainText(line);
        serverMsgLogger(line);
    }
    resumableJobs.clear();
    QStringList names;
    for (const JobJournal::Entry &entry : reading.jobs) {
        if (entry.unfinished() && !jobModel.job(entry.jobID)) {
            resumableJobs << entry;
            names << entry.jobID;
        }
    }
    if (!jobJournal.open()) {
        const QString line = QStringLiteral("Job journal %1 cannot be written: %2")
                                 .arg(jobJournal.path(), jobJournal.errorString());
        ui->txtConsole->appendPlainText(line);
        serverMsgLogger(line);
    }
    ui->btn_resumeJobs->setVisible(!resumableJobs.isEmpty());
    if (resumableJobs.isEmpty()) {
        ui->lbl_resume->clear();
        return;
    }
    const QString line = QStringLiteral("Unfinished jobs of the last run: ") + names.join(QStringLiteral("; "));
    ui->txtConsole->appendPlainText(line);
    ui->lbl_resume->setText(QStringLiteral("%1 unfinished jobs of the last run").arg(resumableJobs.size()));
}

// A resumed job keeps its identifier, so its frames land where they did; it
// queues only the frames not stored yet. A scene that changed or went since
// cannot give the frames that job had.
void Dialog::onBtnResumeJobsClicked()
{
    const QList<JobJournal::Entry> entries = resumableJobs;
    resumableJobs.clear();
    ui->btn_resumeJobs->setVisible(false);
    ui->lbl_resume->clear();
    for (const JobJournal::Entry &entry : entries) {
        sceneLoader->load(entry.settings.scenePath,
                          [this, entry](const SceneLoader::Scene &scene) { resumeJob(entry, scene); });
    }
}

void Dialog::resumeJob(const JobJournal::Entry &entry, const SceneLoader::Scene &scene)
{
    QString refusal;
    if (!scene.read)
        refusal = QStringLiteral("its scene file %1 is gone").arg(entry.settings.scenePath);
    else if (scene.digest != entry.digest)
        refusal = QStringLiteral("its scene file %1 has changed since").arg(entry.settings.scenePath);
    if (!refusal.isEmpty()) {
        const QString line = QStringLiteral("Job %1 not resumed: %2").arg(entry.jobID, refusal);
        ui->txtConsole->appendPlainText(line);
        serverMsgLogger(line);
        return;
    }
    const JobModel::Job &job = jobModel.addJob(entry.jobID, entry.settings, scene.bytes, entry.submittedMs, scene.digest);
    jobModel.restoreStoredFrames(entry.jobID, entry.storedFrames);
    jobJournal.submitted(job);
    QList<int> waiting;
    for (const JobModel::Frame &frame : job.frames) {
        if (!frame.stored)
            waiting << frame.number;
    }
    ui->txtConsole->appendPlainText(QStringLiteral("Job %1 resumed: %2 of %3 frames to render")
                                        .arg(entry.jobID)
                                        .arg(waiting.size())
                                        .arg(job.frameCount()));
    if (waiting.isEmpty())
        completeJobIfEnded(entry.jobID);
    else
        queueFrames(job, waiting);
    refreshFarmViews();
}

void Dialog::queueFrames(const JobModel::Job &job, const QList<int> &frames)
{
    for (int frame : frames)
        taskHandler.addTask(activeJobCount(), job.settings.priority, frame, job.frameCount(), QStringLiteral("BLENDER"),
                            job.settings.cpu, job.settings.stereo3D, job.settings.scenePath, job.id);
}
