#include "server/serverengine.h"

#include <QDateTime>
#include <QFileInfo>
#include <QSet>
#include <QTcpServer>
#include <QTimer>

#include <memory>

#include "common/apppaths.h"
#include "common/diagnostics.h"
#include "common/peeraddress.h"
#include "records/result.h"
#include "server/farmstatus.h"
#include "transport/resultreceiver.h"
#include "web/sceneupload.h"

namespace {
// The page's snapshot of the farm follows the jobs and workers at most this
// often: a farm storing many frames a second must not spend its time
// writing JSON.
const int statusRefreshDelayMs = 1000;

QString sceneFileName(const QString &path)
{
    return path.split(QLatin1Char('/')).last();
}

QString orDataFile(const QString &path, const QString &dataFile)
{
    return path.isEmpty() ? AppPaths::dataFile(dataFile) : path;
}

// Ascending frame numbers, runs of three or more as ranges: "1–4, 7, 9".
QString frameList(const QList<int> &frames)
{
    QStringList parts;
    for (int first = 0; first < frames.size();) {
        int last = first;
        while (last + 1 < frames.size() && frames.at(last + 1) == frames.at(last) + 1)
            ++last;
        if (last - first >= 2) {
            parts << QStringLiteral("%1–%2").arg(frames.at(first)).arg(frames.at(last));
        } else {
            for (int i = first; i <= last; ++i)
                parts << QString::number(frames.at(i));
        }
        first = last + 1;
    }
    return parts.join(QStringLiteral(", "));
}

// Frames that failed for the same reasons are named together, so that a
// broken worker's hundred frames make one sentence.
QString jobEndLine(const JobModel::Job &job)
{
    const QList<int> failed = job.failedFrames();
    if (failed.isEmpty())
        return QStringLiteral("Job %1 finished: %2 of %2 frames stored").arg(job.displayName()).arg(job.frameCount());
    QStringList reasonTexts;
    QList<QList<int>> framesOfReasons;
    for (int number : failed) {
        QStringList reasons = job.frames.value(number).failureReasons;
        reasons.removeDuplicates();
        const QString text = reasons.isEmpty() ? QStringLiteral("no reason known") : reasons.join(QStringLiteral("; "));
        int group = reasonTexts.indexOf(text);
        if (group < 0) {
            reasonTexts << text;
            framesOfReasons << QList<int>();
            group = reasonTexts.size() - 1;
        }
        framesOfReasons[group] << number;
    }
    QStringList groups;
    for (int group = 0; group < reasonTexts.size(); ++group) {
        const QList<int> &frames = framesOfReasons.at(group);
        groups << (frames.size() == 1 ? QStringLiteral("Frame ") : QStringLiteral("Frames ")) + frameList(frames)
                      + QStringLiteral(": ") + reasonTexts.at(group) + QLatin1Char('.');
    }
    return QStringLiteral("Job %1 finished with %2 of %3 frames failed. %4")
        .arg(job.displayName())
        .arg(failed.size())
        .arg(job.frameCount())
        .arg(groups.join(QLatin1Char(' ')));
}
} // namespace

ServerEngine::ServerEngine(const ServerSettings &settings, QObject *parent)
    : QObject(parent)
    , config(settings)
    , console(orDataFile(settings.logPath, QStringLiteral("assets/out.txt")))
    , roster(settings.answerSettleMs)
    , journal(orDataFile(settings.journalPath, QStringLiteral("jobs.journal")))
    , sceneStore(QFileInfo(journal.path()).absolutePath() + QStringLiteral("/scenes"))
    , calls(settings.answerSettleMs)
    , registry(roster, calls, console, config)
    , dispatcher(jobModel, roster, taskHandler, journal, console, calls, config)
    , intake(jobModel, roster, journal, console, dispatcher, config)
    , video(console)
{
    sceneLoader = new SceneLoader(this);
    resultServer = new QTcpServer(this);
    resultReceiver = new ResultReceiver(this);
    dispatcher.setResultArriving([this](const QString &worker) {
        return resultReceiver && resultReceiver->receivingFrom(QHostAddress(worker));
    });
    hubTimer = new QTimer(this);
    hubTimer->setInterval(config.hubIntervalMs);
    statusTimer = new QTimer(this);
    statusTimer->setSingleShot(true);
    statusTimer->setInterval(statusRefreshDelayMs);

    connect(&console, &ServerConsole::line, this, &ServerEngine::consoleLine);
    connect(&dispatcher, &Dispatcher::sendProgress, this, &ServerEngine::sendProgress);
    connect(&dispatcher, &Dispatcher::taskSent, this, &ServerEngine::taskSent);
    connect(this, &ServerEngine::taskSent, this, &ServerEngine::logSent, Qt::QueuedConnection);
    connect(&dispatcher, &Dispatcher::tasksOutChanged, this, &ServerEngine::setRenderNodes);
    connect(&dispatcher, &Dispatcher::frameFailed, this, &ServerEngine::completeJobIfEnded);
    // Not from within a dispatch: the hand-out that lost the frame may still run.
    connect(&dispatcher, &Dispatcher::lostFrameQueued, this, [this]() {
        if (!running)
            return;
        dispatcher.dispatch(true, -1);
        dispatcher.dispatch(false, -1);
    }, Qt::QueuedConnection);
    connect(&intake, &ResultIntake::tasksOutChanged, this, &ServerEngine::setRenderNodes);
    connect(&intake, &ResultIntake::jobMayHaveEnded, this, &ServerEngine::completeJobIfEnded);
    connect(&intake, &ResultIntake::heldFramesChanged, this, &ServerEngine::farmChanged);
    connect(&intake, &ResultIntake::setJobName, this, &ServerEngine::setJobName);
    connect(&intake, &ResultIntake::setCurrentRenderThumbnail, this, &ServerEngine::setCurrentRenderThumbnail);
    connect(&intake, &ResultIntake::setCurrentRenderTime, this, &ServerEngine::setCurrentRenderTime);
    connect(&intake, &ResultIntake::setRemainingRenderTime, this, &ServerEngine::setRemainingRenderTime);
    connect(&intake, &ResultIntake::setFramesRendered, this, &ServerEngine::setFramesRendered);
    connect(&intake, &ResultIntake::setFramesTotal, this, &ServerEngine::setFramesTotal);
    connect(&registry, &WorkerRegistry::udpConnectionCPUImpulse, this, &ServerEngine::udpConnectionCPUImpulse);
    connect(&registry, &WorkerRegistry::udpConnectionGPUImpulse, this, &ServerEngine::udpConnectionGPUImpulse);
    connect(
        this, &ServerEngine::udpConnectionCPUImpulse, this, [this](const QString &address) { takeFreeAnswer(address, false); },
        Qt::QueuedConnection);
    connect(
        this, &ServerEngine::udpConnectionGPUImpulse, this, [this](const QString &address) { takeFreeAnswer(address, true); },
        Qt::QueuedConnection);
    connect(&jobModel, &JobModel::jobChanged, this, &ServerEngine::farmChanged);
    connect(&jobModel, &JobModel::jobChanged, this, &ServerEngine::reportProgress);
    connect(&jobModel, &JobModel::attemptSuperseded, this, &ServerEngine::stopSupersededRun);
    connect(&roster, &WorkerRoster::rosterChanged, this, &ServerEngine::farmChanged);
    connect(this, &ServerEngine::farmChanged, statusTimer, [this] {
        if (!statusTimer->isActive())
            statusTimer->start();
    });
    connect(statusTimer, &QTimer::timeout, this, &ServerEngine::publishFarmStatus);
    connect(hubTimer, &QTimer::timeout, this, &ServerEngine::tick, Qt::QueuedConnection);
    connect(resultServer, &QTcpServer::newConnection, this, &ServerEngine::acceptResultConnections);
    connect(resultReceiver, &ResultReceiver::resultReceived, this,
            [this](Result result, QHostAddress peer) { takeResult(result, peer); });
    connect(resultReceiver, &ResultReceiver::reportLine, &console, &ServerConsole::say);

    // The page names the job as the window does; the signal's listeners get
    // its identifier.
    connect(
        this, &ServerEngine::setJobName, this,
        [this](const QString &jobID) {
            const JobModel::Job *job = jobModel.job(jobID);
            webServer.onSetJobName(job ? job->displayName() : jobID);
        },
        Qt::QueuedConnection);
    connect(this, &ServerEngine::setCurrentRenderThumbnail, &webServer, &WebServer::onSetCurrentRenderThumbnail,
            Qt::QueuedConnection);
    connect(this, &ServerEngine::setCurrentRenderTime, &webServer, &WebServer::onSetCurrentRenderTime,
            Qt::QueuedConnection);
    connect(this, &ServerEngine::setRemainingRenderTime, &webServer, &WebServer::onSetRemainingRenderTime,
            Qt::QueuedConnection);
    connect(this, &ServerEngine::setFramesRendered, &webServer, &WebServer::onSetFramesRendered, Qt::QueuedConnection);
    connect(this, &ServerEngine::setFramesTotal, &webServer, &WebServer::onSetFramesTotal, Qt::QueuedConnection);
    connect(this, &ServerEngine::setRenderNodes, &webServer, &WebServer::onSetRenderNodes, Qt::QueuedConnection);
    connect(this, &ServerEngine::setFarmStatus, &webServer, &WebServer::onSetFarmStatus, Qt::QueuedConnection);
    setFarmKey(config.farmKey);
    connect(&webServer, &WebServer::controlRequested, this, &ServerEngine::takeControlRequest);
    QStringList documentRoots{AppPaths::dataFile(QStringLiteral("htdocs")), AppPaths::htdocsDirectory()};
    documentRoots.removeDuplicates();
    webServer.setDocumentRoots(documentRoots);
}

ServerEngine::~ServerEngine()
{
    // Before anything of the engine goes: no upload, decode or scene read may
    // reach it afterwards, and results still decoding are dropped whole.
    resultReceiver->stop();
    delete resultReceiver;
    resultReceiver = nullptr;
    delete resultServer;
    resultServer = nullptr;
    delete sceneLoader;
    sceneLoader = nullptr;
    // The journal does not offer an ended job again, nor its failed frames.
    for (const QString &jobID : jobModel.jobIDs()) {
        if (jobModel.job(jobID)->ended())
            sceneStore.remove(jobID);
    }

    QString dump = QStringLiteral("Server dumped: \n");
    for (const QString &jobID : jobModel.jobIDs()) {
        if (!jobModel.job(jobID)->ended())
            dump += jobID + QStringLiteral("; \n");
    }
    console.log(dump);
}

void ServerEngine::start()
{
    openJournal();
    registry.start();
    if (!resultServer->isListening())
        resultServer->listen(QHostAddress::Any, config.resultPort);
    registry.callWorkers();
    registry.callWithDigest();
    hubTimer->start();
    console.log(QStringLiteral("Server running since: ")
                + QDateTime::currentDateTime().toString(QStringLiteral("dd/MM/yyyy hh:mm:ss")));
    console.log(QStringLiteral("JobId: projectFileAddress: renderMethod: Stereo3D: ClientIP: "));
    running = true;
    startStatusPage();
}

// A window showing the page must know when the port answers with another
// program's page instead.
void ServerEngine::startStatusPage()
{
    statusPageProblem.clear();
    QString failure;
    if (!config.statusPage || webServer.start(&failure))
        return;
    statusPageProblem = QStringLiteral("Status page not served: ") + failure;
    console.sayAndLog(statusPageProblem);
}

void ServerEngine::stop()
{
    registry.stop();
    hubTimer->stop();
    running = false;
    webServer.stop();
}

bool ServerEngine::isRunning() const
{
    return running;
}

void ServerEngine::setScene(const QString &path)
{
    console.say(path);
    sceneLoader->load(path, [this, path](const SceneStore::Outcome &scene) {
        if (!scene.read) {
            qCDebug(farmDiagnostics) << "Error reading file " << path << "!";
            return;
        }
        offerSceneToCalls(scene.digest);
        qCDebug(farmDiagnostics) << "Hex-Hash: " << scene.digest;
    });
}

QString ServerEngine::submit(const JobModel::Settings &settings, std::function<void(bool)> queued)
{
    const QString jobID = QString::number(QDateTime::currentMSecsSinceEpoch()) + sceneFileName(settings.scenePath);
    // Every task of the job sends the bytes copied now, whatever happens to
    // the file while the job runs; the digest the workers compare is theirs.
    copying.insert(jobID);
    sceneLoader->copy(settings.scenePath, sceneStore.fileOf(jobID),
                      [this, settings, jobID, queued](const SceneStore::Outcome &scene) {
                          copying.remove(jobID);
                          if (!scene.read) {
                              console.say(QStringLiteral("no file selected"));
                          } else if (!scene.ok) {
                              console.sayAndLog(QStringLiteral("Job %1 not queued: its scene cannot be kept in %2: %3")
                                                    .arg(jobID, sceneStore.folder(), scene.error));
                          } else {
                              queueJob(jobID, settings, scene);
                          }
                          if (queued)
                              queued(scene.read && scene.ok);
                      });
    return jobID;
}

// A submitted job takes the path of a dropped one. The job renders and
// resumes from its own copy of the scene, so the upload goes once the copy is
// made. The answer waits until the job is queued, and the page's snapshot
// shows it by then.
void ServerEngine::takeControlRequest(quint64 ticket, const ControlRequest &request)
{
    switch (request.action) {
    case ControlRequest::Action::Submit: {
        auto jobID = std::make_shared<QString>();
        *jobID = submit(request.settings, [this, ticket, jobID, request](bool queued) {
            SceneUpload::removeKept(request.settings.scenePath);
            if (!queued) {
                webServer.answerControl(ticket, 500, QStringLiteral("the server could not read the scene it took"));
                return;
            }
            console.sayAndLog(QStringLiteral("Job %1 submitted from the command line: frames %2 to %3")
                                  .arg(*jobID)
                                  .arg(request.settings.startFrame)
                                  .arg(request.settings.endFrame));
            publishFarmStatus();
            webServer.answerControl(ticket, 200, *jobID);
        });
        return;
    }
    case ControlRequest::Action::Cancel:
        if (cancel(request.jobID))
            webServer.answerControl(ticket, 200, QStringLiteral("Job %1 cancelled").arg(request.jobID));
        else
            webServer.answerControl(ticket, 404, QStringLiteral("no job %1 that has not ended").arg(request.jobID));
        return;
    case ControlRequest::Action::RetryFailed:
        if (retryFailed(request.jobID))
            webServer.answerControl(ticket, 200,
                                    QStringLiteral("Job %1: its failed frames are queued again").arg(request.jobID));
        else
            webServer.answerControl(ticket, 404, QStringLiteral("no job %1 with failed frames").arg(request.jobID));
        return;
    }
}

// While a job renders the calls carry the scene of the job whose frames go
// out next (Dispatcher::followWaitingJob); a dropped or submitted scene only
// when none does.
void ServerEngine::offerSceneToCalls(const QString &digest)
{
    if (dispatcher.activeJobCount() == 0)
        calls.setScene(digest);
}

void ServerEngine::queueJob(const QString &jobID, const JobModel::Settings &settings, const SceneStore::Outcome &scene)
{
    offerSceneToCalls(scene.digest);
    const JobModel::Job &job = jobModel.addJob(jobID, settings, sceneStore.fileOf(jobID), scene.size, scene.digest,
                                               QDateTime::currentMSecsSinceEpoch());
    journal.submitted(job);
    QList<int> frames;
    for (int frame = settings.startFrame; frame <= settings.endFrame; ++frame)
        frames << frame;
    dispatcher.queueFrames(job, frames);
    console.say(QStringLiteral("file in queue"));
    // Workers listed free already start now, not at the hub's next tick.
    dispatcher.dispatch(settings.cpu, -1);
}

bool ServerEngine::cancel(const QString &jobID)
{
    const JobModel::Job *job = jobModel.job(jobID);
    if (!job || job->ended())
        return false;
    // A picture already being written is stored all the same.
    int outstanding = 0;
    for (const JobModel::Frame &frame : job->frames)
        outstanding += frame.liveAttempts();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    jobModel.cancelJob(jobID, now);
    const int held = intake.heldFrames().count(jobID);
    intake.dropHeldFrames(jobID);
    journal.cancelled(jobID, now);
    sceneStore.remove(jobID);
    const int removed = taskHandler.removeJobTasks(jobID);
    taskHandler.setJobCount(-1);
    console.sayAndLog(QStringLiteral("project %1 cancelled: %2 waiting tasks removed, %3 results still out will be dropped")
                          .arg(jobID)
                          .arg(removed)
                          .arg(outstanding));
    if (held > 0)
        console.sayAndLog(QStringLiteral("project %1: %2 frames held for the disk dropped").arg(jobID).arg(held));
    emit setRenderNodes(tasksOut());
    publishFarmStatus();
    return true;
}

bool ServerEngine::retryFailed(const QString &jobID)
{
    const JobModel::Job *job = jobModel.job(jobID);
    if (!job)
        return false;
    const QList<int> frames = jobModel.retryFailedFrames(jobID);
    if (frames.isEmpty())
        return false;
    // The journal takes the job up again as a job submitted anew.
    journal.submitted(*job);
    dispatcher.queueFrames(*job, frames);
    QStringList numbers;
    for (int frame : frames)
        numbers << QString::number(frame);
    console.sayAndLog(
        QStringLiteral("project %1: failed frames queued again: %2").arg(jobID, numbers.join(QStringLiteral(", "))));
    publishFarmStatus();
    return true;
}

// Read before the journal opens: opening sets a damaged end aside.
void ServerEngine::openJournal()
{
    if (journal.isOpen())
        return;
    const JobJournal::Reading reading = JobJournal::read(journal.path());
    if (reading.damagedLine > 0) {
        console.sayAndLog(QStringLiteral("Job journal %1 is damaged at line %2 (%3): read up to there")
                              .arg(journal.path())
                              .arg(reading.damagedLine)
                              .arg(reading.damage));
    }
    resumable.clear();
    QStringList names;
    for (const JobJournal::Entry &entry : reading.jobs) {
        if (entry.unfinished() && !jobModel.job(entry.jobID)) {
            resumable << entry;
            names << entry.jobID;
        }
    }
    if (!journal.open()) {
        console.sayAndLog(
            QStringLiteral("Job journal %1 cannot be written: %2").arg(journal.path(), journal.errorString()));
        journalBehindSaid = true;
    }
    if (!resumable.isEmpty())
        console.say(QStringLiteral("Unfinished jobs of the last run: ") + names.join(QStringLiteral("; ")));
    // Copies of jobs that ended, or were cut short, while no server ran.
    QSet<QString> kept;
    for (const JobJournal::Entry &entry : qAsConst(resumable))
        kept << entry.jobID;
    for (const QString &jobID : jobModel.jobIDs())
        kept << jobID;
    for (const QString &jobID : qAsConst(copying))
        kept << jobID << QFileInfo(sceneStore.fileOf(jobID) + QStringLiteral(".part")).fileName();
    sceneStore.removeAllBut(kept);
    emit resumableJobsChanged();
}

QList<JobJournal::Entry> ServerEngine::resumableJobs() const
{
    return resumable;
}

// A resumed job keeps its identifier, so its frames land where they did; it
// queues only the frames not stored yet. It renders the copy of its scene
// kept in the store; without one, the user's file if it still has the
// job's digest: a scene that changed or went since cannot give the frames
// that job had.
void ServerEngine::resume()
{
    const QList<JobJournal::Entry> entries = resumable;
    resumable.clear();
    emit resumableJobsChanged();
    for (const JobJournal::Entry &entry : entries) {
        copying.insert(entry.jobID);
        sceneLoader->reuseOrCopy(sceneStore.fileOf(entry.jobID), entry.settings.scenePath, entry.digest,
                                 [this, entry](const SceneStore::Outcome &scene) {
                                     copying.remove(entry.jobID);
                                     resumeJob(entry, scene);
                                 });
    }
}

void ServerEngine::resumeJob(const JobJournal::Entry &entry, const SceneStore::Outcome &scene)
{
    QString refusal;
    if (!scene.read)
        refusal = QStringLiteral("its scene file %1 is gone").arg(entry.settings.scenePath);
    else if (!scene.ok)
        refusal = QStringLiteral("its scene cannot be kept in %1: %2").arg(sceneStore.folder(), scene.error);
    else if (scene.digest != entry.digest)
        refusal = QStringLiteral("its scene file %1 has changed since").arg(entry.settings.scenePath);
    if (!refusal.isEmpty()) {
        sceneStore.remove(entry.jobID);
        console.sayAndLog(QStringLiteral("Job %1 not resumed: %2").arg(entry.jobID, refusal));
        return;
    }
    const JobModel::Job &job = jobModel.addJob(entry.jobID, entry.settings, sceneStore.fileOf(entry.jobID), scene.size,
                                               scene.digest, entry.submittedMs);
    jobModel.restoreStoredFrames(entry.jobID, entry.storedFrames);
    journal.submitted(job);
    QList<int> waiting;
    for (const JobModel::Frame &frame : job.frames) {
        if (!frame.stored)
            waiting << frame.number;
    }
    console.say(QStringLiteral("Job %1 resumed: %2 of %3 frames to render")
                    .arg(entry.jobID)
                    .arg(waiting.size())
                    .arg(job.frameCount()));
    if (waiting.isEmpty())
        completeJobIfEnded(entry.jobID);
    else
        dispatcher.queueFrames(job, waiting);
    publishFarmStatus();
}

// A job ends when each of its frames is stored or failed; it is announced
// once.
void ServerEngine::completeJobIfEnded(const QString &jobID)
{
    const JobModel::Job *job = jobModel.job(jobID);
    if (!job || job->cancelled || !job->ended() || job->finishedMs != 0)
        return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    jobModel.setFinished(jobID, now);
    journal.finished(jobID, now);
    intake.jobCompleted();
    taskHandler.setJobCount(-1);

    const QList<int> failed = job->failedFrames();
    if (failed.isEmpty()) {
        console.say(QStringLiteral("project ") + jobID + QStringLiteral(" finished successfuly"));
        sceneStore.remove(jobID);
        video.make(*job);
        emit jobEnded(jobID, true, jobEndLine(*job));
        return;
    }
    QStringList frames;
    for (int frame : failed)
        frames << QString::number(frame);
    console.sayAndLog(QStringLiteral("project %1 finished, %2 of %3 frames failed: %4")
                          .arg(jobID)
                          .arg(failed.size())
                          .arg(job->frameCount())
                          .arg(frames.join(QStringLiteral(", "))));
    if (job->settings.video)
        console.say(QStringLiteral("No video for project ") + jobID + QStringLiteral(": it has failed frames"));
    emit jobEnded(jobID, false, jobEndLine(*job));
}

// A worker still on a frame that another worker has stored, or whose picture
// from another worker waits for the disk (its Blender may hang, or the frame
// was sent again as overdue), is stopped: it is free for the frames that wait
// rather than busy with work nobody needs.
void ServerEngine::stopSupersededRun(const QString &taskID, const QString &worker, bool held)
{
    if (!roster.isOnTask(worker, taskID))
        return;
    orderStop(worker, taskID);
    console.sayAndLog(QStringLiteral("Worker %1 is told to stop: %2, TaskID: %3")
                          .arg(worker,
                               held ? QStringLiteral("another worker's picture of its frame waits for the disk")
                                    : QStringLiteral("another worker stored its frame"),
                               taskID));
}

void ServerEngine::orderStop(const QString &worker, const QString &taskID)
{
    registry.stopBlenderOf(worker);
    stopOrders.insert(worker, {taskID, QDateTime::currentMSecsSinceEpoch(), stopOrderRepeats});
}

bool ServerEngine::rendersStrangeRun(const QString &address, qint64 nowMs) const
{
    const WorkerRoster::Worker *worker = roster.worker(address);
    return worker && worker->state == WorkerRoster::State::Busy && worker->taskOut.isEmpty()
           && worker->sendsInFlight == 0 && worker->lastSendEndMs == 0
           && nowMs - worker->stateSinceMs >= config.strangeRunLimitMs
           && !resultReceiver->receivingFrom(QHostAddress(address));
}

void ServerEngine::stopStrangeRuns()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (const QString &address : roster.addresses()) {
        if (stopOrders.contains(address) || !rendersStrangeRun(address, now))
            continue;
        orderStop(address, QString());
        console.sayAndLog(QStringLiteral("Worker %1 is told to stop: it renders a task this server did not send "
                                         "(from before the server's restart), busy for %2 s")
                              .arg(address)
                              .arg((now - roster.worker(address)->stateSinceMs) / 1000));
    }
}

// An order stands while its worker is still on what it was told to leave;
// it goes again when due, as long as repeats are left.
void ServerEngine::repeatStopOrders()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (auto order = stopOrders.begin(); order != stopOrders.end();) {
        const bool stands = order->taskID.isEmpty() ? rendersStrangeRun(order.key(), now)
                                                    : roster.isOnTask(order.key(), order->taskID);
        if (!stands) {
            order = stopOrders.erase(order);
            continue;
        }
        if (order->repeatsLeft > 0 && now - order->sentMs >= config.stopOrderRepeatMs) {
            --order->repeatsLeft;
            order->sentMs = now;
            registry.stopBlenderOf(order.key());
        }
        ++order;
    }
}

void ServerEngine::killBlenderOnWorkers()
{
    registry.callKillBlender();
}

void ServerEngine::reportJobQueue()
{
    console.say(QStringLiteral("JobQueue: number of unfinished jobs ") + QString::number(taskHandler.getJobCount()));
}

void ServerEngine::logSent(const QStringList &report)
{
    if (report.isEmpty())
        return;
    const QString workerAddress = report.last().split(QLatin1Char('@')).last();
    console.log(QStringLiteral("Task with taskId: ") + report.first() + QStringLiteral(" sent to: ") + workerAddress);
}

void ServerEngine::tick()
{
    if (roster.freeList(false).isEmpty() && roster.freeList(true).isEmpty())
        countIdleTime();
    else if (idleTimeMs != 0 || idleMinuteCount != 0) {
        idleTimeMs = 0;
        idleMinuteCount = 0;
        emit idleMinutesChanged(idleMinuteCount);
    }

    dispatcher.dispatch(true, -1);
    dispatcher.dispatch(false, -1);

    emit setRenderNodes(tasksOut());
    registry.reportLists();
    emit freeWorkersReported();
    roster.resetListsIfDue();
    dispatcher.checkWorkerLiveness();
    dispatcher.checkOverdueTasks();
    repeatStopOrders();
    stopStrangeRuns();
    dispatcher.failJobsWithoutWorkers();
    registry.callPeriodically(tasksOut());
    reportWorkersAtWork();
    reportWaitReasons();
    catchUpJournal();
}

// A journal held back by a full disk is written as soon as it can be, even
// when no event comes to write it; the console tells when it falls behind
// and when it has caught up.
void ServerEngine::catchUpJournal()
{
    const int held = journal.heldLines();
    if (held == 0)
        return;
    if (journal.catchUp()) {
        console.sayAndLog(QStringLiteral("Job journal %1 is written again: %2 held events written")
                              .arg(journal.path())
                              .arg(held));
        journalBehindSaid = false;
    } else if (!journalBehindSaid) {
        console.sayAndLog(QStringLiteral("Job journal %1 cannot be written: %2; its events are held until it can")
                              .arg(journal.path(), journal.errorString()));
        journalBehindSaid = true;
    }
}

// Told when a reason starts, changes or ends, not at every tick.
void ServerEngine::reportWaitReasons()
{
    const QList<WaitReasons::Change> changes = waitReasons.update(jobModel, roster);
    for (const WaitReasons::Change &change : changes) {
        if (change.reason.isEmpty())
            console.sayAndLog(QStringLiteral("Job %1 can run again").arg(change.jobID));
        else
            console.sayAndLog(QStringLiteral("Job %1 cannot run: %2").arg(change.jobID, change.reason));
    }
    if (!changes.isEmpty())
        emit farmChanged();
}

void ServerEngine::countIdleTime()
{
    idleTimeMs += config.hubIntervalMs;
    if (idleTimeMs >= config.idleMinuteMs) {
        idleTimeMs -= config.idleMinuteMs;
        ++idleMinuteCount;
        emit idleMinutesChanged(idleMinuteCount);
    }
}

void ServerEngine::handleDatagram(const QByteArray &data, const QHostAddress &from)
{
    registry.handleDatagram(data, from);
}

void ServerEngine::processPendingDatagrams()
{
    registry.processPendingDatagrams();
}

// A free answer lists the worker and, while tasks of its kind wait, gets it
// one at once.
void ServerEngine::takeFreeAnswer(const QString &address, bool gpu)
{
    if (roster.listFree(address, gpu, QDateTime::currentMSecsSinceEpoch()) && running)
        dispatcher.dispatch(!gpu, 1);
}

void ServerEngine::acceptResultConnections()
{
    qCDebug(farmDiagnostics) << "Dialog::tcpRenderedResultSlot()";
    while (resultServer->hasPendingConnections())
        resultReceiver->accept(resultServer->nextPendingConnection());
}

void ServerEngine::takeResult(Result &result, const QHostAddress &peer)
{
    const QString worker = PeerAddress::text(peer);
    // A worker announces itself free right after its upload: the answer may
    // have come before this result, and gets the worker its next task now,
    // once this result has counted (a failure may bar it).
    bool gpu = false;
    const bool freeNow = roster.outcomeKnown(worker, result.taskID, QDateTime::currentMSecsSinceEpoch(), gpu);
    intake.take(result, worker);
    if (freeNow)
        takeFreeAnswer(worker, gpu);
}

// Every change of any job: the one that ended may hand the window's
// progress on to the next.
void ServerEngine::reportProgress()
{
    reportWorkersAtWork();
    const QString jobID = currentJob();
    const JobModel::Job *job = jobModel.job(jobID);
    if (!job)
        return;
    const double etaSeconds = FarmStatus::etaSeconds(jobModel, jobID);
    emit jobProgress(jobID, FarmStatus::jobStateName(*job), job->count(JobModel::FrameState::Stored),
                     job->count(JobModel::FrameState::Failed), job->frameCount(),
                     etaSeconds < 0 ? -1 : qint64(etaSeconds * 1000));
}

// A worker's task can end without its job changing (a late result for a
// stored frame): the hub's tick looks again.
void ServerEngine::reportWorkersAtWork()
{
    const int atWork = workersAtWork();
    if (atWork == reportedWorkersAtWork)
        return;
    reportedWorkersAtWork = atWork;
    emit workersAtWorkChanged(atWork);
}

void ServerEngine::publishFarmStatus()
{
    QHash<QString, int> held;
    for (const QString &jobID : jobModel.jobIDs())
        held.insert(jobID, intake.heldFrames().count(jobID));
    emit setFarmStatus(FarmStatus::json(jobModel, roster, intake.latestThumbnail(), QDateTime::currentMSecsSinceEpoch(),
                                        waitReasons.all(), held));
}

const JobModel &ServerEngine::jobs() const
{
    return jobModel;
}

// A job's end is stamped once it is announced or cancelled.
QString ServerEngine::currentJob() const
{
    QString endedLast;
    qint64 endedLastMs = -1;
    for (const QString &jobID : jobModel.jobIDs()) {
        const JobModel::Job *job = jobModel.job(jobID);
        if (job->finishedMs == 0)
            return jobID;
        if (job->finishedMs >= endedLastMs) {
            endedLastMs = job->finishedMs;
            endedLast = jobID;
        }
    }
    return endedLast;
}

const WorkerRoster &ServerEngine::workers() const
{
    return roster;
}

const TaskHandler &ServerEngine::queues() const
{
    return taskHandler;
}

const QQueue<RenderNode::Node> &ServerEngine::freeWorkers(bool gpu) const
{
    return roster.freeList(gpu);
}

int ServerEngine::tasksOut() const
{
    return dispatcher.tasksOut();
}

int ServerEngine::workersAtWork() const
{
    QSet<QString> busy;
    for (const QString &taskID : jobModel.liveTasks())
        busy.insert(jobModel.attempt(taskID)->worker);
    return busy.size();
}

QString ServerEngine::sceneDigest() const
{
    return calls.scene();
}

QString ServerEngine::latestThumbnail() const
{
    return intake.latestThumbnail();
}

const HeldFrames &ServerEngine::heldFrames() const
{
    return intake.heldFrames();
}

QString ServerEngine::waitReason(const QString &jobID) const
{
    return waitReasons.reason(jobID);
}

QString ServerEngine::logPath() const
{
    return console.logPath();
}

quint32 ServerEngine::idleMinutes() const
{
    return idleMinuteCount;
}

const ServerSettings &ServerEngine::settings() const
{
    return config;
}

void ServerEngine::setFarmKey(const FarmKey &key)
{
    config.farmKey = key;
    registry.setFarmKey(key);
    resultReceiver->setFarmKey(key);
    webServer.setFarmKey(key);
}

quint16 ServerEngine::answerPortInUse() const
{
    return registry.answerPort();
}

int ServerEngine::resultConnections() const
{
    return resultReceiver->liveConnections();
}

quint16 ServerEngine::resultPortInUse() const
{
    return resultServer->serverPort();
}

QString ServerEngine::statusPageFailure() const
{
    return statusPageProblem;
}
