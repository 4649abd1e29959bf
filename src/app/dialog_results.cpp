// Receiving results on TCP 6682 and accepting those of tasks this server sent.
#include "app/dialog.h"

#include <QDateTime>
#include <QDebug>
#include <QTcpServer>

#include "discovery/peeraddress.h"
#include "records/result.h"
#include "transport/resultreceiver.h"
#include "ui_dialog.h"

void Dialog::tcpRenderedResultSlot()
{
    qDebug() << "Dialog::tcpRenderedResultSlot()";
    while (tcpResultServer->hasPendingConnections())
        resultReceiver->accept(tcpResultServer->nextPendingConnection());
}

// A result is taken for a frame not yet stored from the worker that one of
// the frame's attempts went to, whichever attempt it answers.
void Dialog::checkResultFrom(Result &result, const QHostAddress &peer)
{
    const QString worker = PeerAddress::text(peer);
    takeResultFrom(result, worker);
    // A worker announces itself free right after its upload: the answer may
    // have come before this result, and gets the worker its next task now,
    // once this result has counted (a failure may bar it).
    bool gpu = false;
    if (workerRoster.resultArrived(worker, QDateTime::currentMSecsSinceEpoch(), gpu))
        takeFreeAnswer(worker, gpu);
}

void Dialog::takeResultFrom(Result &result, const QString &worker)
{
    if (jobModel.jobOfTask(result.taskID) != result.jobID) {
        serverMsgLogger(QStringLiteral("Error! Incomming file with unknown TaskID: ") + result.taskID);
        return;
    }
    QString refusal;
    switch (jobModel.acceptResult(result.taskID, worker)) {
    case JobModel::Acceptance::Accept:
        saveResultOnHarddisk(result);
        return;
    case JobModel::Acceptance::UnknownTask:
        serverMsgLogger(QStringLiteral("Error! Incomming file with unknown TaskID: ") + result.taskID);
        return;
    case JobModel::Acceptance::WrongWorker:
        serverMsgLogger(QStringLiteral("Error! Incomming file with TaskID: ") + result.taskID + QStringLiteral(" from ")
                        + worker + QStringLiteral(", but the task was sent to ")
                        + jobModel.attempt(result.taskID)->worker);
        return;
    case JobModel::Acceptance::JobCancelled:
        refusal = QStringLiteral("Result of a cancelled job dropped, TaskID: ");
        break;
    case JobModel::Acceptance::FrameDone:
        refusal = QStringLiteral("Result dropped, its frame is already stored or failed, TaskID: ");
        break;
    }
    ui->txtConsole->appendPlainText(refusal + result.taskID);
    serverMsgLogger(refusal + result.taskID);
    emit setRenderNodes(tasksOut());
}
