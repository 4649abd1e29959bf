/*
 * Renders a task by running Blender on a scene file and answers with a Result. openReceived stores
 * the scene and builds the arguments, then the frame goes to an already loaded, warm Blender or to
 * a cold process of its own. The output of both passes through takeChunk, which collects errors,
 * saved paths and progress, and the end of both leads to createResult and then quit. The flags
 * taskInHand and answered keep a task from being ended or answered twice. A spare Blender is
 * started ahead, without a scene, for the warm one to take over.
 */
#include "render/blenderrenderengine.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QList>
#include <QMetaType>
#include <QStringList>
#include <QThread>

#include <cmath>

#include "common/apppaths.h"
#include "common/diagnostics.h"
#include "render/warmblender.h"

namespace {
// Bounds two blocking waits, in milliseconds: for a cold Blender to start, and for it to finish.
const int processWaitMs = 30000;
// A killed Blender ends at once; the bound only keeps a stuck one from
// holding up the stop.
const int blenderStopWaitMs = 5000;
const int stereoRetryLimitMs = 5000;
const int stereoRetrySleepMs = 1000;
// The stage codes share one quint8 signal with the render percentage, so a receiver gets 0 to 5
// for the stages before the frame, 200 for idle, and scanProgress's figures in between.
const quint8 statusAccepted = 0;
const quint8 statusSaving = 2;
const quint8 statusSaved = 3;
const quint8 statusBuildingCommand = 4;
const quint8 statusStarting = 5;
const quint8 statusIdle = 200;
// Lower percentages are raised to this, so that an early 2 percent is not taken for statusSaving.
const quint8 lowestProgress = 5;

// Blender's console text is read item by item from a position: blanks and line
// ends are skipped before each item, words end at a blank or a line end,
// numbers are decimal reals, and an unreadable number counts as 0.
bool isSpace(char c)
{
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

void skipSpace(const QByteArray &text, int &pos)
{
    while (pos < text.size() && isSpace(text.at(pos)))
        ++pos;
}

// Passes leading blanks and then one word; the position ends on the blank behind the word or at
// the end of the text.
void skipWord(const QByteArray &text, int &pos)
{
    skipSpace(text, pos);
    while (pos < text.size() && !isSpace(text.at(pos)))
        ++pos;
}

// Drops one character whatever it is, which lets readFraction accept "3/16" and "3 / 16" alike.
void skipCharacter(const QByteArray &text, int &pos)
{
    skipSpace(text, pos);
    if (pos < text.size())
        ++pos;
}

// Takes the position by value and returns the new one; an unchanged result means that no digit
// stood there.
int skipDigits(const QByteArray &text, int pos)
{
    while (pos < text.size() && text.at(pos) >= '0' && text.at(pos) <= '9')
        ++pos;
    return pos;
}

// Finds the longest piece that forms a number and converts only that, so text right behind it does
// no harm: "16," gives 16 and leaves the position at the comma.
float readNumber(const QByteArray &text, int &pos)
{
    skipSpace(text, pos);
    int end = pos;
    if (end < text.size() && (text.at(end) == '+' || text.at(end) == '-'))
        ++end;
    const int digitsFrom = end;
    end = skipDigits(text, end);
    int mantissaDigits = end - digitsFrom;
    if (end < text.size() && text.at(end) == '.') {
        const int fractionEnd = skipDigits(text, end + 1);
        mantissaDigits += fractionEnd - (end + 1);
        end = fractionEnd;
    }
    // Without a digit on either side of the point only the blanks have been passed; a word such as
    // "Mem" reads as 0 and is still there for the next read.
    if (mantissaDigits == 0)
        return 0.0f;
    if (end < text.size() && (text.at(end) == 'e' || text.at(end) == 'E')) {
        int exponent = end + 1;
        if (exponent < text.size() && (text.at(exponent) == '+' || text.at(exponent) == '-'))
            ++exponent;
        const int exponentEnd = skipDigits(text, exponent);
        // An e counts as an exponent only with digits behind it: "2em" gives 2 and stops at the e.
        if (exponentEnd > exponent)
            end = exponentEnd;
    }
    bool ok = false;
    const float value = text.mid(pos, end - pos).toFloat(&ok);
    pos = end;
    return ok ? value : 0.0f;
}

// "a<separator>b" at the position, e.g. "3/16".
void readFraction(const QByteArray &text, int pos, float &done, float &total)
{
    // The position is a copy, so the caller's does not move. For "3/16" the first read stops at
    // the slash, the slash is dropped, and the second read gives 16. Text that is no number leaves
    // a 0, which scanProgress takes as no figure.
    done = readNumber(text, pos);
    skipCharacter(text, pos);
    total = readNumber(text, pos);
}

bool isQuote(char c)
{
    return c == '\'' || c == '"';
}

// Newer Blender quotes the saved path; a quoted path may hold blanks and so
// span several tokens.
QByteArray savedPathAt(const QList<QByteArray> &tokens, int index)
{
    QByteArray path = tokens.at(index);
    if (path.isEmpty() || !isQuote(path.at(0)))
        return path;
    const char quote = path.at(0);
    // Puts back the blanks that the split took out: '/my and scene.jpg' become '/my scene.jpg'
    // again. The size test keeps a lone opening quote from passing as its own closing one.
    for (int next = index + 1; (path.size() < 2 || !path.endsWith(quote)) && next < tokens.size(); ++next)
        path += ' ' + tokens.at(next);
    if (path.size() >= 2 && path.endsWith(quote))
        return path.mid(1, path.size() - 2);
    // No closing quote was found, so the joined text is returned with its opening quote still on.
    return path;
}
// Blender may still be flushing a view's file when it reports its end.
QImage loadSettledImage(const QString &file)
{
    // Loads once, then again after each sleep while no more than the limit has passed. A file that
    // never becomes readable therefore holds this thread for between five and six seconds, plus
    // the load attempts.
    const qint64 start = QDateTime::currentMSecsSinceEpoch();
    QImage image(file);
    while (image.isNull() && QDateTime::currentMSecsSinceEpoch() - start <= stereoRetryLimitMs) {
        QThread::msleep(stereoRetrySleepMs);
        image = QImage(file);
    }
    return image;
}
} // namespace

BlenderRenderEngine::BlenderRenderEngine(QObject *parent)
    : QObject(parent)
{
    // Queued connections store copies of their arguments and need the types registered; the
    // process's error signal is connected that way.
    qRegisterMetaType<QProcess::ProcessError>("QProcess::ProcessError");
    qRegisterMetaType<Result>("Result");
    warm = new WarmBlender(this);
    connect(warm, &WarmBlender::output, this, &BlenderRenderEngine::onWarmOutput);
    connect(warm, &WarmBlender::frameEnded, this, &BlenderRenderEngine::onWarmFrameEnded);
    connect(warm, &WarmBlender::lost, this, &BlenderRenderEngine::onWarmLost);
    // Only the loss of the spare is listened to: it renders no frame until the warm Blender takes
    // it over.
    spare = new WarmBlender(this);
    connect(spare, &WarmBlender::lost, this, &BlenderRenderEngine::onSpareLost);
    // Settings and tasks handed over together come first: the spare is
    // started for the settings they leave.
    spareTimer.setSingleShot(true);
    // A zero interval fires once control is back in the event loop, and restarting a pending timer
    // does not add a second shot, so several settings changed in a row lead to one refreshSpare.
    spareTimer.setInterval(0);
    connect(&spareTimer, &QTimer::timeout, this, &BlenderRenderEngine::refreshSpare);
}

// The engine is destroyed after its thread has ended, when a deferred
// deletion would never run: deleting the process ends a Blender still
// rendering instead of leaving it behind the program.
BlenderRenderEngine::~BlenderRenderEngine()
{
    delete blenderProcess;
}

QString BlenderRenderEngine::getBlenderPath() const
{
    return blenderPath;
}

void BlenderRenderEngine::setBlenderPath(QString path)
{
    // A running spare may still belong to the earlier path; refreshSpare compares it with the new
    // settings once the timer fires.
    blenderPath = path;
    if (spareWanted)
        spareTimer.start();
}

bool BlenderRenderEngine::scriptsAllowed() const
{
    return allowScripts;
}

void BlenderRenderEngine::setScriptsAllowed(bool allowed)
{
    allowScripts = allowed;
    if (spareWanted)
        spareTimer.start();
}

bool BlenderRenderEngine::warmAllowed() const
{
    return allowWarm;
}

void BlenderRenderEngine::setWarmAllowed(bool allowed)
{
    // Only the change from off to on asks for a spare; setting the same value again starts
    // nothing.
    const bool turnedOn = allowed && !allowWarm;
    allowWarm = allowed;
    if (!allowed) {
        stopSpare();
        // A warm Blender in the middle of a frame may finish it; renderTaskFile stops it when the
        // next task comes.
        if (!warmTask)
            stopWarm();
    } else if (turnedOn) {
        prepareSpare();
    }
}

qint64 BlenderRenderEngine::warmProcessId() const
{
    return warm->processId();
}

qint64 BlenderRenderEngine::spareProcessId() const
{
    return spare->processId();
}

// The device is the scene's choice, but a loaded Blender started while the
// worker was of the other kind is not reused.
void BlenderRenderEngine::setGpuWorker(bool gpu)
{
    gpuWorker = gpu;
    if (spareWanted)
        spareTimer.start();
}

void BlenderRenderEngine::setWarmIdleLimitMs(int ms)
{
    warm->setIdleLimitMs(ms);
    spare->setIdleLimitMs(ms);
}

void BlenderRenderEngine::displayLogMessage(QString message, bool error)
{
    // An error's text is escaped before it goes inside the markup, so a path or message containing
    // < is shown as it is instead of being read as a tag.
    if (error)
        displayLogHtml(QStringLiteral("<span style=\"color:red; font-weight:bold;\">") + message.toHtmlEscaped()
                       + QStringLiteral("</span>"));
    else
        emit updateClientGUIConsole(message);
}

void BlenderRenderEngine::displayLogHtml(const QString &html)
{
    emit updateClientGUIConsoleHtml(html);
}

void BlenderRenderEngine::open(Task_Client &task)
{
    // With None, saveTaskFile writes the bytes that the task brings, or uses the held file when
    // there are none and fileCached is set.
    openReceived(task, ReceivedScene::None);
}

void BlenderRenderEngine::openReceived(Task_Client &task, ReceivedScene scene)
{
    emit updateClientRenderStatus(statusAccepted);
    taskInHand = true;
    answered = false;
    blenderErrors.clear();
    receivedScene = scene;

    // The task before must have ended, since the pointer to its process is overwritten here. The
    // object is made even for a frame that the warm Blender renders; it is then never started, and
    // quit deletes it.
    blenderProcess = new QProcess();
    connect(blenderProcess, &QProcess::started, this, &BlenderRenderEngine::onEngineStarted, Qt::QueuedConnection);
    connect(blenderProcess, &QProcess::bytesWritten, this, &BlenderRenderEngine::onEngineBytesWritten,
            Qt::QueuedConnection);
    // Queued delivery matters here: a failed start is reported from within start(), and a direct
    // call would run quit and delete the process while startColdBlender is still using it.
    connect(blenderProcess, &QProcess::errorOccurred, this, &BlenderRenderEngine::onEngineError,
            Qt::QueuedConnection);
    connect(blenderProcess, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            &BlenderRenderEngine::onEngineFinished, Qt::QueuedConnection);
    connect(blenderProcess, &QProcess::aboutToClose, this, &BlenderRenderEngine::onEngineAboutToClose,
            Qt::QueuedConnection);
    connect(blenderProcess, &QProcess::readChannelFinished, this, &BlenderRenderEngine::onEngineReadChannelFinished,
            Qt::QueuedConnection);
    connect(blenderProcess, &QProcess::readyRead, this, &BlenderRenderEngine::onEngineReadyRead,
            Qt::QueuedConnection);
    connect(blenderProcess, &QObject::destroyed, this, &BlenderRenderEngine::onEngineDestroyed,
            Qt::QueuedConnection);
    // This signal and readyRead can announce the same bytes. The call that comes second finds no
    // line left, unless more has arrived, and only logs.
    connect(blenderProcess, &QProcess::readyReadStandardOutput, this, &BlenderRenderEngine::onEngineReadyRead,
            Qt::QueuedConnection);

    // Kept as a copy, because the result is built from it in slots that run long after this call
    // has returned.
    this->task = task;
    clearRunState();
    saveTaskFile();
}

// A stereo run must never pick up the images of the run before it.
void BlenderRenderEngine::clearRunState()
{
    renderError = false;
    renderWarning = false;
    leftSaved = false;
    rightSaved = false;
    leftImagePath.clear();
    rightImagePath.clear();
}

// Settles which scene file the frame is rendered from: one already stored on disk, the held file,
// or the bytes in the task. If none of these can be used, the task is answered with a refusal and
// ended without starting Blender.
void BlenderRenderEngine::saveTaskFile()
{
    emit updateClientRenderStatus(statusSaving);

    taskFilename = QStringLiteral("awesome.blend");
    taskDirectory = AppPaths::dataDirectory();
    displayLogMessage(QStringLiteral("TaskDirectory and TaskFilename: ") + taskDirectory + QStringLiteral(";")
                      + taskFilename);

    if (receivedScene == ReceivedScene::OnDisk) {
        // The worker tells the server the hash of the scene it now holds once
        // the result is out; a server that finds it current sends the next
        // task of this scene without it.
        fileCached = true;
        emit updateClientRenderStatus(statusSaved);
        renderTaskFile();
        return;
    }
    // Received scene bytes win over the held file: the server may have moved
    // on to another scene while this task still waited in its queue. A task
    // whose scene was lost on the way must not fall back on the held file.
    if (task.blendFile.isEmpty() && fileCached && receivedScene == ReceivedScene::None) {
        renderTaskFile();
        return;
    }

    QFile sceneFile(taskDirectory + QStringLiteral("/") + taskFilename);
    // The order of the tests counts: a task without bytes never opens the file, so the truncation
    // cannot wipe a scene that is already there.
    const bool written = !task.blendFile.isEmpty() && sceneFile.open(QIODevice::WriteOnly | QIODevice::Truncate)
                         && sceneFile.write(task.blendFile) == task.blendFile.size();
    sceneFile.close();
    if (!written) {
        renderError = true;
        displayLogMessage(QStringLiteral("Error creating file ") + taskFilename + QStringLiteral("!"), true);
        if (receivedScene == ReceivedScene::Lost)
            answerFailed(QStringLiteral("the scene did not arrive whole or could not be stored in ") + taskDirectory,
                         Result::Refusal::CannotRender);
        else if (task.blendFile.isEmpty())
            answerFailed(QStringLiteral("the task brought no scene and the worker holds none"),
                         Result::Refusal::CannotRender);
        else
            answerFailed(QStringLiteral("could not write the scene to ") + sceneFile.fileName() + QStringLiteral(": ")
                             + sceneFile.errorString(),
                         Result::Refusal::CannotRender);
        // Comes after answerFailed, because quit clears taskInHand and without it no answer would
        // be sent. The renderError set above makes quit report an error instead of loading a
        // picture.
        quit();
        return;
    }
    emit updateClientRenderStatus(statusSaved);

    renderTaskFile();
}

void BlenderRenderEngine::renderTaskFile()
{
    emit updateClientRenderStatus(statusBuildingCommand);

    // Blender replaces the six # with the frame number, padded with zeros. The pattern goes into
    // the arguments first; below, the variable changes to the file expected from it, for frame 7
    // awesomeRender_000007.jpg.
    imagePath = QStringLiteral("awesomeRender_######");
    const QString frame = QString::number(task.startFrame);
    const QString scenePath = taskDirectory + QStringLiteral("/") + taskFilename;
    const QString outputPattern = taskDirectory + QStringLiteral("/") + imagePath;

    // Scenes come from the network: their scripts and drivers run only when
    // the user allows it. The option applies to the file that follows it.
    const QString autoexec = allowScripts ? QStringLiteral("--enable-autoexec") : QStringLiteral("--disable-autoexec");
    // This string is only shown on the console; the process gets coldArguments, and both must be
    // changed together. Blender handles its arguments in order, so the frame range has to stand
    // before -a, which renders it.
    const QString commandLine = blenderPath + QStringLiteral(" -b ") + autoexec + QStringLiteral(" \"") + scenePath
                                + QStringLiteral("\" -o \"")
                                + outputPattern + QStringLiteral("\" -F JPEG -x 1 -s ") + frame
                                + QStringLiteral(" -e ") + frame + QStringLiteral(" -a");
    displayLogMessage(QStringLiteral("Command = ") + commandLine);

    const QString framePrefix = QStringLiteral("awesomeRender_") + frame.rightJustified(6, QLatin1Char('0'));
    imagePath = framePrefix + QStringLiteral(".jpg");
    displayLogMessage(QStringLiteral("RenderFilename: ") + imagePath);

    removeEarlierImages(framePrefix);

    emit updateClientRenderStatus(statusStarting);

    // Program and arguments apart, so blanks in either path survive.
    coldArguments = QStringList{QStringLiteral("-b"), autoexec, scenePath, QStringLiteral("-o"), outputPattern,
                                QStringLiteral("-F"), QStringLiteral("JPEG"), QStringLiteral("-x"),
                                QStringLiteral("1"), QStringLiteral("-s"), frame, QStringLiteral("-e"),
                                frame, QStringLiteral("-a")};
    // This also ends a warm Blender that was allowed to finish its last frame after the setting
    // had been turned off.
    if (!allowWarm)
        stopWarm();
    else if (renderWarm(scenePath, outputPattern))
        return;
    // Reached when warm rendering is off or when the warm Blender did not take the frame.
    startColdBlender();
}

void BlenderRenderEngine::startColdBlender()
{
    blenderProcess->start(blenderPath, coldArguments, QIODevice::ReadWrite);
    // The return value is not needed: a failed start arrives as an error notification, and
    // onEngineError answers the task.
    blenderProcess->waitForStarted(processWaitMs);
}

// True means that the frame has been handed over and its end will arrive through onWarmFrameEnded
// or onWarmLost. False leaves no frame in hand, and the caller has to start a cold Blender.
bool BlenderRenderEngine::renderWarm(const QString &scenePath, const QString &outputPattern, bool spareAllowed)
{
    // Every task's scene is stored under the same name, so the path cannot tell two scenes apart;
    // the digest is what does.
    const WarmBlender::Setup setup{blenderPath, scenePath, allowScripts, gpuWorker, warm->digestOf(scenePath)};
    warmFromSpare = false;
    if (!warm->holds(setup)) {
        if (warm->isRunning())
            displayLogMessage(QStringLiteral("Warm Blender restarts: the scene, the Blender or an option changed"));
        if (!startWarm(setup, spareAllowed)) {
            displayLogMessage(QStringLiteral("Warm Blender could not start; frame %1 renders with a Blender of its own")
                                  .arg(task.startFrame));
            return false;
        }
    }
    if (!warm->render(task.startFrame, outputPattern)) {
        stopWarm();
        displayLogMessage(QStringLiteral("Warm Blender cannot take frame %1; it renders with a Blender of its own")
                              .arg(task.startFrame));
        return false;
    }
    // Set only once the frame has been accepted. While it is false, the warm slots drop output and
    // frame ends, and a loss is merely logged.
    warmTask = true;
    // Path and pattern are kept for onWarmLost, which may hand over the same frame a second time.
    warmScenePath = scenePath;
    warmOutputPattern = outputPattern;
    displayLogMessage(
        QStringLiteral("Warm Blender (pid %1) renders frame %2").arg(warm->processId()).arg(task.startFrame));
    return true;
}

// Prefers the spare, which is already running and only has to open the scene, and otherwise starts
// a Blender with the scene. The retry in onWarmLost forbids the spare, so a frame cannot go from
// one spare to the next.
bool BlenderRenderEngine::startWarm(const WarmBlender::Setup &setup, bool spareAllowed)
{
    if (spareAllowed && takeSpare(setup)) {
        // Remembered because a Blender that came from the spare and ends before touching the frame
        // earns one more warm attempt.
        warmFromSpare = true;
        displayLogMessage(QStringLiteral("Warm Blender started (pid %1): ").arg(warm->processId())
                          + warm->commandLine() + QStringLiteral(" (started ahead), then opened \"")
                          + setup.scenePath + QStringLiteral("\""));
        return true;
    }
    if (!warm->start(setup))
        return false;
    displayLogMessage(QStringLiteral("Warm Blender started (pid %1): ").arg(warm->processId()) + warm->commandLine());
    return true;
}

// A spare that cannot serve is ended; the scene's Blender is then started
// with the scene, as without a spare.
bool BlenderRenderEngine::takeSpare(const WarmBlender::Setup &setup)
{
    if (!spare->isRunning()) {
        // The reason is told when a task would have used the spare, and then cleared, so one loss
        // is reported once.
        if (!spareLostWhy.isEmpty())
            displayLogMessage(QStringLiteral("Spare Blender not used: it ended (") + spareLostWhy
                              + QStringLiteral(")"));
        spareLostWhy.clear();
        return false;
    }
    if (warm->takeOver(*spare, setup))
        return true;
    const bool fitted = spare->fits(setup);
    spare->stop();
    displayLogMessage(fitted ? QStringLiteral("Spare Blender not used: it cannot be told the scene's path")
                             : QStringLiteral("Spare Blender not used: it was started for another Blender or option"));
    return false;
}

// Only records the wish; the start itself happens in refreshSpare, after the work now in progress
// has returned to the event loop.
void BlenderRenderEngine::prepareSpare()
{
    if (!allowWarm)
        return;
    spareWanted = true;
    spareTimer.start();
}

void BlenderRenderEngine::refreshSpare()
{
    if (!allowWarm || !spareWanted)
        return;
    // The scene is not known yet, so path and digest stay empty and the spare is matched by
    // program, script option and worker kind alone.
    const WarmBlender::Setup identity{blenderPath, QString(), allowScripts, gpuWorker, QByteArray()};
    if (spare->fits(identity))
        return;
    spareLostWhy.clear();
    if (!spare->startSpare(identity))
        qCDebug(farmDiagnostics) << "no spare Blender:" << blenderPath << "could not be started";
}

// Its end is no news on the console: a killall ends it with every Blender,
// and the next task or call starts another.
void BlenderRenderEngine::onSpareLost(const QString &why)
{
    // With the wish withdrawn, a changed setting does not bring the spare back; the end of a task
    // or a call for a scene not held does.
    spareWanted = false;
    spareLostWhy = why;
    qCDebug(farmDiagnostics) << "spare Blender ended:" << why;
}

void BlenderRenderEngine::stopSpare()
{
    spareWanted = false;
    // A start still pending is dropped together with the wish for it.
    spareTimer.stop();
    spareLostWhy.clear();
    spare->stop();
}

void BlenderRenderEngine::stopWarm()
{
    // Cleared before the stop, so whatever the ending Blender still reports is not taken for the
    // end of a frame. A caller that stops it during a frame must therefore answer or end the task
    // itself.
    warmTask = false;
    warmFromSpare = false;
    warm->stop();
}

void BlenderRenderEngine::onWarmOutput(const QByteArray &text)
{
    // Text that comes while no frame is in hand is dropped; its errors and saved paths would
    // otherwise be counted towards a task they do not belong to.
    if (!warmTask)
        return;
    displayLogMessage(QStringLiteral("##########onEngineReadyRead"));
    takeChunk(text);
}

// The end of a frame in the warm Blender stands for the end of a cold one's process.
void BlenderRenderEngine::onWarmFrameEnded()
{
    if (!warmTask)
        return;
    warmTask = false;
    createResult();
}

// Three cases: with no frame in hand the loss is only logged; a frame already begun is answered
// with whatever picture exists; an untouched frame is tried again, once with a fresh warm Blender
// if the lost one had been the spare, and otherwise with a cold one.
void BlenderRenderEngine::onWarmLost(const QString &why, bool frameUntouched)
{
    if (!warmTask) {
        displayLogMessage(QStringLiteral("Warm Blender ended: ") + why);
        return;
    }
    warmTask = false;
    if (!frameUntouched) {
        displayLogMessage(QStringLiteral("Warm Blender ended during frame %1: ").arg(task.startFrame) + why);
        createResult();
        return;
    }
    if (warmFromSpare) {
        warmFromSpare = false;
        displayLogMessage(QStringLiteral("Spare Blender ended before frame %1 (").arg(task.startFrame) + why
                          + QStringLiteral("); Warm Blender starts with the scene"));
        // The spare is ruled out and renderWarm resets warmFromSpare, so a second loss goes
        // straight to the cold Blender.
        if (renderWarm(warmScenePath, warmOutputPattern, false))
            return;
    } else {
        displayLogMessage(QStringLiteral("Warm Blender ended before frame %1 (").arg(task.startFrame) + why
                          + QStringLiteral("); the frame renders with a Blender of its own"));
    }
    // Errors and flags left by the lost Blender must not count against the cold run that now
    // starts from nothing.
    blenderErrors.clear();
    clearRunState();
    startColdBlender();
}

void BlenderRenderEngine::stopBlenderOrdered()
{
    // killall reaches only a program named blender; this one's own run
    // ends whatever its name.
    if (blenderProcess && blenderProcess->state() != QProcess::NotRunning)
        blenderProcess->kill();
    if (warm->isRunning()) {
        // Read before stopWarm clears it. The warm Blender's frame has to be answered here,
        // whereas a killed cold process still brings its own finished notification.
        const bool inHand = warmTask;
        stopWarm();
        displayLogMessage(QStringLiteral("Warm Blender stopped on the server's order"));
        if (inHand)
            createResult();
    }
    // After the frame's end, which asks for a spare: the order ends every Blender.
    stopSpare();
}

// A run that fails or is stopped must not send a picture left behind by an
// earlier job for the same frame.
void BlenderRenderEngine::removeEarlierImages(const QString &framePrefix)
{
    QDir directory(taskDirectory);
    // The trailing * also catches names with something between the frame number and the extension,
    // as the views of a stereo frame can have.
    const QStringList earlier = directory.entryList({framePrefix + QStringLiteral("*.jpg")}, QDir::Files);
    for (const QString &name : earlier)
        directory.remove(name);
}

// Cleans up after a run that has been answered or has failed: ends the process, shows the picture
// or the error, resets the flags, asks for a spare and ends the task. It can be reached again with
// no process left, hence the null checks.
void BlenderRenderEngine::quit()
{
    qCDebug(farmDiagnostics) << "BlenderRenderEngine::quit():1";
    if (blenderProcess) {
        blenderProcess->close();
        blenderProcess->kill();
    }
    qCDebug(farmDiagnostics) << "BlenderRenderEngine::quit():2";

    if (renderError) {
        // When both flags are set, the warning text is shown in place of the error.
        if (renderWarning) {
            displayLogMessage(QStringLiteral("Blender: WARNING!"), true);
        } else {
            const QString description = blenderProcess ? blenderProcess->errorString() : QString();
            displayLogMessage(QStringLiteral("Blender: ERROR!") + QStringLiteral("\nThe file could not be opened in Blender: ")
                                  + description,
                              true);
        }
    } else {
        loadRenderedImage();
    }

    if (blenderProcess) {
        // Disconnected first, so that deleting the process does not itself notify the engine.
        disconnect(blenderProcess, nullptr, this, nullptr);
        delete blenderProcess;
        blenderProcess = nullptr;
    }
    qCDebug(farmDiagnostics) << "BlenderRenderEngine::quit():3";

    renderError = false;
    renderWarning = false;
    qCDebug(farmDiagnostics) << "BlenderRenderEngine::quit():4";

    // Also after a task of the held scene: the next scene may come any time.
    prepareSpare();
    // Comes last, so that a receiver of taskEnded finds the process gone and the flags reset.
    endTask();
}

// A second quit for the same run (a finished notification after an error
// one) must not end a task twice.
void BlenderRenderEngine::endTask()
{
    if (taskInHand) {
        taskInHand = false;
        emit taskEnded();
    }
    // Idle is reported even when the task had already been ended.
    emit updateClientRenderStatus(statusIdle);
}

// Ends the task without sending a result. stopWarm clears warmTask and stopBlender cuts the
// process's connections, so neither ending is meant to lead to createResult.
void BlenderRenderEngine::abandonTask()
{
    stopWarm();
    stopSpare();
    // With no task and no process there is nothing to end, and not even the idle status is sent.
    if (!taskInHand && !blenderProcess)
        return;
    // Noted before stopBlender clears the pointer. It also holds for a frame in the warm Blender,
    // since openReceived makes a process object for every task.
    const bool rendering = blenderProcess != nullptr;
    stopBlender();
    renderError = false;
    renderWarning = false;
    if (rendering)
        displayLogMessage(QStringLiteral("Render of task ") + task.taskID
                          + QStringLiteral(" stopped; the server sends it again"));
    endTask();
}

// No notification of the stopped process may reach the engine afterwards.
void BlenderRenderEngine::stopBlender()
{
    if (!blenderProcess)
        return;
    disconnect(blenderProcess, nullptr, this, nullptr);
    blenderProcess->kill();
    blenderProcess->waitForFinished(blenderStopWaitMs);
    delete blenderProcess;
    blenderProcess = nullptr;
}

void BlenderRenderEngine::onEngineStarted()
{
    displayLogMessage(QStringLiteral("##########onEngineStarted"));
}

void BlenderRenderEngine::onEngineBytesWritten(qint64 bytes)
{
    Q_UNUSED(bytes);
    displayLogMessage(QStringLiteral("##########onEngineBytesWritten"));
}

void BlenderRenderEngine::onEngineError(QProcess::ProcessError error)
{
    const QString description = blenderProcess ? blenderProcess->errorString() : QString();
    displayLogMessage(QStringLiteral("onEngineError: The following error occured:\n\n") + description, true);

    if (!blenderProcess)
        renderError = true;
    // A crashed Blender still ends with its finished notification, which answers the task.
    if (error != QProcess::Crashed)
        answerFailed((error == QProcess::FailedToStart ? QStringLiteral("Blender could not start (")
                                                       : QStringLiteral("Blender failed ("))
                     + blenderPath + QStringLiteral("): ") + description);
    switch (error) {
    case QProcess::Crashed:
        // The thumbnail of whatever image exists is shown instead of an error.
        qCDebug(farmDiagnostics) << "QProcess::Crashed";
        break;
    case QProcess::ReadError:
        qCDebug(farmDiagnostics) << "QProcess::ReadError";
        renderError = true;
        break;
    default:
        renderError = true;
        break;
    }
    quit();
}

void BlenderRenderEngine::onEngineFinished()
{
    displayLogMessage(QStringLiteral("##########onEngineFinished"));
    // The exit code is not judged here; createResult goes by the pictures that exist and uses the
    // code only in its reason.
    if (blenderProcess)
        blenderProcess->waitForFinished(processWaitMs);
    createResult();
}

void BlenderRenderEngine::onEngineAboutToClose()
{
    displayLogMessage(QStringLiteral("##########onEngineAboutToClose"));
}

void BlenderRenderEngine::onEngineReadChannelFinished()
{
    displayLogMessage(QStringLiteral("##########onEngineReadChannelFinished"));
}

void BlenderRenderEngine::onEngineReadyRead()
{
    displayLogMessage(QStringLiteral("##########onEngineReadyRead"));
    // Reading waits until a whole line is there, but then takes everything, including an
    // unfinished last line.
    if (!blenderProcess || !blenderProcess->canReadLine())
        return;
    takeChunk(blenderProcess->readAllStandardOutput());
}

// Looks for key words in one piece of output, from the cold or the warm Blender. One piece may
// hold several kinds of line, so the tests do not exclude one another.
void BlenderRenderEngine::takeChunk(const QByteArray &chunk)
{
    displayLogMessage(QString::fromLatin1(chunk.constData()));

    // Only a scene without a camera marks the run as failed for quit. Other error lines are
    // collected and matter only if no picture turns up.
    if (chunk.contains("Error") && chunk.contains("Cannot render, no camera"))
        renderError = true;
    if (chunk.contains("Error"))
        noteBlenderErrors(chunk);
    if (chunk.contains("Warning"))
        renderWarning = true;
    if (chunk.contains("Saved"))
        scanSavedFiles(chunk);
    if (chunk.contains('|'))
        scanProgress(chunk);
}

void BlenderRenderEngine::noteBlenderErrors(const QByteArray &chunk)
{
    // Only lines that begin with Error are kept, joined by "; ". The limit is tested before a line
    // is added, so the last one can overshoot: 990 characters and a line of 50 make 1042, which
    // the final cut brings down to 1000.
    for (const QByteArray &line : chunk.split('\n')) {
        const QString text = QString::fromUtf8(line).trimmed();
        if (!text.startsWith(QStringLiteral("Error")) || blenderErrors.size() >= Result::maxFailureReasonChars)
            continue;
        blenderErrors += (blenderErrors.isEmpty() ? QString() : QStringLiteral("; ")) + text;
    }
    blenderErrors.truncate(Result::maxFailureReasonChars);
}

// Answers the task without a picture, and does nothing when it has been answered or no task is in
// hand. createResult then finds answered set and sends no second result.
void BlenderRenderEngine::answerFailed(const QString &reason, Result::Refusal refusal)
{
    if (answered || !taskInHand)
        return;
    answered = true;
    Result failed;
    failed.jobID = task.jobID;
    failed.taskID = task.taskID;
    failed.stereo3D = task.stereo3D;
    failed.refusal = refusal;
    failed.failureReason = reason.left(Result::maxFailureReasonChars);
    emit sendResultBack(failed);
}

void BlenderRenderEngine::scanSavedFiles(const QByteArray &chunk)
{
    QByteArray text = chunk;
    // With line ends turned into blanks, a path at the end of a line becomes a token of its own.
    text.replace('\n', ' ');
    const QList<QByteArray> tokens = text.split(' ');

    // Markup of the engine's own around paths named by the scene.
    QString message = QStringLiteral("Blender seems to have saved a file: ");
    // Starts at 1 because the path is the token behind the one holding "Saved:".
    for (int i = 1; i < tokens.size(); ++i) {
        if (!tokens.at(i - 1).contains("Saved:"))
            continue;
        const QByteArray path = savedPathAt(tokens, i);
        message += QStringLiteral("\n") + QString::number(i) + QStringLiteral("\t")
                   + QString::fromUtf8(path).toHtmlEscaped();
        // The first file of each side wins. A path containing both words, such as
        // /left/x_right.jpg, counts as the left view until that one is taken, and as the right one
        // after that.
        if (path.contains("left") && !leftSaved)
            takeStereoPath(QFile::decodeName(path), "left", leftImagePath, leftSaved, message);
        else if (path.contains("right") && !rightSaved)
            takeStereoPath(QFile::decodeName(path), "right", rightImagePath, rightSaved, message);
    }
    displayLogHtml(message);
}

void BlenderRenderEngine::takeStereoPath(const QString &path, const char *side, QString &target, bool &saved,
                                         QString &message)
{
    target = QFileInfo(path).absoluteFilePath();
    saved = true;
    message += QStringLiteral("\n<span style=\"color: green ; font-weight: bold ;\">Render3D_") + QLatin1String(side)
               + QStringLiteral(" saved! (") + target.toHtmlEscaped() + QStringLiteral(")</span>\n");
}

// Tries three layouts of status line in turn and sends the share done as a whole percentage. Text
// without a usable figure sends nothing, so the last status stands.
void BlenderRenderEngine::scanProgress(const QByteArray &chunk)
{
    float done = 0.0f;
    float total = 0.0f;
    const QByteArray tileMarker("Path Tracing Tile");
    const int tile = chunk.indexOf(tileMarker);
    if (tile >= 0) {
        readFraction(chunk, tile + tileMarker.size(), done, total);
    } else {
        // Older layout: two words follow the first bar and then the fraction, so "| Scene, Part
        // 3/16" reads as 3 of 16.
        int pos = chunk.indexOf('|') + 1;
        skipWord(chunk, pos);
        skipWord(chunk, pos);
        readFraction(chunk, pos, done, total);
    }

    // Current Blender ends its status lines with "Sample a/b"; the freshest
    // figure of the chunk is the last one.
    const QByteArray sampleMarker("Sample ");
    const int sample = chunk.lastIndexOf(sampleMarker);
    // Used only when the layouts above gave no figure: "Sample 32/128" then yields 25 percent.
    if ((done == 0.0f || total == 0.0f) && sample >= 0)
        readFraction(chunk, sample + sampleMarker.size(), done, total);
    if (done == 0.0f || total == 0.0f)
        return;

    const float percent = done / total * 100.0f;
    // 1 of 64 is about 1.6 percent and goes out as 5.
    if (percent < lowestProgress) {
        emit updateClientRenderStatus(lowestProgress);
        return;
    }
    // Dividing by a tiny total can overflow to infinity, which has no valid conversion to an
    // integer.
    if (!std::isfinite(percent))
        return;
    // The fraction is cut off, so 3 of 16, or 18.75, is sent as 18. The remainder keeps larger
    // values within a byte: 300 becomes 44.
    emit updateClientRenderStatus(static_cast<quint8>(static_cast<int>(std::fmod(std::trunc(percent), 256.0f))));
}

void BlenderRenderEngine::loadRenderedImage()
{
    emit updateClientGUIThumbnail(QImage(QDir(taskDirectory).filePath(imagePath)));
}

// Builds the answer from the files on disk, whichever Blender wrote them and however it ended,
// sends it unless the task has been answered, and leaves the cleaning up to quit.
void BlenderRenderEngine::createResult()
{
    qCDebug(farmDiagnostics) << "BlenderRenderEngine::createResult():begin => Size of finishedRendering: "
                             << sizeof(Result);

    Result finishedRendering;
    finishedRendering.jobID = task.jobID;
    finishedRendering.taskID = task.taskID;
    // A file that does not exist gives a null image. As removeEarlierImages cleared this frame's
    // names before the run, that is how a frame without a picture shows.
    finishedRendering.image = QImage(QDir(taskDirectory).filePath(imagePath));

    if (!task.stereo3D) {
        finishedRendering.stereo3D = false;
    } else {
        if (leftImagePath.isEmpty() || rightImagePath.isEmpty()) {
            displayLogMessage(QStringLiteral("ERROR! Couldn't read the stereo3D filepaths!"), true);
        } else {
            // Both directories serve only the log; the views are loaded from the saved paths
            // themselves.
            const QDir leftDir(QDir(leftImagePath).absolutePath());
            const QDir rightDir(QDir(rightImagePath).absolutePath());
            qCDebug(farmDiagnostics) << "leftDir exists? " << leftDir.exists();
            qCDebug(farmDiagnostics) << "rightDir exists? " << rightDir.exists();

            const QString newline = QStringLiteral("\n");
            displayLogMessage(QStringLiteral("2D Imagepath = ") + imagePath + newline
                              + QStringLiteral("3D Left Imagepath = ") + leftDir.absolutePath() + newline
                              + QDir::currentPath() + newline + leftDir.dirName() + newline + leftDir.path()
                              + newline + QDir::homePath() + newline + leftDir.absolutePath() + newline
                              + leftDir.relativeFilePath(leftImagePath) + newline
                              + QDir::toNativeSeparators(leftImagePath) + newline
                              + QStringLiteral("3D Right Imagepath = ") + rightImagePath + newline);
            qCDebug(farmDiagnostics) << "leftDir.dirName()? " << leftDir.dirName();

            const QString leftFile = QDir::toNativeSeparators(leftImagePath);
            const QString rightFile = QDir::toNativeSeparators(rightImagePath);
            finishedRendering.leftImage = loadSettledImage(leftFile);
            finishedRendering.rightImage = loadSettledImage(rightFile);
            if (finishedRendering.leftImage.isNull() || finishedRendering.rightImage.isNull())
                displayLogMessage(QStringLiteral("ERROR! Couldn't add stereo images to result!"), true);
        }
        finishedRendering.stereo3D = true;
    }

    qCDebug(farmDiagnostics) << "BlenderRenderEngine::createResult():end => Size of finishedRendering: "
                             << sizeof(Result);
    // A stereo frame needs both views, and the plain picture does not make up for one that could
    // not be loaded.
    const bool pictured = finishedRendering.stereo3D
                              ? !finishedRendering.leftImage.isNull() && !finishedRendering.rightImage.isNull()
                              : !finishedRendering.image.isNull();
    const int exitCode = blenderProcess ? blenderProcess->exitCode() : -1;
    // Blender's own error lines make the better reason; the general sentence is used only when
    // there are none.
    if (!pictured && blenderErrors.isEmpty())
        finishedRendering.failureReason =
            QStringLiteral("Blender wrote no picture of frame %1 (exit code %2)").arg(task.startFrame).arg(exitCode);
    else if (!pictured)
        finishedRendering.failureReason = blenderErrors;
    if (!answered) {
        answered = true;
        emit sendResultBack(finishedRendering);
    }
    // Must follow the answer: it deletes the process whose exit code was read above and ends the
    // task.
    quit();
}

void BlenderRenderEngine::onEngineDestroyed()
{
    displayLogMessage(QStringLiteral("##########onEngineDestroyed"));
}

// A call with a scene this worker does not hold tells of a new scene to come.
void BlenderRenderEngine::onSetFileCached(bool cached)
{
    // saveTaskFile reads this to decide whether a task without scene bytes may use the held file.
    fileCached = cached;
    if (!cached && !spare->isRunning())
        prepareSpare();
    qCDebug(farmDiagnostics) << (cached ? "BlenderRenderEngine::onSetFileCached(bool cached) -> cached: true"
                                        : "BlenderRenderEngine::onSetFileCached(bool cached) -> cached: false");
}
