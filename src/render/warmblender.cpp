/*
 * Keeps one Blender process alive between frames and talks to it over pipes: commands go out as
 * tab-separated lines on its standard input, and marker lines come back amid Blender's ordinary
 * output. The process starts either with a scene or as a spare without one, and takeOver moves a
 * running spare into another object and has it open a scene. A frame given to render waits until
 * the Ready marker has come; Begin, End and Failed then move the state on. Deliberate ends go
 * through stop, unexpected ones through lose, which stops first and then reports.
 */
#include "render/warmblender.h"

#include <QCryptographicHash>
#include <QFile>
#include <QPointer>
#include <QRandomGenerator>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace {
const int startWaitMs = 30000;
const int stopWaitMs = 5000;
const int tokenWords = 4;
const char markerPrefix[] = "@warm-";

enum class Marker { None, Opening, Ready, Begin, End, Failed };

QByteArray newToken()
{
    QByteArray token;
    // Padding keeps leading zeros, so 0x1f gives "0000001f" and the token is always 4 x 8 = 32 hex
    // digits.
    for (int i = 0; i < tokenWords; ++i)
        token += QByteArray::number(QRandomGenerator::system()->generate(), 16).rightJustified(8, '0');
    return token;
}

// The file as it is on disk: device, inode, size and time of change.
QByteArray fileStamp(const QString &path)
{
    struct stat status{};
    if (stat(QFile::encodeName(path).constData(), &status) != 0)
        return QByteArray();
    // The separators keep neighbouring fields apart: without them device 1, inode 23 would read
    // the same as device 12, inode 3.
    return QByteArray::number(quint64(status.st_dev)) + ':' + QByteArray::number(quint64(status.st_ino)) + ':'
           + QByteArray::number(qint64(status.st_size)) + ':' + QByteArray::number(qint64(status.st_mtim.tv_sec))
           + '.' + QByteArray::number(qint64(status.st_mtim.tv_nsec));
}

// The whole line has to match, as in "@warm-ready-<token>"; trailing text or another process's
// token gives None, and the line stays ordinary output.
Marker markerOf(const QByteArray &line, const QByteArray &token)
{
    static const struct
    {
        const char *kind;
        Marker marker;
    } kinds[] = {{"opening", Marker::Opening}, {"ready", Marker::Ready}, {"begin", Marker::Begin},
                 {"end", Marker::End},         {"failed", Marker::Failed}};
    for (const auto &kind : kinds) {
        if (line == QByteArray(markerPrefix) + kind.kind + '-' + token)
            return kind.marker;
    }
    return Marker::None;
}
} // namespace

// The script's resource lives in a static library: it is registered by hand,
// from outside any namespace.
static void loadScriptResource()
{
    Q_INIT_RESOURCE(render);
}

// The digest is part of the comparison, so a scene rewritten under the same path does not pass for
// the loaded one.
bool WarmBlender::Setup::operator==(const Setup &other) const
{
    return blenderPath == other.blenderPath && scenePath == other.scenePath && allowScripts == other.allowScripts
           && gpu == other.gpu && sceneDigest == other.sceneDigest;
}

WarmBlender::WarmBlender(QObject *parent)
    : QObject(parent)
{
    loadScriptResource();
    idleTimer.setSingleShot(true);
    idleTimer.setInterval(idleLimitMs);
    answerTimer.setSingleShot(true);
    answerTimer.setInterval(answerLimitMs);
    connect(&idleTimer, &QTimer::timeout, this, [this]() {
        lose(QStringLiteral("idle for %1 s").arg(idleTimer.interval() / 1000.0));
    });
    connect(&answerTimer, &QTimer::timeout, this, [this]() {
        // Until the Opening marker has set sceneOutput, a silent process is one taken over that
        // has not begun on its scene. The text is built before lose clears that flag.
        lose((sceneOutput ? QStringLiteral("no answer to a frame for %1 s")
                          : QStringLiteral("no answer to the scene's opening for %1 s"))
                 .arg(answerLimitMs / 1000));
    });
}

WarmBlender::~WarmBlender()
{
    stop();
}

// Hashes the file only when its stamp differs from the last one hashed; empty if the file can't be
// read. The stamp is taken before reading, so a change during the read shows up as a new stamp on
// the next call.
QByteArray WarmBlender::digestOf(const QString &path)
{
    const QByteArray stamp = fileStamp(path);
    if (stamp.isEmpty())
        return QByteArray();
    if (stamp == digestedStamp)
        return digest;
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return QByteArray();
    digestedStamp = stamp;
    digest = hash.result();
    return digest;
}

void WarmBlender::setIdleLimitMs(int ms)
{
    idleTimer.setInterval(ms);
}

bool WarmBlender::holds(const Setup &setup) const
{
    return isRunning() && !rendering && current == setup;
}

bool WarmBlender::isRunning() const
{
    return process && process->state() == QProcess::Running;
}

bool WarmBlender::frameBegun() const
{
    return rendering && begun;
}

QString WarmBlender::commandLine() const
{
    return command;
}

qint64 WarmBlender::processId() const
{
    return isRunning() ? process->processId() : 0;
}

bool WarmBlender::start(const Setup &setup)
{
    return launch(setup, false);
}

bool WarmBlender::startSpare(const Setup &setup)
{
    return launch(setup, true);
}

// Scene path and digest are left out, as a spare has no scene yet; what is compared can't be
// changed by the open command.
bool WarmBlender::fits(const Setup &setup) const
{
    return isRunning() && spare && current.blenderPath == setup.blenderPath
           && current.allowScripts == setup.allowScripts && current.gpu == setup.gpu;
}

bool WarmBlender::takeOver(WarmBlender &other, const Setup &setup)
{
    const QByteArray path = QFile::encodeName(setup.scenePath);
    // A tab or line end in the path would split the command line. Refusing comes before stop, so
    // both objects are then unchanged.
    if (&other == this || !other.fits(setup) || path.contains('\n') || path.contains('\t'))
        return false;
    stop();
    process = other.process;
    // Has to be cleared before other.stop() below, which would otherwise kill the process just
    // taken. The script directory, token and unfinished output are moved for the same reason: that
    // call discards the directory and the pending text.
    other.process = nullptr;
    disconnect(process, nullptr, &other, nullptr);
    process->setParent(this);
    listen();
    scriptDirectory = std::move(other.scriptDirectory);
    command = other.command;
    token = other.token;
    pending = other.pending;
    other.stop();

    current = setup;
    // For example "open\t/data/a.blend\t1\n". The stop above left ready false, so a frame given
    // now waits for a Ready marker.
    process->write(QByteArrayLiteral("open\t") + path + '\t' + (setup.allowScripts ? '1' : '0') + '\n');
    answerTimer.start();
    idleTimer.start();
    return true;
}

bool WarmBlender::launch(const Setup &setup, bool asSpare)
{
    stop();
    // Private to this user: nobody else may put a script where Blender runs ours.
    scriptDirectory = std::make_unique<QTemporaryDir>();
    const QString script = scriptDirectory->filePath(QStringLiteral("warmblender.py"));
    QFile source(QStringLiteral(":/render/warmblender.py"));
    QFile target(script);
    // The script is checked and flushed to disk before Blender is told to run it; a failure here
    // leaves no process and returns false.
    if (!scriptDirectory->isValid() || !source.open(QIODevice::ReadOnly) || !target.open(QIODevice::WriteOnly)
        || target.write(source.readAll()) != source.size() || !target.flush()) {
        scriptDirectory.reset();
        return false;
    }
    target.close();

    current = setup;
    token = newToken();
    pending.clear();
    ready = false;
    rendering = false;
    begun = false;
    spare = asSpare;
    sceneOutput = !asSpare;
    const QString autoexec =
        setup.allowScripts ? QStringLiteral("--enable-autoexec") : QStringLiteral("--disable-autoexec");
    // Blender handles its arguments in order: the autoexec switch must precede the scene it
    // applies to, and the script runs after the scene is loaded. What follows "--" is left to the
    // script.
    QStringList arguments{QStringLiteral("-b"), autoexec};
    command = setup.blenderPath + QStringLiteral(" -b ") + autoexec;
    if (!asSpare) {
        arguments << setup.scenePath;
        command += QStringLiteral(" \"") + setup.scenePath + QStringLiteral("\"");
    }
    arguments << QStringLiteral("--python") << script;
    command += QStringLiteral(" --python \"") + script + QStringLiteral("\"");
    if (asSpare) {
        arguments << QStringLiteral("--") << QStringLiteral("spare");
        command += QStringLiteral(" -- spare");
    }

    process = new QProcess(this);
    // Blender's errors of note are on its standard output; what it writes
    // to its error channel is not kept for the life of the process.
    process->setStandardErrorFile(QProcess::nullDevice());
    process->start(setup.blenderPath, arguments, QIODevice::ReadWrite);
    // Blocks the calling thread for up to 30 s. The signals are connected only afterwards, so a
    // failed start is told by the return value and not by lost as well.
    if (!process->waitForStarted(startWaitMs)) {
        stop();
        return false;
    }
    listen();
    // Sent as the first input line, the token appears neither in the argument list nor in the text
    // of commandLine.
    process->write(token + '\n');
    idleTimer.start();
    emit started();
    return true;
}

// True means the frame was accepted, not rendered: frameEnded or lost tells the outcome. One frame
// at a time; frame 12 becomes "12\t<pattern>\n".
bool WarmBlender::render(int frame, const QString &outputPattern)
{
    const QByteArray pattern = QFile::encodeName(outputPattern);
    if (!isRunning() || rendering || pattern.contains('\n') || pattern.contains('\t'))
        return false;
    idleTimer.stop();
    rendering = true;
    begun = false;
    waitingCommand = QByteArray::number(frame) + '\t' + pattern + '\n';
    if (ready)
        sendCommand();
    return true;
}

// A process still loading takes the command once it is ready; the answer is
// awaited only from a loaded one, as loading a scene may take long.
void WarmBlender::sendCommand()
{
    // A Ready marker may come with no frame waiting; the answer timer must not start then.
    if (waitingCommand.isEmpty())
        return;
    process->write(waitingCommand);
    waitingCommand.clear();
    answerTimer.start();
}

void WarmBlender::listen()
{
    connect(process, &QProcess::readyReadStandardOutput, this, &WarmBlender::onReadyRead);
    connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this, &WarmBlender::onFinished);
    connect(process, &QProcess::errorOccurred, this, &WarmBlender::onErrorOccurred);
}

// Can be called at any time, also without a process. Disconnecting before the kill keeps the
// process's end from coming back as lost, and the script directory goes only after the wait for
// that end, which may block for 5 s.
void WarmBlender::stop()
{
    idleTimer.stop();
    answerTimer.stop();
    rendering = false;
    begun = false;
    ready = false;
    spare = false;
    sceneOutput = false;
    waitingCommand.clear();
    pending.clear();
    if (process) {
        disconnect(process, nullptr, this, nullptr);
        process->kill();
        process->waitForFinished(stopWaitMs);
        // Its own notifications may be on the way up the stack.
        process->deleteLater();
        process = nullptr;
    }
    scriptDirectory.reset();
}

void WarmBlender::lose(const QString &why, bool stoppedFromOutside)
{
    // Worked out before stop clears the flags. True only for a frame accepted but not begun, and
    // never when the process was killed or crashed.
    const bool frameUntouched = rendering && !begun && !stoppedFromOutside;
    stop();
    // Emitted last, with the object already reset, so a receiver may start a new process from its
    // slot.
    emit lost(why, frameUntouched);
}

void WarmBlender::onFinished()
{
    const bool stopped = process->exitStatus() == QProcess::CrashExit;
    const QString why = stopped ? QStringLiteral("Blender was stopped")
                                : QStringLiteral("Blender ended (exit code %1)").arg(process->exitCode());
    // Reads the last output first, so an End marker still in the pipe completes its frame instead
    // of losing it. A receiver may call stop meanwhile, which leaves process null and nothing to
    // report.
    onReadyRead();
    if (process)
        lose(why, stopped);
}

void WarmBlender::onErrorOccurred(QProcess::ProcessError error)
{
    // A crash is also followed by finished, and onFinished reports it; handling it here too would
    // report it twice.
    if (error == QProcess::Crashed || !process)
        return;
    lose(QStringLiteral("Blender failed: ") + process->errorString());
}

void WarmBlender::onReadyRead()
{
    if (!process)
        return;
    pending += process->readAllStandardOutput();
    // Only whole lines go on, so a marker cut by a read is joined up later: from "abc\n@warm-be",
    // "abc\n" is passed and "@warm-be" kept.
    const int lastLineEnd = pending.lastIndexOf('\n');
    QByteArray lines;
    if (lastLineEnd >= 0) {
        lines = pending.left(lastLineEnd + 1);
        pending.remove(0, lastLineEnd + 1);
    }
    // Output without line ends is handed on in pieces, so pending can't grow without bound.
    if (pending.size() >= longestLine) {
        lines += pending;
        pending.clear();
    }
    if (!lines.isEmpty())
        takeLines(lines);
}

void WarmBlender::takeLines(const QByteArray &lines)
{
    // A slot called from here may stop or replace the process; the check at the loop's end then
    // drops the rest of the old one's output.
    const QPointer<QProcess> reader = process;
    int textStart = 0;
    int from = 0;
    auto passOn = [this](const QByteArray &text) {
        if (rendering && sceneOutput && !text.isEmpty())
            emit output(text);
    };
    for (int at; (at = lines.indexOf(markerPrefix, from)) >= 0;) {
        int lineEnd = lines.indexOf('\n', at);
        if (lineEnd < 0)
            lineEnd = lines.size();
        const Marker marker = markerOf(lines.mid(at, lineEnd - at), token);
        from = lineEnd;
        // A marker in mid-line counts as text: textStart stays put, so it goes out with what
        // surrounds it.
        if (marker == Marker::None || (at > 0 && lines.at(at - 1) != '\n'))
            continue;
        // The line end before the marker is the script's own.
        passOn(lines.mid(textStart, qMax(0, at - 1 - textStart)));
        textStart = from = qMin(lineEnd + 1, lines.size());
        switch (marker) {
        case Marker::Opening:
            sceneOutput = true;
            // The limit covers only the wait for the opening to begin; loading itself may take as
            // long as it needs.
            answerTimer.stop();
            break;
        case Marker::Ready:
            ready = true;
            sendCommand();
            break;
        case Marker::Begin:
            begun = true;
            answerTimer.stop();
            break;
        case Marker::End:
        case Marker::Failed:
            if (!rendering)
                break;
            // State is reset before the signal, so a receiver can hand over the next frame from
            // its slot. A failed frame ends the same way as a finished one.
            rendering = false;
            begun = false;
            idleTimer.start();
            emit frameEnded();
            break;
        case Marker::None:
            break;
        }
        if (process != reader)
            return;
    }
    passOn(lines.mid(textStart));
}
