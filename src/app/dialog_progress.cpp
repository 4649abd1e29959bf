// What the farm is doing, in both views of the Server tab: the current job's
// bar with its time left, the workers at work, and the line a job's end
// leaves, which the desktop shows too.
#include "app/dialog.h"

#include "app/desktopnotifier.h"
#include "ui_dialog.h"

namespace {
const QString finishedStyle = QStringLiteral("color: #7ec87e;");
const QString failedStyle = QStringLiteral("color: #e07a7a;");
// About three lines of the Server tab: a job whose hundred frames failed
// for many reasons must not push the window off the screen.
const int endLineShown = 180;

// Whole seconds, rounded up: "0:00:21", "27:03:10".
QString timeLeft(qint64 ms)
{
    const qint64 seconds = (ms + 999) / 1000;
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600)
        .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}
} // namespace

void Dialog::showJobProgress(const QString &jobID, const QString &state, int stored, int failed, int total,
                             qint64 etaMs)
{
    const JobModel::Job *job = serverEngine->jobs().job(jobID);
    ui->lbl_job->setText(QStringLiteral("%1: %2").arg(job ? job->displayName() : jobID, state));
    ui->lbl_job->setToolTip(jobID);
    ui->pb_job->setMaximum(qMax(1, total));
    ui->pb_job->setValue(qMin(stored, total));
    QString format = QStringLiteral("%v of %m frames stored");
    if (failed > 0)
        format += QStringLiteral(", %1 failed").arg(failed);
    if (etaMs >= 0)
        format += QStringLiteral(", ETA ") + timeLeft(etaMs);
    ui->pb_job->setFormat(format);
}

void Dialog::showWorkersAtWork(int workers)
{
    ui->lbl_workersAtWork->setText(QStringLiteral("Workers at work: %1").arg(workers));
}

void Dialog::showJobEnd(bool allStored, const QString &line)
{
    ui->lbl_jobEnd->setStyleSheet(allStored ? finishedStyle : failedStyle);
    ui->lbl_jobEnd->setText(line.size() <= endLineShown ? line : line.left(endLineShown - 1) + QChar(0x2026));
    ui->lbl_jobEnd->setToolTip(line);
    ui->lbl_jobEnd->show();
    notifier->notify(allStored ? QStringLiteral("Render job finished")
                               : QStringLiteral("Render job finished with failed frames"),
                     line);
}
