// The server side of the scale benchmark: the real window in Server mode runs
// one job over many worker hosts while this program measures how late the
// window's thread comes to a 10 ms timer, how much of a stall the thread spent
// on a processor and how much waiting for one, and takes the thread's stack
// every 10 ms while the timer is overdue, so that a stall can be laid at the
// code that caused it.
// Writes everything as JSON (--report).
#include <QApplication>
#include <QCommandLineParser>
#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QPair>
#include <QSet>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <memory>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "app/dialog.h"
#include "farmuser.h"

namespace {
const int probeIntervalMs = 10;
// Lateness above this is kept with its time, for the table of stalls.
const int stallReportMs = 20;
// The timer this much overdue has the thread's stack taken, and again every
// stackIntervalNs while it stays overdue.
const qint64 stackAfterNs = 30 * 1000 * 1000;
const qint64 stackIntervalNs = 10 * 1000 * 1000;
const int watchIntervalMs = 2;
const int stackDepthLimit = 48;
const int handlerFrames = 2;
// 20 s of one endless stall at one stack per 10 ms.
const int stackSampleLimit = 2000;
// The window's thread gets its stack taken after every this much processor
// time it has used, for where its work goes over the whole job.
const long profileIntervalNs = 2 * 1000 * 1000;
// 20 s of the thread's processor time.
const int profileSampleLimit = 10000;
const int joinPollMs = 100;

qint64 clockNs(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

qint64 monotonicNs()
{
    return clockNs(CLOCK_MONOTONIC);
}

// Processor time of the calling thread.
qint64 threadCpuNs()
{
    return clockNs(CLOCK_THREAD_CPUTIME_ID);
}

struct StackSample
{
    qint64 wallMs;
    // How long the event then handled had lasted, -1 between events.
    qint64 eventMs;
    int depth;
    void *frames[stackDepthLimit];
};

struct ProfileSample
{
    // Intervals of processor time the stack stands for: the kernel checks
    // the timer at its own ticks, and folds the intervals that passed since
    // into one signal.
    int intervals;
    int depth;
    void *frames[stackDepthLimit];
};

ProfileSample profileSamples[profileSampleLimit];
std::atomic<int> profileSampleCount{0};

void takeProfileSample(int, siginfo_t *info, void *)
{
    const int index = profileSampleCount.load();
    if (index >= profileSampleLimit)
        return;
    ProfileSample &sample = profileSamples[index];
    sample.intervals = 1 + qMax(0, info->si_overrun);
    sample.depth = backtrace(sample.frames, stackDepthLimit);
    profileSampleCount.store(index + 1);
}

// Written by the signal handler on the window's thread, read after the
// watcher has stopped.
StackSample stackSamples[stackSampleLimit];
std::atomic<int> stackSampleCount{0};
std::atomic<bool> stackRequested{false};
std::atomic<qint64> requestWallMs{0};
std::atomic<qint64> requestEventMs{0};
// Start of the event the window's thread is handling now, 0 between events.
std::atomic<qint64> eventSinceNs{0};
std::atomic<int> eventsHandled{0};
// The latest run of the lateness timer, 0 while it does not run.
std::atomic<qint64> lastProbeNs{0};

void takeStack(int)
{
    const int index = stackSampleCount.load();
    if (index < stackSampleLimit) {
        StackSample &sample = stackSamples[index];
        sample.depth = backtrace(sample.frames, stackDepthLimit);
        sample.wallMs = requestWallMs.load();
        sample.eventMs = requestEventMs.load();
        stackSampleCount.store(index + 1);
    }
    stackRequested.store(false);
}

class MeasuredApplication : public QApplication
{
public:
    using QApplication::QApplication;

    bool notify(QObject *receiver, QEvent *event) override
    {
        const bool windowThread = QThread::currentThread() == thread();
        if (windowThread && depth++ == 0) {
            eventSinceNs.store(monotonicNs());
            eventsHandled.fetch_add(1);
        }
        const bool handled = QApplication::notify(receiver, event);
        if (windowThread && --depth == 0)
            eventSinceNs.store(0);
        return handled;
    }

private:
    int depth = 0;
};

// Asks the window's thread for its stack while the lateness timer is overdue.
void watchWindowThread(pthread_t windowThread, int stackSignal, const std::atomic<bool> &stop)
{
    const qint64 dueNs = qint64(probeIntervalMs) * 1000000;
    qint64 lastRequestNs = 0;
    while (!stop.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(watchIntervalMs));
        const qint64 probed = lastProbeNs.load();
        const qint64 now = monotonicNs();
        if (probed == 0 || now - probed < dueNs + stackAfterNs || now - lastRequestNs < stackIntervalNs
            || stackRequested.load() || stackSampleCount.load() >= stackSampleLimit)
            continue;
        const qint64 since = eventSinceNs.load();
        requestWallMs.store(QDateTime::currentMSecsSinceEpoch());
        requestEventMs.store(since == 0 ? -1 : (now - since) / 1000000);
        stackRequested.store(true);
        lastRequestNs = now;
        pthread_kill(windowThread, stackSignal);
    }
}

// "Dialog::theJobHub" out of "prog(_ZN6Dialog9theJobHubEv+0x1c) [0x55d0]".
QString functionName(const char *symbol)
{
    const QString text = QString::fromLocal8Bit(symbol);
    const int open = text.indexOf(QLatin1Char('('));
    const int plus = text.indexOf(QLatin1Char('+'), open);
    const QString module = text.left(open).section(QLatin1Char('/'), -1);
    if (open < 0 || plus <= open + 1)
        return module.isEmpty() ? text : module;
    const QByteArray mangled = text.mid(open + 1, plus - open - 1).toLocal8Bit();
    int status = -1;
    char *demangled = abi::__cxa_demangle(mangled.constData(), nullptr, nullptr, &status);
    QString name = status == 0 && demangled ? QString::fromLocal8Bit(demangled) : QString::fromLocal8Bit(mangled);
    std::free(demangled);
    // The arguments make the lines long and tell little here.
    int depth = 0;
    for (int i = 0; i < name.size(); ++i) {
        const QChar c = name.at(i);
        if (c == QLatin1Char('<'))
            ++depth;
        else if (c == QLatin1Char('>'))
            --depth;
        else if (c == QLatin1Char('(') && depth == 0 && i > 0) {
            name.truncate(i);
            break;
        }
    }
    return name + QStringLiteral(" [") + module + QLatin1Char(']');
}

QJsonArray functionNames(void *const *addresses, int depth)
{
    QJsonArray frames;
    char **symbols = backtrace_symbols(addresses, depth);
    // The handler and the kernel's return path come first.
    for (int frame = handlerFrames; symbols && frame < depth; ++frame)
        frames.append(functionName(symbols[frame]));
    std::free(symbols);
    return frames;
}

QJsonArray stackReport()
{
    QJsonArray samples;
    const int count = stackSampleCount.load();
    for (int i = 0; i < count; ++i) {
        const StackSample &sample = stackSamples[i];
        samples.append(QJsonObject{{QStringLiteral("at_ms"), sample.wallMs},
                                   {QStringLiteral("event_ms"), sample.eventMs},
                                   {QStringLiteral("frames"), functionNames(sample.frames, sample.depth)}});
    }
    return samples;
}

// Each distinct stack of the profile once, with the intervals it stands for.
QJsonArray profileReport()
{
    QMap<QString, QPair<QJsonArray, int>> stacks;
    const int count = profileSampleCount.load();
    for (int i = 0; i < count; ++i) {
        const QJsonArray frames = functionNames(profileSamples[i].frames, profileSamples[i].depth);
        QStringList names;
        for (const QJsonValue &frame : frames)
            names << frame.toString();
        auto &entry = stacks[names.join(QLatin1Char('\n'))];
        entry.first = frames;
        entry.second += profileSamples[i].intervals;
    }
    QJsonArray report;
    for (const auto &entry : qAsConst(stacks))
        report.append(QJsonObject{{QStringLiteral("frames"), entry.first}, {QStringLiteral("count"), entry.second}});
    return report;
}

// A timer on the calling thread's processor clock that signals that thread.
class ThreadProfiler
{
public:
    explicit ThreadProfiler(int profileSignal)
    {
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = profileSignal;
        event._sigev_un._tid = gettid();
        created = timer_create(CLOCK_THREAD_CPUTIME_ID, &event, &timer) == 0;
        if (!created)
            return;
        itimerspec every{};
        every.it_interval.tv_nsec = profileIntervalNs;
        every.it_value.tv_nsec = profileIntervalNs;
        timer_settime(timer, 0, &every, nullptr);
    }
    ~ThreadProfiler()
    {
        if (created)
            timer_delete(timer);
    }
    ThreadProfiler(const ThreadProfiler &) = delete;
    ThreadProfiler &operator=(const ThreadProfiler &) = delete;

private:
    timer_t timer{};
    bool created = false;
};

// Time the calling thread has spent ready to run but waiting for a
// processor, from the scheduler's figures ("<on cpu> <waiting> <slices>").
class RunQueueWait
{
public:
    RunQueueWait()
        : file(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC))
    {
    }
    ~RunQueueWait()
    {
        if (file >= 0)
            ::close(file);
    }
    RunQueueWait(const RunQueueWait &) = delete;
    RunQueueWait &operator=(const RunQueueWait &) = delete;

    qint64 ns() const
    {
        char text[128];
        const ssize_t length = file >= 0 ? ::pread(file, text, sizeof text - 1, 0) : -1;
        if (length <= 0)
            return 0;
        text[length] = 0;
        const char *field = std::strchr(text, ' ');
        return field ? std::strtoll(field + 1, nullptr, 10) : 0;
    }

private:
    int file;
};

// Processor time of the whole process, every thread.
qint64 processCpuMs()
{
    return clockNs(CLOCK_PROCESS_CPUTIME_ID) / 1000000;
}

// The machine's processor time, in milliseconds summed over its processors
// (other programs share them): spent on anything but idling, and stolen by
// the host of this virtual machine.
struct MachineTime
{
    qint64 busyMs = 0;
    qint64 stolenMs = 0;
};

MachineTime machineTime()
{
    MachineTime time;
    QFile stat(QStringLiteral("/proc/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return time;
    // "cpu user nice system idle iowait irq softirq steal guest guest_nice"
    const QList<QByteArray> fields = stat.readLine().simplified().split(' ');
    const qint64 tick = 1000 / sysconf(_SC_CLK_TCK);
    for (int field : {1, 2, 3, 6, 7})
        time.busyMs += fields.value(field).toLongLong() * tick;
    time.stolenMs = fields.value(8).toLongLong() * tick;
    return time;
}

void say(const QString &line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}
} // namespace

int main(int argc, char *argv[])
{
    MeasuredApplication application(argc, argv);
    QCommandLineParser options;
    options.addHelpOption();
    options.addOptions({{QStringLiteral("scene"), QStringLiteral("scene file"), QStringLiteral("path")},
                        {QStringLiteral("frames"), QStringLiteral("frames of the job"), QStringLiteral("n"),
                         QStringLiteral("160")},
                        {QStringLiteral("workers"), QStringLiteral("workers to wait for"), QStringLiteral("n"),
                         QStringLiteral("8")},
                        {QStringLiteral("join-timeout"), QStringLiteral("seconds for the workers to join"),
                         QStringLiteral("s"), QStringLiteral("120")},
                        {QStringLiteral("timeout"), QStringLiteral("seconds for the job"), QStringLiteral("s"),
                         QStringLiteral("300")},
                        {QStringLiteral("report"), QStringLiteral("write the figures as JSON"),
                         QStringLiteral("file")}});
    options.process(application);
    const QString scene = options.value(QStringLiteral("scene"));
    const int frames = options.value(QStringLiteral("frames")).toInt();
    const int workers = options.value(QStringLiteral("workers")).toInt();
    const int joinTimeoutMs = options.value(QStringLiteral("join-timeout")).toInt() * 1000;
    const int timeoutMs = options.value(QStringLiteral("timeout")).toInt() * 1000;
    if (scene.isEmpty() || frames < 1 || workers < 1 || !options.isSet(QStringLiteral("report")))
        options.showHelp(2);

    // backtrace() loads its unwinder on first use, which a signal handler
    // must not be the one to do.
    void *warmUp[1];
    backtrace(warmUp, 1);
    const int stackSignal = SIGRTMIN + 1;
    struct sigaction action{};
    action.sa_handler = takeStack;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(stackSignal, &action, nullptr);
    const int profileSignal = SIGRTMIN + 2;
    struct sigaction profileAction{};
    profileAction.sa_sigaction = takeProfileSample;
    profileAction.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&profileAction.sa_mask);
    sigaction(profileSignal, &profileAction, nullptr);

    Dialog dialog;
    FarmUser user(dialog);
    user.becomeServer();
    say(QStringLiteral("server running; waiting for %1 workers to join").arg(workers));

    QSet<QString> joined;
    {
        QEventLoop waiting;
        QTimer poll;
        poll.setInterval(joinPollMs);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            for (const QString &address : user.freeCpuWorkers())
                joined.insert(address);
            if (joined.size() >= workers)
                waiting.quit();
        });
        QTimer::singleShot(joinTimeoutMs, &waiting, &QEventLoop::quit);
        poll.start();
        waiting.exec();
    }
    if (joined.size() < workers) {
        say(QStringLiteral("only %1 of %2 workers joined").arg(joined.size()).arg(workers));
        return 1;
    }
    say(QStringLiteral("%1 workers joined").arg(workers));

    std::vector<int> lateness;
    lateness.reserve(size_t(timeoutMs / probeIntervalMs) + 1);
    QJsonArray stalls;
    qint64 lastCpuNs = 0;
    const RunQueueWait runQueue;
    qint64 lastWaitNs = 0;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(probeIntervalMs);
    // A stall keeps the processor time the thread had in it, the time it
    // waited, ready, for a processor, and the events it handled: what is
    // left of the stall the thread spent blocked in the system.
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = monotonicNs();
        const qint64 cpu = threadCpuNs();
        const qint64 wait = runQueue.ns();
        const int late = qMax(0, int((now - lastProbeNs.load()) / 1000000) - probeIntervalMs);
        const int events = eventsHandled.exchange(0);
        lateness.push_back(late);
        if (late > stallReportMs)
            stalls.append(QJsonObject{{QStringLiteral("at_ms"), QDateTime::currentMSecsSinceEpoch()},
                                      {QStringLiteral("late_ms"), late},
                                      {QStringLiteral("cpu_ms"), (cpu - lastCpuNs) / 1000000},
                                      {QStringLiteral("run_queue_ms"), (wait - lastWaitNs) / 1000000},
                                      {QStringLiteral("events"), events}});
        lastProbeNs.store(now);
        lastCpuNs = cpu;
        lastWaitNs = wait;
    });

    std::atomic<bool> stopWatching{false};
    std::thread watcher(watchWindowThread, pthread_self(), stackSignal, std::cref(stopWatching));
    auto profiler = std::make_unique<ThreadProfiler>(profileSignal);

    const qint64 submittedMs = QDateTime::currentMSecsSinceEpoch();
    const qint64 windowCpuAtStartNs = threadCpuNs();
    const qint64 processCpuAtStartMs = processCpuMs();
    const MachineTime machineAtStart = machineTime();
    lastCpuNs = windowCpuAtStartNs;
    lastWaitNs = runQueue.ns();
    lastProbeNs.store(monotonicNs());
    probe.start();
    const QString jobId = user.submit({scene, 1, frames, true, true, false, false});
    bool finished = false;
    if (!jobId.isEmpty()) {
        say(QStringLiteral("job %1: %2 frames on %3 workers").arg(jobId).arg(frames).arg(workers));
        QEventLoop running;
        const auto checkFinished = [&] {
            if (user.hasEnded(jobId) || user.storedCount(jobId) >= frames) {
                finished = true;
                running.quit();
            }
        };
        QObject::connect(&user, &FarmUser::resultStored, &running, checkFinished);
        QTimer::singleShot(timeoutMs, &running, &QEventLoop::quit);
        running.exec();
    }
    const qint64 finishedMs = QDateTime::currentMSecsSinceEpoch();
    const qint64 windowCpuMs = (threadCpuNs() - windowCpuAtStartNs) / 1000000;
    const qint64 serverCpuMs = processCpuMs() - processCpuAtStartMs;
    const MachineTime machineAtEnd = machineTime();
    probe.stop();
    lastProbeNs.store(0);
    stopWatching.store(true);
    watcher.join();
    profiler.reset();
    if (jobId.isEmpty()) {
        say(QStringLiteral("the server took no job"));
        return 1;
    }
    say(finished ? QStringLiteral("job finished in %1 s").arg((finishedMs - submittedMs) / 1000.0, 0, 'f', 1)
                 : QStringLiteral("the job did not finish: %1 of %2 frames stored")
                       .arg(user.storedCount(jobId))
                       .arg(frames));

    QJsonArray sendings;
    for (const FarmUser::Sending &sending : user.sendings())
        sendings.append(QJsonObject{{QStringLiteral("task"), sending.taskId},
                                    {QStringLiteral("worker"), sending.worker},
                                    {QStringLiteral("frame"), sending.frame},
                                    {QStringLiteral("sent_ms"), sending.sentMs}});
    QJsonArray stored;
    for (const FarmUser::Stored &result : user.stored())
        stored.append(QJsonObject{{QStringLiteral("task"), result.taskId},
                                  {QStringLiteral("worker"), result.worker},
                                  {QStringLiteral("frame"), result.frame},
                                  {QStringLiteral("stored_ms"), result.storedMs}});
    QJsonArray lateList;
    for (int late : lateness)
        lateList.append(late);

    QFile report(options.value(QStringLiteral("report")));
    if (!report.open(QIODevice::WriteOnly))
        return 1;
    report.write(QJsonDocument(QJsonObject{{QStringLiteral("job"), jobId},
                                           {QStringLiteral("finished"), finished},
                                           {QStringLiteral("frames"), frames},
                                           {QStringLiteral("workers"), workers},
                                           {QStringLiteral("submitted_ms"), submittedMs},
                                           {QStringLiteral("finished_ms"), finishedMs},
                                           {QStringLiteral("probe_interval_ms"), probeIntervalMs},
                                           {QStringLiteral("window_cpu_ms"), windowCpuMs},
                                           {QStringLiteral("process_cpu_ms"), serverCpuMs},
                                           {QStringLiteral("machine_busy_ms"),
                                            machineAtEnd.busyMs - machineAtStart.busyMs},
                                           {QStringLiteral("machine_stolen_ms"),
                                            machineAtEnd.stolenMs - machineAtStart.stolenMs},
                                           {QStringLiteral("machine_cpus"), QThread::idealThreadCount()},
                                           {QStringLiteral("lateness_ms"), lateList},
                                           {QStringLiteral("stalls"), stalls},
                                           {QStringLiteral("stacks"), stackReport()},
                                           {QStringLiteral("profile_interval_ms"), profileIntervalNs / 1e6},
                                           {QStringLiteral("profile"), profileReport()},
                                           {QStringLiteral("sendings"), sendings},
                                           {QStringLiteral("stored"), stored}})
                     .toJson(QJsonDocument::Compact));
    return finished ? 0 : 1;
}
