// The server's job model, driven as the dispatch hub, the result receiver and
// result storage drive it: each row is a sequence of events with what each
// one must answer, and the state the job is left in.
//
// Events ("F" is a frame of the row's first job, "K:F" one of job K; "@T" is
// the time in ms):
//   job J A-B @T              submit job J with frames A to B
//   send F W @T               the hub sends a dispatchable frame to W
//   result F W [from P] @T    a result of F's latest attempt on W arrives from P (default W)
//   stored F W @T             the accepted result's picture is on disk
//   render F W @T for D       send, result and store, the picture D ms after the send
//   fail F W | lost F W       the attempt ends: counted against the frame, or not
//   nopicture F W | storefail F W   the accepted result is not stored: it came without its
//                             picture (counted against the frame), or the server could not write it
//   overdue @T [fallback X] [fixed Y]   the attempt due for an extra worker
//   mark F W                  that attempt gets an extra worker
//   cancel [J] @T | retry [J] | failwaiting [J] | finish [J] @T
// Queries: dispatchable F, live, frames [J], counts [J], maxtime [J],
// finishedAt [J].
// "step -> expected" compares what the step answers.
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "scheduling/jobmodel.h"
#include "scheduling/scenestore.h"

namespace {

// Used when an overdue step names no "fixed" limit. The limit has to be exceeded, not just
// reached: an attempt sent at 0 is not overdue at 60000 but is at 60001.
const qint64 defaultFixedLimitMs = 60 * 1000;
// Times in the rows count from here: the clock the server reads is the epoch's.
const qint64 epochMs = 1700000000000;

// One step of a row after parsing, without its "-> expected" part, which runScript cuts off first.
struct Event
{
    // The first word of the step; JobScript::run picks the model call by it.
    QString verb;
    // The words that are neither a time nor an option, in their order: usually the frame and the
    // worker, or just a job.
    QStringList args;
    // Absolute time in ms, with epochMs already added, so it can go to the model as it is.
    qint64 at = 0;
    // The values stay text here; the event that uses one converts it and supplies the default when
    // it is absent.
    QHash<QString, QString> options;
};

// Splits a step at its spaces. "render K:1 w2 @0 for 100" gives the verb render, the args K:1 and
// w2, the time epochMs and the option for = 100.
Event parse(const QString &text)
{
    // Only these words take the word after them as their value. A new option has to be listed
    // here, or it and its value land in args and shift what the events read by position.
    static const QStringList optionNames{QStringLiteral("from"), QStringLiteral("for"), QStringLiteral("fallback"),
                                         QStringLiteral("fixed")};
    const QStringList tokens = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    Event event;
    event.verb = tokens.value(0);
    // A step without a time happens at epochMs, the same as "@0", so a row can leave the time out
    // where it has no bearing.
    event.at = epochMs;
    // Starts behind the verb. An option moves i on by one more, so its value is not read again as
    // an argument; an option word at the very end has no value and becomes an argument.
    for (int i = 1; i < tokens.size(); ++i) {
        const QString &token = tokens.at(i);
        if (token.startsWith(QLatin1Char('@')))
            event.at = epochMs + token.mid(1).toLongLong();
        else if (optionNames.contains(token) && i + 1 < tokens.size())
            event.options.insert(token, tokens.at(++i));
        else
            event.args << token;
    }
    return event;
}

// An empty list reads "none", so that a row can expect it in plain sight: "retry -> none".
QString listText(const QList<int> &frames)
{
    QStringList words;
    for (int frame : frames)
        words << QString::number(frame);
    return words.isEmpty() ? QStringLiteral("none") : words.join(QLatin1Char(' '));
}

QString acceptanceText(JobModel::Acceptance acceptance)
{
    // There is no default branch, so a compiler that checks enum switches can point out a value
    // added later. Such a value would end at the empty string below, which no row expects.
    switch (acceptance) {
    case JobModel::Acceptance::Accept:
        return QStringLiteral("Accept");
    case JobModel::Acceptance::UnknownTask:
        return QStringLiteral("UnknownTask");
    case JobModel::Acceptance::WrongWorker:
        return QStringLiteral("WrongWorker");
    case JobModel::Acceptance::JobCancelled:
        return QStringLiteral("JobCancelled");
    case JobModel::Acceptance::FrameDone:
        return QStringLiteral("FrameDone");
    }
    return QString();
}

// The model's answer to an attempt that ended without a stored picture. Requeue means the frame
// waits again and FrameFailed that it is given up; None is what the rows expect while another
// attempt is live or the frame is queued already.
QString verdictText(JobModel::Verdict verdict)
{
    switch (verdict) {
    case JobModel::Verdict::None:
        return QStringLiteral("None");
    case JobModel::Verdict::Requeue:
        return QStringLiteral("Requeue");
    case JobModel::Verdict::FrameFailed:
        return QStringLiteral("FrameFailed");
    }
    return QString();
}

// These words are also what the rows give in their job column. runScript reads "Finished" and
// "Cancelled" there as ended, so a renamed word has to change in both places.
QString jobStateText(JobModel::JobState state)
{
    switch (state) {
    case JobModel::JobState::Waiting:
        return QStringLiteral("Waiting");
    case JobModel::JobState::Rendering:
        return QStringLiteral("Rendering");
    case JobModel::JobState::Finished:
        return QStringLiteral("Finished");
    case JobModel::JobState::Cancelled:
        return QStringLiteral("Cancelled");
    }
    return QString();
}

// "stuck" is a frame no one will ever send again: not stored, not failed,
// not out and not in a queue.
QString frameText(const JobModel::Frame &frame)
{
    // The worker is part of the text, so a row shows which of several attempts won: "1 stored:w2"
    // after w1 was late.
    if (frame.stored)
        return QStringLiteral("stored:") + frame.storedBy;
    if (frame.failed)
        return QStringLiteral("failed");
    // Has to come before the lines on attempts and queues: a dropped frame that is neither out nor
    // queued would otherwise read "stuck" and fail the row.
    if (frame.state() == JobModel::FrameState::Dropped)
        return QStringLiteral("dropped");
    // Between Accept and the picture on disk the attempt is no longer live. Without this case such
    // a frame would read "queued" or "stuck", though its result is in hand.
    if (frame.storing)
        return QStringLiteral("storing");
    // "out+queued" is a frame whose attempt was marked overdue: it is still being rendered and
    // also waits for an extra worker.
    if (frame.liveAttempts() > 0)
        return frame.queued ? QStringLiteral("out+queued") : QStringLiteral("out");
    return frame.queued ? QStringLiteral("queued") : QStringLiteral("stuck");
}

// Follows the order of job.frames; the rows expect rising frame numbers, as in "1 stored:w1, 2
// queued".
QString framesText(const JobModel::Job &job)
{
    QStringList parts;
    for (const JobModel::Frame &frame : job.frames)
        parts << QString::number(frame.number) + QLatin1Char(' ') + frameText(frame);
    return parts.join(QStringLiteral(", "));
}

// The frames of a job in each state, as the Jobs tab and the status page
// count them.
QString countsText(const JobModel::Job &job)
{
    // Each frame has one state, so it is counted at most once: with frame 1 out and queued again,
    // 2 out, 3 stored and 4 queued the text is "1 waiting, 2 out, 1 stored, 0 failed". A picture
    // being written counts as out. Dropped frames are in none of the four counts, so the sum can
    // be smaller than the job.
    return QStringLiteral("%1 waiting, %2 out, %3 stored, %4 failed")
        .arg(job.count(JobModel::FrameState::Waiting))
        .arg(job.count(JobModel::FrameState::Out))
        .arg(job.count(JobModel::FrameState::Stored))
        .arg(job.count(JobModel::FrameState::Failed));
}

// What an observer of the model shows of a job.
QString observedText(const JobModel::Job &job)
{
    // runScript compares this text before and after a step and demands a signal where it differs.
    // finishedMs is part of it because setFinished changes only the time when the job already
    // reads Finished. Whether an out frame is queued as well is not in it, so marking an attempt
    // overdue needs no signal.
    QString text = jobStateText(job.state()) + QLatin1Char(' ') + QString::number(job.finishedMs);
    for (const JobModel::Frame &frame : job.frames)
        text += QLatin1Char(' ') + QString::number(int(frame.state()));
    return text;
}

// Plays the steps of one row against a model, standing in for the hub, the receiver and the
// storage. It remembers which task identifier each frame and worker got, so that rows can name an
// attempt by those two alone. A job has to be added before a step refers to it.
class JobScript
{
public:
    // workersOfKind goes with each failure to the model, where it decides on how many different
    // workers a frame must fail: on that many, but at most three.
    JobScript(JobModel &model, int workersOfKind)
        : model(model)
        , workersOfKind(workersOfKind)
    {
    }

    // What the event answers; error is set when the event cannot be run.
    QString run(const QString &text)
    {
        // The verb is looked up in turn. Events that have nothing to answer return an empty
        // string, and so does an event that cannot be run; only error tells the two apart.
        const Event event = parse(text);
        const QString &verb = event.verb;
        if (verb == QLatin1String("job"))
            return addJob(event);
        if (verb == QLatin1String("send"))
            return send(event);
        if (verb == QLatin1String("result"))
            return result(event);
        // The time is passed separately from the event because render stores later than the time
        // its own step carries.
        if (verb == QLatin1String("stored"))
            return stored(event, event.at);
        if (verb == QLatin1String("render"))
            return render(event);
        // Both end a live attempt and differ only in the flag that counts it against the frame:
        // three times "fail" on a sole worker gives the frame up, while "lost" can come any number
        // of times in between.
        if (verb == QLatin1String("fail") || verb == QLatin1String("lost"))
            return verdictText(model.attemptEnded(taskOf(event), QStringLiteral("no picture"),
                                                  verb == QLatin1String("fail"), workersOfKind));
        // For an attempt whose result was accepted before. It goes through storeFailed instead of
        // attemptEnded because the frame is then storing, not out.
        if (verb == QLatin1String("nopicture") || verb == QLatin1String("storefail"))
            return verdictText(model.storeFailed(taskOf(event), QStringLiteral("no picture"),
                                                 verb == QLatin1String("nopicture"), workersOfKind));
        if (verb == QLatin1String("overdue"))
            return overdue(event);
        // "overdue" only asks which attempt is due and changes nothing, so it can be asked twice
        // with the same answer. This step is what puts the frame back in the queue while the
        // attempt goes on.
        if (verb == QLatin1String("mark")) {
            model.markOverdue(taskOf(event));
            return QString();
        }
        // Answers the frames that were waiting in a queue, which is what the caller has to take
        // out of it; frames that are only out are not listed.
        if (verb == QLatin1String("cancel"))
            return listText(model.cancelJob(jobArg(event), event.at));
        // Answers the frames that wait again, so "none" means that nothing had failed or that the
        // job was cancelled.
        if (verb == QLatin1String("retry"))
            return listText(model.retryFailedFrames(jobArg(event)));
        // Touches only frames that wait: with frame 1 out and 2 and 3 queued it answers "2 3", and
        // frame 1 can still be stored.
        if (verb == QLatin1String("failwaiting"))
            return listText(model.failWaitingFrames(jobArg(event), QStringLiteral("every worker is barred")));
        // Sets the time only. The job already counts as ended once its last frame is stored or
        // failed; a later retry puts the time back to 0.
        if (verb == QLatin1String("finish")) {
            model.setFinished(jobArg(event), event.at);
            return QString();
        }
        if (verb == QLatin1String("dispatchable")) {
            const auto frame = frameArg(event);
            return model.isDispatchable(frame.first, frame.second) ? QStringLiteral("yes") : QStringLiteral("no");
        }
        if (verb == QLatin1String("live"))
            return live();
        // The queries from here on dereference the job without a check, so a row must have added
        // it in an earlier step.
        if (verb == QLatin1String("frames"))
            return framesText(*model.job(jobArg(event)));
        if (verb == QLatin1String("counts"))
            return countsText(*model.job(jobArg(event)));
        // The longest of the job's last ten render times, in ms; twice this is the job's limit for
        // an overdue attempt.
        if (verb == QLatin1String("maxtime"))
            return QString::number(model.job(jobArg(event))->maxRenderTime());
        if (verb == QLatin1String("finishedAt")) {
            const qint64 finishedMs = model.job(jobArg(event))->finishedMs;
            // 0 stands for "not finished" and is kept as it is; taking epochMs off it would give a
            // large negative number.
            return QString::number(finishedMs == 0 ? 0 : finishedMs - epochMs);
        }
        // Reached by a misspelt verb; without it the step would do nothing and, having no expected
        // answer, pass.
        error = QStringLiteral("unknown event: ") + text;
        return QString();
    }

    // The job a bare frame number refers to, and the one whose final state the row gives. Empty
    // until the first "job" step.
    QString firstJob;
    // Nothing clears it: runScript ends the row at the first step that sets it.
    QString error;

private:
    // "job J 1-4" adds job J with frames 1 to 4 and the scene /scenes/J.blend. The scene's name
    // then goes into the task identifiers, which keeps those of two jobs in a row apart.
    QString addJob(const Event &event)
    {
        const QString jobID = event.args.value(0);
        const QStringList range = event.args.value(1).split(QLatin1Char('-'));
        JobModel::Settings settings;
        settings.scenePath = QStringLiteral("/scenes/") + jobID + QStringLiteral(".blend");
        settings.startFrame = range.value(0).toInt();
        settings.endFrame = range.value(1).toInt();
        model.addJob(jobID, settings, QStringLiteral("/store/") + jobID, 9, JobModel::digestOf("scene of 9"), event.at);
        // Only the first job is remembered, so a later "job K 1-2" does not change what bare frame
        // numbers mean.
        if (firstJob.isEmpty())
            firstJob = jobID;
        return QString();
    }

    // Sends a frame as the hub does: check, take from the queue, start the attempt. A second
    // worker for a frame that is out is possible only after "mark" has queued it again.
    QString send(const Event &event)
    {
        const auto frame = frameArg(event);
        const QString worker = event.args.value(1);
        // The hub sends only what the model lets go out.
        if (!model.isDispatchable(frame.first, frame.second)) {
            // Set as an error and not answered, so that a row which sends a frame already out,
            // stored or failed stops there instead of testing a state that cannot arise.
            error = QStringLiteral("frame %1 of %2 is not dispatchable").arg(frame.second).arg(frame.first);
            return QString();
        }
        const JobModel::Job *job = model.job(frame.first);
        // Time, frame number, frame count and scene name: frame 1 of "job J 1-2" sent at 0 becomes
        // 1700000000000#1#2#J.blend. Two sends of one frame therefore need different times. The
        // name is filled in last because each arg() call looks for place markers in the text put
        // in before it.
        const QString taskID = QStringLiteral("%1#%2#%3#%4")
                                   .arg(event.at)
                                   .arg(frame.second)
                                   .arg(job->frameCount())
                                   .arg(job->sceneName);
        // The two calls belong together: the first takes the frame out of the queue, the second
        // records the attempt as out. With the first alone the frame would be neither queued nor
        // out, which runScript reports as stuck.
        model.frameTaken(frame.first, frame.second);
        model.attemptStarted(frame.first, frame.second, taskID, worker, event.at);
        // Replaces an earlier attempt of the same frame on the same worker, so later steps can
        // name only the newest one.
        tasks.insert(attemptKey(frame, worker), taskID);
        return QString();
    }

    // The worker in the step picks the attempt, "from" only the sender: "result 1 w1 from w2"
    // hands in w1's task as coming from w2 and must get WrongWorker.
    QString result(const Event &event)
    {
        const QString peer = event.options.value(QStringLiteral("from"), event.args.value(1));
        return acceptanceText(model.acceptResult(taskOf(event), peer, event.at));
    }

    // "ended" means that this picture left the job with nothing more to wait for. A cancelled job
    // can answer it too, when the picture being written at the time of the cancel arrives on disk.
    QString stored(const Event &event, qint64 atMs)
    {
        return model.frameStored(taskOf(event), atMs) ? QStringLiteral("ended") : QStringLiteral("open");
    }

    // One successful attempt in a single step. "render 3 w3 @20 for 100" sends at 20, then accepts
    // and stores at 120, which gives the job a render time of 100.
    QString render(const Event &event)
    {
        send(event);
        // A refused send leaves no attempt behind to accept, so the step ends here with the error
        // send has set.
        if (!error.isEmpty())
            return QString();
        // A copy, since the send needed the step's own time and the result needs the later one.
        Event answered = event;
        answered.at += event.options.value(QStringLiteral("for")).toLongLong();
        const QString accepted = result(answered);
        if (accepted != QLatin1String("Accept")) {
            // The step answers only what storing says, so a refusal has to be raised as an error
            // or the row would not show it.
            error = QStringLiteral("result refused: ") + accepted;
            return QString();
        }
        return stored(event, answered.at);
    }

    // Asks for the attempt to double with an extra worker. The limit is twice the job's own
    // longest recent render time; a job without one uses twice the fallback, and with a fallback
    // of 0 the fixed limit holds. With an own time of 1000 an attempt sent at 1000 is due at 3001.
    QString overdue(const Event &event)
    {
        const int fallback = event.options.value(QStringLiteral("fallback"), QStringLiteral("0")).toInt();
        const qint64 fixed =
            event.options.value(QStringLiteral("fixed"), QString::number(defaultFixedLimitMs)).toLongLong();
        const QString taskID = model.nextOverdue(event.at, fallback, fixed);
        return taskID.isEmpty() ? QStringLiteral("none") : attemptText(taskID);
    }

    // Keeps the order the model gives, so the rows also check that the oldest attempt comes first.
    QString live() const
    {
        QStringList attempts;
        for (const QString &taskID : model.liveTasks())
            attempts << attemptText(taskID);
        return attempts.isEmpty() ? QStringLiteral("none") : attempts.join(QStringLiteral(", "));
    }

    // Only frames of other jobs carry their job: "2 w1" is the first job's frame 2, "K:2 w2" is
    // K's. That is the same notation the steps use.
    QString attemptText(const QString &taskID) const
    {
        const QString jobID = model.jobOfTask(taskID);
        const QString frame = QString::number(model.frameOfTask(taskID));
        // A "?" in an answer shows a task the model listed but has no attempt for; no row expects
        // one.
        const QString worker = model.attempt(taskID) ? model.attempt(taskID)->worker : QStringLiteral("?");
        return (jobID == firstJob ? frame : jobID + QLatin1Char(':') + frame) + QLatin1Char(' ') + worker;
    }

    // The reverse of attemptText's notation: "K:2" gives job K and frame 2, a bare "2" gives the
    // first job and frame 2.
    QPair<QString, int> frameArg(const Event &event) const
    {
        const QString ref = event.args.value(0);
        const int colon = ref.indexOf(QLatin1Char(':'));
        if (colon < 0)
            return qMakePair(firstJob, ref.toInt());
        return qMakePair(ref.left(colon), ref.mid(colon + 1).toInt());
    }

    // Times and options are not in args, so "cancel @100" has none and means the first job. Only
    // for events whose first argument is a job; those about a frame go through frameArg.
    QString jobArg(const Event &event) const { return event.args.isEmpty() ? firstJob : event.args.first(); }

    // Frame 1 of job J on w1 is "J:1/w1"; the job is part of the key because two jobs in a row may
    // share frame numbers and workers.
    static QString attemptKey(const QPair<QString, int> &frame, const QString &worker)
    {
        return frame.first + QLatin1Char(':') + QString::number(frame.second) + QLatin1Char('/') + worker;
    }

    // The latest attempt of the frame on the worker; one never made is a
    // task identifier the model has not seen.
    QString taskOf(const Event &event) const
    {
        const auto frame = frameArg(event);
        // With no send before it, "result 2 w1" still asks the model about a well-formed
        // identifier, and the row can expect UnknownTask.
        return tasks.value(attemptKey(frame, event.args.value(1)),
                           QStringLiteral("1#%1#1#never-sent.blend").arg(frame.second));
    }

    // Not owned: runScript creates the model before the script, so it is destroyed after it.
    JobModel &model;
    const int workersOfKind;
    // The newest task identifier by attemptKey. Entries stay when an attempt ends, which lets a
    // row deliver the late result of a lost or replaced attempt.
    QHash<QString, QString> tasks;
};

} // namespace

// Tests the model alone, without network or queues. Three of the tests differ only in their tables
// and share runScript; the other two check the scene's digest and the name shown for a job. Qt
// Test fills the table from the slot of the same name ending in _data before it runs the test.
class TestJobModel : public QObject
{
    Q_OBJECT

private slots:
    void attemptsAndResults_data();
    void attemptsAndResults() { runScript(); }
    void overdueAttempts_data();
    void overdueAttempts() { runScript(); }
    void jobLifecycle_data();
    void jobLifecycle() { runScript(); }
    void sceneDigest_data();
    void sceneDigest();
    void displayName_data();
    void displayName();

private:
    // This and runScript are kept out of the slots section, since Qt Test would run a private slot
    // without arguments as a test of its own.
    static void addColumns();
    void runScript();
};

void TestJobModel::addColumns()
{
    // Names and types have to match the QFETCH lines in runScript. "frames" and "job" describe the
    // first job after the last step.
    QTest::addColumn<int>("workersOfKind");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("frames");
    QTest::addColumn<QString>("job");
}

// Every step: its answer matches; no frame is left where nothing will send it
// again; whatever an observer would show differently was announced.
void TestJobModel::runScript()
{
    // A failed check returns from this function only; the tests that call it do nothing
    // afterwards, so the row ends there.
    QFETCH(int, workersOfKind);
    QFETCH(QStringList, steps);
    QFETCH(QString, frames);
    QFETCH(QString, job);

    JobModel model;
    // Has to watch the model before the first step runs, because adding a job must be announced as
    // well.
    QSignalSpy changed(&model, &JobModel::jobChanged);
    JobScript script(model, workersOfKind);
    for (const QString &step : qAsConst(steps)) {
        // A step without "->" is run and still goes through the checks below; only its answer is
        // not compared.
        const int arrow = step.indexOf(QLatin1String("->"));
        const QString event = (arrow < 0 ? step : step.left(arrow)).trimmed();

        // Holds the jobs known before the step. One that the step adds has no entry and compares
        // as an empty text, so it counts as changed and needs its signal.
        QHash<QString, QString> before;
        for (const QString &jobID : model.jobIDs())
            before.insert(jobID, observedText(*model.job(jobID)));
        // Drops the signals of earlier steps, which would otherwise pass for an announcement of
        // this one.
        changed.clear();

        const QString answer = script.run(event);
        // Checked ahead of the answer: an event that could not run also answers an empty string,
        // and the error says why.
        QVERIFY2(script.error.isEmpty(), qPrintable(script.error));
        if (arrow >= 0)
            QVERIFY2(answer == step.mid(arrow + 2).trimmed(),
                     qPrintable(QStringLiteral("step \"%1\" answered \"%2\"").arg(step, answer)));

        // Goes through each job of the model, not only the one the step names, so a side effect on
        // another job is caught too.
        for (const QString &jobID : model.jobIDs()) {
            const JobModel::Job &now = *model.job(jobID);
            QVERIFY2(!framesText(now).contains(QLatin1String("stuck")),
                     qPrintable(QStringLiteral("after \"%1\": %2").arg(step, framesText(now))));
            // Works one way only: a signal for a job that looks the same as before is allowed, a
            // visible change without one is not.
            if (before.value(jobID) == observedText(now))
                continue;
            // One signal with this job's identifier is enough, however many others the step set
            // off.
            bool announced = false;
            for (const QList<QVariant> &signal : qAsConst(changed))
                announced = announced || signal.value(0).toString() == jobID;
            QVERIFY2(announced, qPrintable(QStringLiteral("\"%1\" changed job %2 unannounced").arg(step, jobID)));
        }
    }

    // Null when the row has no "job" step. Only this job's end state is compared; a row that cares
    // about another asks in a step, as with "frames K".
    const JobModel::Job *first = model.job(script.firstJob);
    QVERIFY(first);
    QCOMPARE(framesText(*first), frames);
    QCOMPARE(jobStateText(first->state()), job);
    // Taken from the row's word, not from the model, so ended() is checked against the state it
    // should agree with.
    const bool ended = job == QLatin1String("Finished") || job == QLatin1String("Cancelled");
    QCOMPARE(first->ended(), ended);
}

// Which results are accepted, and which failed attempts send a frame out again or give it up. A
// frame fails once it has at least three counted failures on as many different workers as there
// are, three at most.
void TestJobModel::attemptsAndResults_data()
{
    addColumns();

    // The second result is refused as soon as the first is accepted, while the picture is still
    // being written. Storing it also ends w2's attempt, so nothing is live at the end.
    QTest::newRow("slow frame: the first attempt's result is stored, the extra one's refused")
        << 2
        << QStringList{"job J 1-1",
                       "send 1 w1 @0",
                       "overdue @60001 -> 1 w1",
                       "mark 1 w1",
                       "frames -> 1 out+queued",
                       "send 1 w2 @60001",
                       "live -> 1 w1, 1 w2",
                       "result 1 w1 -> Accept",
                       "result 1 w2 -> FrameDone",
                       "stored 1 w1 @70000 -> ended",
                       "result 1 w2 -> FrameDone",
                       "result 1 w1 -> FrameDone",
                       "live -> none"}
        << "1 stored:w1" << "Finished";

    // The worker asked second may win. Once its picture is stored, the late attempt of w1 is no
    // longer live, and only frame 2 on w3 remains out.
    QTest::newRow("slow frame: the extra attempt's result comes first")
        << 3
        << QStringList{"job J 1-2",
                       "send 1 w1 @0",
                       "send 2 w3 @10",
                       "overdue @60001 -> 1 w1",
                       "mark 1 w1",
                       "send 1 w2 @60001",
                       "result 1 w2 @61000 -> Accept",
                       "stored 1 w2 @61000 -> open",
                       "result 1 w1 -> FrameDone",
                       "live -> 2 w3",
                       "result 2 w3 @62000 -> Accept",
                       "stored 2 w3 @62000 -> ended"}
        << "1 stored:w2, 2 stored:w3" << "Finished";

    // The refused result changes nothing: frame 1 is still out afterwards, and the same task's
    // result from w1 is accepted at 100.
    QTest::newRow("a result is taken only from the worker its attempt went to")
        << 2
        << QStringList{"job J 1-2",
                       "send 1 w1 @0",
                       "result 1 w1 from w2 -> WrongWorker",
                       "result 2 w1 -> UnknownTask",
                       "frames -> 1 out, 2 queued",
                       "result 1 w1 @100 -> Accept",
                       "frames -> 1 storing, 2 queued",
                       "stored 1 w1 @100 -> open"}
        << "1 stored:w1, 2 queued" << "Rendering";

    // A lost attempt is over and its frame queued again, yet its task stays known. Accepting the
    // late result takes the frame out of dispatch, so it is not rendered a second time.
    QTest::newRow("the late result of a lost attempt is still taken")
        << 1
        << QStringList{"job J 1-1",
                       "send 1 w1 @0",
                       "lost 1 w1 -> Requeue",
                       "frames -> 1 queued",
                       "result 1 w1 @500 -> Accept",
                       "stored 1 w1 @500 -> ended",
                       "dispatchable 1 -> no"}
        << "1 stored:w1" << "Finished";

    // The cancel answers only frame 3, since 1 and 2 were out and not queued. The sender is
    // checked before the cancel: a result from the wrong host gets WrongWorker, not JobCancelled.
    QTest::newRow("a cancelled job's late results are refused")
        << 2
        << QStringList{"job J 1-3",
                       "send 1 w1 @0",
                       "send 2 w2 @0",
                       "cancel @100 -> 3",
                       "counts -> 0 waiting, 0 out, 0 stored, 0 failed",
                       "result 1 w1 -> JobCancelled",
                       "result 2 w2 from w1 -> WrongWorker",
                       "dispatchable 3 -> no",
                       "live -> none",
                       "overdue @1000000 -> none",
                       "cancel @200 -> none"}
        << "1 dropped, 2 dropped, 3 dropped" << "Cancelled";

    // With one worker it alone has to supply the three failures. Failed frames do not hold the job
    // open: it ends Finished once frame 2 is stored.
    QTest::newRow("three failures on the only worker fail the frame")
        << 1
        << QStringList{"job J 1-2",
                       "send 1 w1 @0",
                       "fail 1 w1 -> Requeue",
                       "send 1 w1 @10",
                       "fail 1 w1 -> Requeue",
                       "send 1 w1 @20",
                       "fail 1 w1 -> FrameFailed",
                       "dispatchable 1 -> no",
                       "render 2 w1 @30 for 100 -> ended"}
        << "1 failed, 2 stored:w1" << "Finished";

    // Two failures on w1 and one on w2 make three failures on two workers, which is as many as
    // there are.
    QTest::newRow("with two workers, three failures on two of them fail the frame")
        << 2
        << QStringList{"job J 1-1",
                       "send 1 w1 @0",
                       "fail 1 w1 -> Requeue",
                       "send 1 w1 @10",
                       "fail 1 w1 -> Requeue",
                       "send 1 w2 @20",
                       "fail 1 w2 -> FrameFailed"}
        << "1 failed" << "Finished";

    // Four failures on w1 and one on w2 are enough in number but cover two workers of three; the
    // sixth, on w3, completes both conditions.
    QTest::newRow("with three workers, failures on one of them are not enough")
        << 3
        << QStringList{"job J 1-1",
                       "send 1 w1 @0",
                       "fail 1 w1 -> Requeue",
                       "send 1 w1 @10",
                       "fail 1 w1 -> Requeue",
                       "send 1 w1 @20",
                       "fail 1 w1 -> Requeue",
                       "send 1 w1 @30",
                       "fail 1 w1 -> Requeue",
                       "send 1 w2 @40",
                       "fail 1 w2 -> Requeue",
                       "send 1 w3 @50",
                       "fail 1 w3 -> FrameFailed"}
        << "1 failed" << "Finished";

    // One nopicture, one fail and one nopicture make the three failures: both ways of coming back
    // empty share one count.
    QTest::newRow("a result without its picture counts like a failed render")
        << 1
        << QStringList{"job J 1-1",
                       "send 1 w1 @0",
                       "result 1 w1 -> Accept",
                       "nopicture 1 w1 -> Requeue",
                       "send 1 w1 @10",
                       "fail 1 w1 -> Requeue",
                       "send 1 w1 @20",
                       "result 1 w1 -> Accept",
                       "nopicture 1 w1 -> FrameFailed",
                       "result 1 w1 -> FrameDone"}
        << "1 failed" << "Finished";

    // Three pictures that could not be written would fail the frame if they counted; here the
    // fourth attempt still goes out and is stored.
    QTest::newRow("a picture the server could not write does not count against the frame")
        << 1
        << QStringList{"job J 1-1",
                       "send 1 w1 @0",
                       "result 1 w1 -> Accept",
                       "storefail 1 w1 -> Requeue",
                       "send 1 w1 @10",
                       "result 1 w1 -> Accept",
                       "storefail 1 w1 -> Requeue",
                       "send 1 w1 @20",
                       "result 1 w1 -> Accept",
                       "storefail 1 w1 -> Requeue",
                       "send 1 w1 @30",
                       "result 1 w1 @40 -> Accept",
                       "stored 1 w1 @40 -> ended"}
        << "1 stored:w1" << "Finished";

    // Only the attempts sent at 0, 40 and 50 count. The three lost ones between them neither add
    // to the count nor reset it.
    QTest::newRow("lost attempts do not count against the frame")
        << 1
        << QStringList{"job J 1-1",
                       "send 1 w1 @0",
                       "fail 1 w1 -> Requeue",
                       "send 1 w1 @10",
                       "lost 1 w1 -> Requeue",
                       "send 1 w1 @20",
                       "lost 1 w1 -> Requeue",
                       "send 1 w1 @30",
                       "lost 1 w1 -> Requeue",
                       "send 1 w1 @40",
                       "fail 1 w1 -> Requeue",
                       "send 1 w1 @50",
                       "fail 1 w1 -> FrameFailed"}
        << "1 failed" << "Finished";

    // While w1 still renders, the failure on w2 leaves the frame out and not queued. Only when w1
    // is lost too is nothing live any more, and the frame has to wait again.
    QTest::newRow("a failure while another attempt is live does not requeue")
        << 3
        << QStringList{"job J 1-1",
                       "send 1 w1 @0",
                       "overdue @60001 -> 1 w1",
                       "mark 1 w1",
                       "send 1 w2 @60001",
                       "fail 1 w2 -> None",
                       "frames -> 1 out",
                       "lost 1 w1 -> Requeue",
                       "send 1 w3 @70000",
                       "result 1 w3 @71000 -> Accept",
                       "stored 1 w3 @71000 -> ended"}
        << "1 stored:w3" << "Finished";

    // Marking has already queued the frame, so the failure answers None. A second Requeue would
    // put the same frame in the queue twice.
    QTest::newRow("a failure of a frame already queued again does not requeue it twice")
        << 2
        << QStringList{"job J 1-1",
                       "send 1 w1 @0",
                       "overdue @60001 -> 1 w1",
                       "mark 1 w1",
                       "fail 1 w1 -> None",
                       "frames -> 1 queued",
                       "send 1 w2 @60002",
                       "result 1 w2 @61000 -> Accept",
                       "stored 1 w2 @61000 -> ended"}
        << "1 stored:w2" << "Finished";
}

// When an attempt is late and gets an extra worker. The steps come in pairs, 1 ms apart, around
// each limit, because an attempt exactly as old as the limit is not yet overdue.
void TestJobModel::overdueAttempts_data()
{
    addColumns();

    // Sent at 1000, the attempt reaches the 60000 at 61000 and exceeds it at 61001; with a fixed
    // limit of 1000 the same holds at 2000 and 2001.
    QTest::newRow("without render times the fixed limit holds")
        << 1
        << QStringList{"job J 1-1",
                       "send 1 w1 @1000",
                       "overdue @61000 -> none",
                       "overdue @61001 -> 1 w1",
                       "overdue @2000 fixed 1000 -> none",
                       "overdue @2001 fixed 1000 -> 1 w1"}
        << "1 out" << "Rendering";

    // Twice the fallback of 700 is 1400, which replaces the fixed limit of 60000 altogether.
    QTest::newRow("the server's recent times stand in for a job without its own")
        << 1
        << QStringList{"job J 1-1",
                       "send 1 w1 @0",
                       "overdue @1400 fallback 700 -> none",
                       "overdue @1401 fallback 700 -> 1 w1"}
        << "1 out" << "Rendering";

    // K's time of 100 gives a limit of 200, J's 1000 one of 2000; both attempts go out at 1000, so
    // they are due at 1201 and 3001. The fallbacks of 100 and 5000 would give 200 and 10000 and
    // must not move either. Once marked, K's frame is queued and not offered again.
    QTest::newRow("a job's own times win over the server's and a faster job's")
        << 2
        << QStringList{"job J 1-3",
                       "job K 1-2",
                       "render K:1 w2 @0 for 100 -> open",
                       "render 1 w1 @0 for 1000 -> open",
                       "send 2 w1 @1000",
                       "send K:2 w2 @1000",
                       "overdue @1200 fallback 100 -> none",
                       "overdue @1201 fallback 100 -> K:2 w2",
                       "mark K:2 w2",
                       "overdue @3000 fallback 100 -> none",
                       "overdue @3000 fallback 5000 -> none",
                       "overdue @3001 fallback 5000 -> 2 w1",
                       "overdue @3001 fallback 100 -> 2 w1"}
        << "1 stored:w1, 2 out, 3 queued" << "Rendering";

    // At 60301 the three attempts are late and come in the order they were sent, not by frame
    // number. Frame 3 is offered again because it was not marked. At 120400 frame 2 has w2
    // overdue, but w4, sent at 60400, is exactly 60000 old, so the frame has to wait one more
    // millisecond; then its newest attempt is named.
    QTest::newRow("oldest first, and an extra worker only once every attempt out is overdue")
        << 5
        << QStringList{"job J 1-3",
                       "send 2 w2 @100",
                       "send 1 w1 @200",
                       "send 3 w3 @300",
                       "overdue @60301 -> 2 w2",
                       "mark 2 w2",
                       "overdue @60301 -> 1 w1",
                       "mark 1 w1",
                       "overdue @60301 -> 3 w3",
                       "send 2 w4 @60400",
                       "send 1 w5 @60401",
                       "live -> 2 w2, 1 w1, 3 w3, 2 w4, 1 w5",
                       "overdue @120400 -> 3 w3",
                       "mark 3 w3",
                       "overdue @120400 -> none",
                       "overdue @120401 -> 2 w4"}
        << "1 out, 2 out, 3 out+queued" << "Rendering";

    // Its first worker hangs, and so does the extra one: the frame would
    // never be stored, nor its job end.
    QTest::newRow("a frame whose extra worker is overdue too gets another, at most three out")
        << 4
        << QStringList{"job J 1-1",
                       "send 1 w1 @0",
                       "overdue @60001 -> 1 w1",
                       "mark 1 w1",
                       "send 1 w2 @60001",
                       "overdue @120001 -> none",
                       "overdue @120002 -> 1 w2",
                       "mark 1 w2",
                       "send 1 w3 @120002",
                       "overdue @999999 -> none",
                       "result 1 w3 @121000 -> Accept",
                       "stored 1 w3 @121000 -> ended"}
        << "1 stored:w3" << "Finished";

    // With w2 lost, only w1's overdue attempt is left, so the frame is due again at once, at
    // 60002, and not after a further full limit.
    QTest::newRow("a frame whose extra worker is lost may get another one")
        << 3
        << QStringList{"job J 1-1",
                       "send 1 w1 @0",
                       "overdue @60001 -> 1 w1",
                       "mark 1 w1",
                       "send 1 w2 @60001",
                       "lost 1 w2 -> None",
                       "frames -> 1 out",
                       "overdue @60002 -> 1 w1",
                       "mark 1 w1",
                       "send 1 w3 @60002",
                       "result 1 w3 @61000 -> Accept",
                       "stored 1 w3 @61000 -> ended"}
        << "1 stored:w3" << "Finished";

    // The same as for a lost worker: the failed write ends w2's attempt, w1 is still out, and the
    // frame may be offered once more.
    QTest::newRow("a frame whose extra worker's picture could not be written may get another one")
        << 3
        << QStringList{"job J 1-1",
                       "send 1 w1 @0",
                       "overdue @60001 -> 1 w1",
                       "mark 1 w1",
                       "send 1 w2 @60001",
                       "result 1 w2 -> Accept",
                       "storefail 1 w2 -> None",
                       "frames -> 1 out",
                       "overdue @60002 -> 1 w1"}
        << "1 out" << "Rendering";

    // A full disk holds a picture for as long as it lasts: that is no time of
    // the frame's, and would put off every hung frame after it.
    QTest::newRow("a render time ends with the result, not with its picture on disk")
        << 1
        << QStringList{"job J 1-2",
                       "send 1 w1 @0",
                       "result 1 w1 @4000 -> Accept",
                       "stored 1 w1 @34000 -> open",
                       "maxtime -> 4000",
                       "send 2 w1 @34000",
                       "overdue @42000 -> none",
                       "overdue @42001 -> 2 w1"}
        << "1 stored:w1, 2 out" << "Rendering";

    // The 5000 of frame 1 is still among the last ten after frame 10 and falls out with frame 11.
    // The limit then drops from 10000 to 200, so frame 12, sent at 6000, is due at 6201.
    QTest::newRow("the limit follows the job's last ten render times")
        << 1
        << QStringList{"job J 1-12",
                       "render 1 w1 @0 for 5000 -> open",
                       "render 2 w1 @5000 for 100 -> open",
                       "render 3 w1 @5100 for 100 -> open",
                       "render 4 w1 @5200 for 100 -> open",
                       "render 5 w1 @5300 for 100 -> open",
                       "render 6 w1 @5400 for 100 -> open",
                       "render 7 w1 @5500 for 100 -> open",
                       "render 8 w1 @5600 for 100 -> open",
                       "render 9 w1 @5700 for 100 -> open",
                       "render 10 w1 @5800 for 100 -> open",
                       "maxtime -> 5000",
                       "render 11 w1 @5900 for 100 -> open",
                       "maxtime -> 100",
                       "send 12 w1 @6000",
                       "overdue @6200 -> none",
                       "overdue @6201 -> 12 w1"}
        << "1 stored:w1, 2 stored:w1, 3 stored:w1, 4 stored:w1, 5 stored:w1, 6 stored:w1, 7 stored:w1, "
           "8 stored:w1, 9 stored:w1, 10 stored:w1, 11 stored:w1, 12 out"
        << "Rendering";
}

// Cancelling, retrying, finishing and the states of a job in between, including which frames each
// command answers and which it leaves alone.
void TestJobModel::jobLifecycle_data()
{
    addColumns();

    // Frame 1 is out and queued as well, so it has a queue entry to remove and is answered with
    // frame 4; frame 2 is only out. A cancelled job then gives retry and failwaiting nothing to
    // act on.
    QTest::newRow("cancel returns the frames waiting in the queues")
        << 3
        << QStringList{"job J 1-4",
                       "send 1 w1 @0",
                       "send 2 w2 @10",
                       "render 3 w3 @20 for 100 -> open",
                       "overdue @60001 -> 1 w1",
                       "mark 1 w1",
                       "counts -> 1 waiting, 2 out, 1 stored, 0 failed",
                       "cancel @70000 -> 1 4",
                       "frames -> 1 dropped, 2 dropped, 3 stored:w3, 4 dropped",
                       "counts -> 0 waiting, 0 out, 1 stored, 0 failed",
                       "retry -> none",
                       "failwaiting -> none"}
        << "1 dropped, 2 dropped, 3 stored:w3, 4 dropped" << "Cancelled";

    // The result of frame 3 is accepted in a step before the cancel, so its picture may still be
    // stored, and it counts as out until then. The job stays Cancelled afterwards and does not
    // turn Finished.
    QTest::newRow("a cancelled job keeps its failed and stored frames, and the picture being written")
        << 1
        << QStringList{"job J 1-4",
                       "send 1 w1 @0",
                       "fail 1 w1 -> Requeue",
                       "send 1 w1 @10",
                       "fail 1 w1 -> Requeue",
                       "send 1 w1 @20",
                       "fail 1 w1 -> FrameFailed",
                       "render 2 w1 @30 for 100 -> open",
                       "send 3 w1 @40",
                       "result 3 w1 @210 -> Accept",
                       "cancel @200 -> 4",
                       "counts -> 0 waiting, 1 out, 1 stored, 1 failed",
                       "stored 3 w1 @210 -> ended",
                       "counts -> 0 waiting, 0 out, 2 stored, 1 failed"}
        << "1 failed, 2 stored:w1, 3 stored:w1, 4 dropped" << "Cancelled";

    // Had the three failures on w1 been kept, the first one on w2 would be the fourth and fail the
    // frame at once; it is requeued instead. The retry also clears the finish time, since the job
    // is open again.
    QTest::newRow("failed frames are retried with a fresh count")
        << 1
        << QStringList{"job J 1-2",
                       "send 1 w1 @0",
                       "fail 1 w1 -> Requeue",
                       "send 1 w1 @10",
                       "fail 1 w1 -> Requeue",
                       "send 1 w1 @20",
                       "fail 1 w1 -> FrameFailed",
                       "render 2 w1 @30 for 100 -> ended",
                       "finish @200",
                       "finishedAt -> 200",
                       "retry -> 1",
                       "finishedAt -> 0",
                       "frames -> 1 queued, 2 stored:w1",
                       "send 1 w2 @300",
                       "fail 1 w2 -> Requeue",
                       "send 1 w2 @400",
                       "result 1 w2 @500 -> Accept",
                       "stored 1 w2 @500 -> ended",
                       "retry -> none"}
        << "1 stored:w2, 2 stored:w1" << "Finished";

    // Frame 1 is out and keeps the job open until it is stored. Retrying then queues 2 and 3, and
    // the job goes from ended back to Rendering.
    QTest::newRow("waiting frames fail when no worker may take them")
        << 1
        << QStringList{"job J 1-3",
                       "send 1 w1 @0",
                       "failwaiting -> 2 3",
                       "frames -> 1 out, 2 failed, 3 failed",
                       "dispatchable 2 -> no",
                       "result 1 w1 @100 -> Accept",
                       "stored 1 w1 @100 -> ended",
                       "retry -> 2 3"}
        << "1 stored:w1, 2 queued, 3 queued" << "Rendering";

    // Sorted by the time of sending, 100, 200 and 300, across both jobs, although the steps send
    // them in another order. An accepted result leaves the list before its picture is stored.
    QTest::newRow("live attempts of every job, oldest first")
        << 3
        << QStringList{"job J 1-2",
                       "job K 1-1",
                       "frames K -> 1 queued",
                       "send 1 w1 @300",
                       "send K:1 w2 @100",
                       "send 2 w3 @200",
                       "live -> K:1 w2, 2 w3, 1 w1",
                       "result 2 w3 -> Accept",
                       "live -> K:1 w2, 1 w1",
                       "lost K:1 w2 -> Requeue",
                       "live -> 1 w1"}
        << "1 out, 2 storing" << "Rendering";

    // With no attempt ever started, the job reads Waiting and not Rendering, and however late it
    // gets nothing can be overdue.
    QTest::newRow("a job nothing was sent of is waiting")
        << 1 << QStringList{"job J 1-2", "dispatchable 1 -> yes", "live -> none", "overdue @999999 -> none"}
        << "1 queued, 2 queued" << "Waiting";
}

// The expected digests are written out and not computed, so a mistake shared by the model's and
// the store's hashing would still show.
void TestJobModel::sceneDigest_data()
{
    QTest::addColumn<QByteArray>("scene");
    QTest::addColumn<QString>("digest");

    QTest::newRow("empty") << QByteArray() << "d41d8cd98f00b204e9800998ecf8427e";
    QTest::newRow("abc") << QByteArray("abc") << "900150983cd24fb0d6963f7d28e17f72";
    QTest::newRow("sentence") << QByteArray("The quick brown fox jumps over the lazy dog")
                              << "9e107d9d372bb6826bd81d3542a419d6";
    // The length is given because the first byte is zero: without it the text would end there and
    // the scene would be empty.
    QTest::newRow("binary") << QByteArray("\x00\xff\x10", 3) << "481e4551ec039aada760901cf52b1917";
}

// The digest of the bytes, of the file read in pieces and of the server's
// copy of it are one; a file changed afterwards does not change the copy.
void TestJobModel::sceneDigest()
{
    QFETCH(QByteArray, scene);
    QFETCH(QString, digest);

    QCOMPARE(JobModel::digestOf(scene), digest);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("shot.blend"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The count has to be the full size, since a short write would make the later digest
    // comparisons fail for the wrong reason. The cast gives QCOMPARE the same type on both sides.
    QCOMPARE(file.write(scene), qint64(scene.size()));
    // Closing writes out what QFile still buffers, so that measure reads the complete scene.
    file.close();
    QCOMPARE(SceneStore::measure(path).digest, digest);

    // No "scenes" folder exists in the new temporary folder yet; the copy below has to succeed all
    // the same.
    const SceneStore store(folder.filePath(QStringLiteral("scenes")));
    const QString jobID = QStringLiteral("1700000000000shot.blend");
    const SceneStore::Outcome copy = SceneStore::copy(path, store.fileOf(jobID));
    QVERIFY2(copy.ok, qPrintable(copy.error));
    QCOMPARE(copy.digest, digest);
    QCOMPARE(copy.size, qint64(scene.size()));
    // Appends to the original after the copy was made. Were the stored scene only a link or a path
    // to it, the contents read at the end would differ.
    QVERIFY(file.open(QIODevice::Append));
    file.write("changed on disk");
    file.close();

    JobModel model;
    JobModel::Settings settings;
    settings.scenePath = path;
    settings.startFrame = 1;
    settings.endFrame = 1;
    // The job is given the copy's path, size and digest, not those of the original, which has
    // grown by now.
    model.addJob(jobID, settings, store.fileOf(jobID), copy.size, copy.digest, 0);
    const JobModel::Job *job = model.job(jobID);
    QVERIFY(job);
    // Opened through the path the job holds, so this reads what the job refers to: the scene
    // without the appended text.
    QFile kept(job->sceneFile);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), scene);
    QCOMPARE(job->digest, digest);
    QCOMPARE(job->sceneSize, qint64(scene.size()));
    // The name comes from the last part of the scene's path.
    QCOMPARE(job->sceneName, QStringLiteral("shot.blend"));
}

void TestJobModel::displayName_data()
{
    QTest::addColumn<QString>("scenePath");
    QTest::addColumn<QDateTime>("submitted");
    QTest::addColumn<QString>("name");

    // One date serves each row, and none of the expected names shows it. QDateTime takes date and
    // time as local, as the name shows them, so the rows do not depend on the machine's time zone.
    const QDate day(2024, 5, 31);
    // The 480 ms are cut off; the seconds stay 31.
    QTest::newRow("afternoon") << "/scenes/cube.blend" << QDateTime(day, QTime(14, 2, 31, 480))
                               << QStringLiteral("cube.blend \u00b7 14:02:31");
    // Hours, minutes and seconds keep two digits each, so midnight reads 00:00:05.
    QTest::newRow("just after midnight") << "/scenes/cube.blend" << QDateTime(day, QTime(0, 0, 5))
                                         << QStringLiteral("cube.blend \u00b7 00:00:05");
    // Only the folders go from the path; spaces in the file's name stay.
    QTest::newRow("a scene name with spaces") << "/home/ana/my shot 2.blend" << QDateTime(day, QTime(9, 5, 0))
                                              << QStringLiteral("my shot 2.blend \u00b7 09:05:00");
}

// The name a person reads in the window: the identifier's millisecond count
// goes, the scene's name and the local time of submission stay.
void TestJobModel::displayName()
{
    QFETCH(QString, scenePath);
    QFETCH(QDateTime, submitted);
    QFETCH(QString, name);

    JobModel model;
    JobModel::Settings settings;
    settings.scenePath = scenePath;
    // Milliseconds followed directly by the file name, the form of identifier sceneDigest uses
    // too: 1700000000000shot.blend.
    const QString jobID = QString::number(submitted.toMSecsSinceEpoch()) + scenePath.section(QLatin1Char('/'), -1);
    // Reads the name from the job that addJob returns. The submission time is also passed on its
    // own, as the last argument, besides being the start of the identifier.
    QCOMPARE(model.addJob(jobID, settings, QStringLiteral("/store/") + jobID, 5, JobModel::digestOf("scene"),
                          submitted.toMSecsSinceEpoch())
                 .displayName(),
             name);
}

// Runs the tests without a GUI application, so no display is needed. The moc file is included
// below because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestJobModel)
#include "tst_jobmodel.moc"
