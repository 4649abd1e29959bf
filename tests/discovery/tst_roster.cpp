// The server's worker roster, driven as the datagram answers, the task sends
// and the results drive it: each row is a sequence of events with what each
// one must answer.
//
// Events ("@T" is the time in ms, a scene is named by one letter):
//   free W @T [gpu]           a free answer ("trusted" or "ignored")
//   busy W @T                 a busy answer
//   hash W S @T               a hash answer naming scene S ("-" an unknown one)
//   send W J F @T             a send of frame F of job J starts (its task "J#F")
//   delivered W whole|cached S @T   it ended with the task on the worker
//   sendfailed W whole|cached @T    it ended without
//   unreachable W @T          the send could not even connect
//   result W J F @T           the outcome of task "J#F" is known ("free now" when
//                             a free answer held back until then counts)
//   stored W J F | failed W J F   the task's outcome ("barred" when it bars W)
//   silent @T limit L         the workers that became offline
// Queries: holds W S, state W, barred W J, allbarred J cpu|gpu, live cpu|gpu,
// reachable W @T.
// "step -> expected" compares what the step answers.
#include <QCryptographicHash>
#include <QSignalSpy>
#include <QtTest>

#include "discovery/workerroster.h"

namespace {

// Times in the rows count from here: the clock the server reads is the epoch's.
const qint64 epochMs = 1700000000000;

// One step of a row, split into words. The time and the limit are kept out of args, so a word's
// position in args is the same wherever the "@T" stands in the step.
struct Event
{
    QString verb;
    QStringList args;
    // Absolute milliseconds, epochMs already added, as the roster's calls take it.
    qint64 at = 0;
    // Read by "silent" alone; a step without a limit leaves it 0.
    qint64 limit = 0;
};

// Sorts the words by form, not by place: "free w1 @0 gpu" gives the verb "free", args w1 and gpu,
// and the time epochMs + 0. A misspelt number is not reported: toLongLong turns it into 0.
Event parse(const QString &text)
{
    const QStringList tokens = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    Event event;
    // value() gives an empty verb for an empty step, which run() then reports as an unknown event
    // instead of reading past the list.
    event.verb = tokens.value(0);
    // Steps that name no time, such as "stored w1 J 3", stand at the zero of the row's clock.
    event.at = epochMs;
    for (int i = 1; i < tokens.size(); ++i) {
        const QString &token = tokens.at(i);
        if (token.startsWith(QLatin1Char('@')))
            event.at = epochMs + token.mid(1).toLongLong();
        else if (token == QLatin1String("limit") && i + 1 < tokens.size())
            event.limit = tokens.at(++i).toLongLong();
        else
            event.args << token;
    }
    return event;
}

// The same letter gives the same 32 hex characters in every step, so "holds w1 A" can match an
// earlier "hash w1 A". The roster thus compares digests of the form real scenes have.
QString digestOf(const QString &scene)
{
    // A null digest stands for a scene the worker could not name. The rows check that it does not
    // count as held, even when the same "-" is asked for.
    if (scene == QLatin1String("-"))
        return QString();
    return QString::fromLatin1(
        QCryptographicHash::hash("scene " + scene.toUtf8(), QCryptographicHash::Md5).toHex());
}

QString yesNo(bool value)
{
    return value ? QStringLiteral("yes") : QStringLiteral("no");
}

QString stateText(WorkerRoster::State state)
{
    // There is no default case, so compilers that check enum switches can point out a state added
    // later. The return below serves a value outside the enum.
    switch (state) {
    case WorkerRoster::State::Free:
        return QStringLiteral("Free");
    case WorkerRoster::State::Busy:
        return QStringLiteral("Busy");
    case WorkerRoster::State::Offline:
        return QStringLiteral("Offline");
    }
    return QString();
}

// What a table of the workers shows.
QString observedText(const WorkerRoster &roster)
{
    // A snapshot to compare before and after a step, so the times stay absolute. It covers state,
    // its start, kind and held digest; bars and pauses are left out, and a change of those alone
    // need not be announced.
    QStringList rows;
    for (const QString &address : roster.addresses()) {
        const WorkerRoster::Worker *worker = roster.worker(address);
        // Each arg() call fills the lowest place markers still open: the first takes %1 and %2,
        // the number %3, the last pair %4 and %5. Their order must follow the text.
        rows << QStringLiteral("%1 %2 %3 %4 %5")
                    .arg(address, stateText(worker->state))
                    .arg(worker->stateSinceMs)
                    .arg(worker->gpu ? QStringLiteral("gpu") : QStringLiteral("cpu"), worker->heldDigest);
    }
    return rows.join(QLatin1Char('\n'));
}

// Turns one step at a time into calls of the roster and its return value into text that a row can
// compare. It keeps no copy of the roster, which must outlive it.
class RosterScript
{
public:
    explicit RosterScript(WorkerRoster &roster)
        : roster(roster)
    {
    }

    // What the event answers; error is set when the event cannot be run.
    QString run(const QString &text)
    {
        const Event event = parse(text);
        const QString &verb = event.verb;
        // Empty for "silent", and not a worker for "allbarred" and "live", whose first word is a
        // job or a kind; those branches read args themselves.
        const QString worker = event.args.value(0);
        if (verb == QLatin1String("free")) {
            const bool gpu = event.args.value(1) == QLatin1String("gpu");
            return roster.noteFreeAnswer(worker, gpu, event.at) ? QStringLiteral("trusted")
                                                                : QStringLiteral("ignored");
        }
        if (verb == QLatin1String("busy")) {
            roster.noteBusyAnswer(worker, event.at);
            return QString();
        }
        if (verb == QLatin1String("hash")) {
            // "stale-mark": the worker's own mark was set by a call of another scene.
            roster.noteHashAnswer(worker, digestOf(event.args.value(1)), event.args.value(2) != QLatin1String("stale-mark"),
                                  event.at);
            return QString();
        }
        // A send takes two calls: the start, with job and frame, and then the task's ID. "send w1
        // J 1" names the task "J#1", the same text that "result w1 J 1" builds later, so the two
        // can be matched.
        if (verb == QLatin1String("send")) {
            roster.sendStarted(worker, event.args.value(1), event.args.value(2).toInt(), event.at);
            roster.taskIdentified(worker, event.args.value(1) + QLatin1Char('#') + event.args.value(2));
            return QString();
        }
        // The args are worker, whole or cached, scene and an optional "stale-mark". "delivered w1
        // whole A @1000" hands over success, a whole send, the digest of A and the file name
        // "A.blend".
        if (verb == QLatin1String("delivered")) {
            const QString scene = event.args.value(2);
            roster.sendEnded(worker, true, event.args.value(1) == QLatin1String("whole"), digestOf(scene),
                             scene + QStringLiteral(".blend"), event.args.value(3) != QLatin1String("stale-mark"),
                             event.at);
            return QString();
        }
        // A failed send leaves no scene to name, so digest and file name are null and the mark is
        // false.
        if (verb == QLatin1String("sendfailed")) {
            roster.sendEnded(worker, false, event.args.value(1) == QLatin1String("whole"), QString(), QString(),
                             false, event.at);
            return QString();
        }
        if (verb == QLatin1String("result")) {
            // Filled by outcomeKnown through its reference parameter; the rows compare only the
            // returned answer.
            bool gpu = false;
            const QString taskID = event.args.value(1) + QLatin1Char('#') + event.args.value(2);
            return roster.outcomeKnown(worker, taskID, event.at, gpu) ? QStringLiteral("free now")
                                                                      : QStringLiteral("-");
        }
        if (verb == QLatin1String("unreachable")) {
            roster.markUnreachable(worker, event.at);
            return QString();
        }
        if (verb == QLatin1String("stored")) {
            roster.taskStored(worker, event.args.value(1), event.args.value(2).toInt());
            return QString();
        }
        if (verb == QLatin1String("failed")) {
            const bool barred = roster.taskFailed(worker, event.args.value(1), event.args.value(2).toInt());
            return barred ? QStringLiteral("barred") : QStringLiteral("-");
        }
        // The addresses are joined in the order the roster returns them, so a row that expects "w1
        // w3" fixes that order too.
        if (verb == QLatin1String("silent")) {
            const QStringList silent = roster.markSilentOffline(event.at, event.limit);
            return silent.isEmpty() ? QStringLiteral("none") : silent.join(QLatin1Char(' '));
        }
        if (verb == QLatin1String("holds"))
            return yesNo(roster.holdsScene(worker, digestOf(event.args.value(1))));
        if (verb == QLatin1String("state")) {
            // An address the roster has never met has no record, so it must be told apart before
            // the record is read.
            const WorkerRoster::Worker *known = roster.worker(worker);
            if (!known)
                return QStringLiteral("unknown");
            // The epoch is taken off again, so a row can write "Free since 4000" in the same clock
            // as its "@4000".
            return stateText(known->state) + QStringLiteral(" since ") + QString::number(known->stateSinceMs - epochMs);
        }
        if (verb == QLatin1String("barred"))
            return yesNo(roster.isBarred(worker, event.args.value(1)));
        if (verb == QLatin1String("allbarred"))
            return yesNo(roster.allBarred(event.args.value(0), event.args.value(1) == QLatin1String("gpu")));
        if (verb == QLatin1String("live"))
            return QString::number(roster.liveWorkers(event.args.value(0) == QLatin1String("gpu")));
        // The roster answers the opposite question, hence the negation: a worker it does not know
        // counts as reachable.
        if (verb == QLatin1String("reachable"))
            return yesNo(!roster.isUnreachable(worker, event.at));
        // A mistyped verb must fail the row; without this the step would do nothing and, having no
        // expected answer, pass unnoticed.
        error = QStringLiteral("unknown event: ") + text;
        return QString();
    }

    // Stays set once a step could not be run; the caller stops the row there.
    QString error;

private:
    WorkerRoster &roster;
};

} // namespace

// Qt Test runs each private slot once for every row of the slot's "_data" partner. The three tests
// share one body and differ in their rows alone.
class TestRoster : public QObject
{
    Q_OBJECT

private slots:
    void answersAndSends_data();
    void answersAndSends() { runScript(); }
    void failuresInARow_data();
    void failuresInARow() { runScript(); }
    void silenceAndReach_data();
    void silenceAndReach() { runScript(); }

private:
    // Declared outside the slots section, or Qt Test would run it as a test of its own, with no
    // rows to fetch.
    void runScript();
};

// Every step: its answer matches, and whatever a table of the workers would
// show differently was announced.
void TestRoster::runScript()
{
    // Fetches from the row of whichever test slot is running, so every "_data" slot must add a
    // column with exactly this name and type.
    QFETCH(QStringList, steps);

    // A new roster for each row, so no worker, bar or pause carries over from one row to the next.
    WorkerRoster roster;
    QSignalSpy changed(&roster, &WorkerRoster::rosterChanged);
    RosterScript script(roster);
    for (const QString &step : qAsConst(steps)) {
        // The first arrow splits the step. In "holds w1 - -> no" the lone "-" is followed by a
        // space, so it stays part of the event.
        const int arrow = step.indexOf(QLatin1String("->"));
        const QString event = (arrow < 0 ? step : step.left(arrow)).trimmed();
        // Snapshot and cleared spy belong together, right before the step: a signal from an
        // earlier step must not excuse a silent change in this one.
        const QString before = observedText(roster);
        changed.clear();

        const QString answer = script.run(event);
        // Checked before the answer, so that a mistyped step is reported as such and not as a
        // wrong answer.
        QVERIFY2(script.error.isEmpty(), qPrintable(script.error));
        // A step without an arrow is run for its effect, and its answer is not compared.
        if (arrow >= 0)
            QVERIFY2(answer == step.mid(arrow + 2).trimmed(),
                     qPrintable(QStringLiteral("step \"%1\" answered \"%2\"").arg(step, answer)));
        // One-sided on purpose: a signal without a visible change passes, a visible change without
        // a signal fails. Queries go through the same check.
        QVERIFY2(observedText(roster) == before || !changed.isEmpty(),
                 qPrintable(QStringLiteral("\"%1\" changed the roster unannounced").arg(step)));
    }
}

void TestRoster::answersAndSends_data()
{
    QTest::addColumn<QStringList>("steps");

    // The send at 1000 clears A at once. The answer naming B at 1500 falls inside the send and is
    // dropped, so the delivery alone decides: C is held, B is not.
    QTest::newRow("a hash answer during a send says nothing of it")
        << QStringList{"hash w1 A @0",
                       "holds w1 A -> yes",
                       "send w1 J 1 @1000",
                       "holds w1 A -> no",
                       "hash w1 B @1500",
                       "delivered w1 whole C @2000",
                       "holds w1 C -> yes",
                       "holds w1 B -> no"};

    // The settle time is 2000 ms and its end already counts. The send ends at 1000: an answer at
    // 2999 is 1999 ms later and stale, one at 3000 is taken and replaces A by B.
    QTest::newRow("a hash answer within the settle time after a send is stale")
        << QStringList{"send w1 J 1 @0",
                       "delivered w1 whole A @1000",
                       "hash w1 B @2999",
                       "holds w1 A -> yes",
                       "hash w1 B @3000",
                       "holds w1 B -> yes",
                       "holds w1 A -> no"};

    // Even a send that left the scene out clears it on failure. The settle time runs from the
    // failed end too: 7099 is 1999 ms after 5100 and ignored, 7100 is taken.
    QTest::newRow("a failed send clears the scene until the next answer")
        << QStringList{"hash w1 A @0",
                       "send w1 J 1 @5000",
                       "sendfailed w1 cached @5100",
                       "holds w1 A -> no",
                       "hash w1 A @7099",
                       "holds w1 A -> no",
                       "hash w1 A @7100",
                       "holds w1 A -> yes"};

    // A matching digest is not enough when the worker's own mark disagrees, whether a hash answer
    // or a delivery brings it. A later hash answer without the disagreement restores the scene.
    QTest::newRow("a worker whose own mark disagrees gets no task without its scene")
        << QStringList{"hash w1 A stale-mark @0",
                       "holds w1 A -> no",
                       "hash w1 A @5000",
                       "holds w1 A -> yes",
                       "send w1 J 1 @9000",
                       "delivered w1 whole B stale-mark @9500",
                       "holds w1 B -> no",
                       "hash w1 B @12000",
                       "holds w1 B -> yes"};

    // The scene is held again as soon as the delivery ends, with no hash answer or settle time in
    // between.
    QTest::newRow("a send without the scene keeps it")
        << QStringList{"hash w1 A @0", "send w1 J 1 @5000", "delivered w1 cached A @5100", "holds w1 A -> yes"};

    // The first delivery leaves the second send still open. The answers at 5000 come 4900 ms after
    // that delivery, far past the settle time, and are still dropped; the scene counts only once
    // the last send ends at 5100.
    QTest::newRow("no answer counts while any send to the worker is in flight")
        << QStringList{"send w1 J 1 @0",
                       "send w1 J 2 @10",
                       "delivered w1 whole A @100",
                       "holds w1 A -> no",
                       "hash w1 B @5000",
                       "free w1 @5000 -> ignored",
                       "delivered w1 whole A @5100",
                       "holds w1 A -> yes",
                       "holds w1 B -> no"};

    QTest::newRow("an unknown scene is never held")
        << QStringList{"holds w9 A -> no", "hash w1 - @0", "holds w1 - -> no", "holds w1 A -> no"};

    // At 4000 the settle time after 2000 is over, so the state turns Free, but task J#1 has no
    // result yet: the answer is held back and the result at 4100 releases it. The trusted answer
    // at 9000 repeats the state, so its start stays 4000.
    QTest::newRow("a free answer is trusted only outside a send and its settle time")
        << QStringList{"free w1 @0 -> trusted",
                       "state w1 -> Free since 0",
                       "send w1 J 1 @1000",
                       "state w1 -> Busy since 1000",
                       "free w1 @1500 -> ignored",
                       "delivered w1 whole A @2000",
                       "free w1 @3999 -> ignored",
                       "state w1 -> Busy since 1000",
                       "free w1 @4000 -> ignored",
                       "state w1 -> Free since 4000",
                       "result w1 J 1 @4100 -> free now",
                       "free w1 @9000 -> trusted",
                       "state w1 -> Free since 4000",
                       "busy w1 @9500",
                       "state w1 -> Busy since 9500"};

    // Once the result is in, the settle time no longer matters: the answer at 1700 is trusted only
    // 1600 ms after the send ended. A held-back answer is used up by its result, so the second
    // result of J#2 releases nothing.
    QTest::newRow("a free answer that came before its task's result counts once the result is in")
        << QStringList{"send w1 J 1 @0",
                       "delivered w1 whole A @100",
                       "free w1 @1500 -> ignored",
                       "result w1 J 1 @1600 -> free now",
                       "free w1 @1700 -> trusted",
                       "send w1 J 2 @1800",
                       "delivered w1 cached A @1900",
                       "free w1 @2000 -> ignored",
                       "result w1 J 2 @2100 -> free now",
                       "result w1 J 2 @2200 -> -"};

    // With J#2 on the worker, the late result of J#1 changes nothing. The free answer at 5000 is
    // past the settle time and is still held back, until J#2's own result at 5100.
    QTest::newRow("a late result of an earlier task does not list the worker")
        << QStringList{"send w1 J 1 @0",
                       "delivered w1 whole A @100",
                       "result w1 J 1 @500 -> -",
                       "free w1 @600 -> trusted",
                       "send w1 J 2 @700",
                       "delivered w1 cached A @800",
                       "result w1 J 1 @900 -> -",
                       "free w1 @950 -> ignored",
                       "free w1 @5000 -> ignored",
                       "result w1 J 2 @5100 -> free now",
                       "free w1 @5200 -> trusted"};

    // Times cannot tell the tasks apart here, since J#1's result, the end of J#2's send and the
    // free answer all fall at 300. The task's ID has to decide which result releases the answer.
    QTest::newRow("a result in the millisecond its successor's send ends does not list the worker")
        << QStringList{"send w1 J 1 @0",
                       "delivered w1 whole A @100",
                       "send w1 J 2 @200",
                       "delivered w1 cached A @300",
                       "result w1 J 1 @300 -> -",
                       "free w1 @300 -> ignored",
                       "result w1 J 2 @4000 -> free now"};

    // The ignored answer at 200 claims CPU and must not move the worker between kinds. After the
    // failed send no result is due, so 2300, exactly 2000 ms after its end, is trusted and changes
    // the kind.
    QTest::newRow("the kind follows trusted free answers")
        << QStringList{"free w1 @0 gpu -> trusted",
                       "live gpu -> 1",
                       "live cpu -> 0",
                       "send w1 J 1 @100",
                       "free w1 @200 -> ignored",
                       "live gpu -> 1",
                       "sendfailed w1 whole @300",
                       "free w1 @2300 -> trusted",
                       "live gpu -> 0",
                       "live cpu -> 1"};
}

void TestRoster::failuresInARow_data()
{
    QTest::addColumn<QStringList>("steps");

    // The bar is reported by the third failure alone; the fourth answers "-" though the bar still
    // stands. Job J is barred for the CPU kind only after w2, the other live CPU worker, is barred
    // too.
    QTest::newRow("three failures in a row bar the worker from the job, once")
        << QStringList{"free w1 @0 -> trusted",
                       "free w2 @0 -> trusted",
                       "failed w1 J 1 -> -",
                       "failed w1 J 2 -> -",
                       "barred w1 J -> no",
                       "failed w1 J 3 -> barred",
                       "barred w1 J -> yes",
                       "barred w1 K -> no",
                       "failed w1 J 4 -> -",
                       "allbarred J cpu -> no",
                       "failed w2 J 1 -> -",
                       "failed w2 J 2 -> -",
                       "failed w2 J 3 -> barred",
                       "allbarred J cpu -> yes",
                       "allbarred J gpu -> no",
                       "allbarred K cpu -> no"};

    // Frame 3 sets the count back to 0, so frames 4 and 5 make it 2 and frame 6 brings the bar.
    // Without the reset, frame 4 would have been the third failure.
    QTest::newRow("a stored frame ends the run")
        << QStringList{"free w1 @0 -> trusted",
                       "failed w1 J 1 -> -",
                       "failed w1 J 2 -> -",
                       "stored w1 J 3",
                       "failed w1 J 4 -> -",
                       "failed w1 J 5 -> -",
                       "barred w1 J -> no",
                       "failed w1 J 6 -> barred"};

    // A frame stored for K leaves J's count at 2, so the next failure of J bars the worker there,
    // while K stands at one failure.
    QTest::newRow("runs are counted per job")
        << QStringList{"free w1 @0 -> trusted",
                       "failed w1 J 1 -> -",
                       "failed w1 J 2 -> -",
                       "stored w1 K 1",
                       "failed w1 K 2 -> -",
                       "failed w1 J 3 -> barred",
                       "barred w1 K -> no"};

    // With no live worker of the kind the answer is no, not a vacuous yes. Once w2 has gone
    // silent, barred w1 is the only live CPU worker and the answer turns to yes; when w1 is silent
    // as well it is no again.
    QTest::newRow("all barred needs a live worker of the job's kind")
        << QStringList{"allbarred J cpu -> no",
                       "free w1 @0 -> trusted",
                       "failed w1 J 1 -> -",
                       "failed w1 J 2 -> -",
                       "failed w1 J 3 -> barred",
                       "allbarred J cpu -> yes",
                       "free w2 @0 -> trusted",
                       "allbarred J cpu -> no",
                       "free w3 @15000 gpu -> trusted",
                       "busy w1 @15000",
                       "silent @15000 limit 10000 -> w2",
                       "live cpu -> 1",
                       "allbarred J cpu -> yes",
                       "silent @30000 limit 10000 -> w1 w3",
                       "live cpu -> 0",
                       "allbarred J cpu -> no"};
}

void TestRoster::silenceAndReach_data()
{
    QTest::addColumn<QStringList>("steps");

    // A worker is silent only beyond the limit: w1 has an age of 10000 at 10000 and stays, and
    // goes at 10001. For w2 the send's end at 4000 counts, so it lasts until 14001. A worker
    // already offline is not reported again.
    QTest::newRow("silence counts from the later of the last answer and the last send end")
        << QStringList{"free w1 @0 -> trusted",
                       "free w2 @0 -> trusted",
                       "send w2 J 1 @1000",
                       "delivered w2 whole A @4000",
                       "silent @10000 limit 10000 -> none",
                       "silent @10001 limit 10000 -> w1",
                       "state w1 -> Offline since 10001",
                       "silent @14000 limit 10000 -> none",
                       "silent @14001 limit 10000 -> w2",
                       "live cpu -> 0",
                       "free w1 @20000 -> trusted",
                       "state w1 -> Free since 20000"};

    // A long transfer must not make its worker look dead. The limit starts to run at the send's
    // end, 1000000, so 1010000 is still within it and 1010001 is not.
    QTest::newRow("a worker with a send in flight is never silent")
        << QStringList{"free w1 @0 -> trusted",
                       "send w1 J 1 @100",
                       "silent @1000000 limit 10000 -> none",
                       "state w1 -> Busy since 100",
                       "sendfailed w1 whole @1000000",
                       "silent @1010000 limit 10000 -> none",
                       "silent @1010001 limit 10000 -> w1"};

    // The pause lasts 60000 ms: begun at 2000, it still holds at 61999 and is over at 62000. The
    // second pause, from 70000, is ended at once by a stored frame.
    QTest::newRow("a worker that could not be reached pauses until it answers a task")
        << QStringList{"free w1 @0 -> trusted",
                       "send w1 J 1 @1000",
                       "sendfailed w1 whole @2000",
                       "unreachable w1 @2000",
                       "state w1 -> Offline since 2000",
                       "live cpu -> 0",
                       "reachable w1 @61999 -> no",
                       "reachable w1 @62000 -> yes",
                       "reachable w2 @0 -> yes",
                       "unreachable w1 @70000",
                       "stored w1 J 1",
                       "reachable w1 @70001 -> yes"};

    // A restarted worker answers both calls of every tick; a forged answer
    // is one datagram.
    QTest::newRow("a worker that could not be reached is back once it answers twice")
        << QStringList{"free w1 @0 -> trusted",
                       "send w1 J 1 @1000",
                       "sendfailed w1 whole @2000",
                       "unreachable w1 @2000",
                       "free w1 @5000 -> trusted",
                       "reachable w1 @5000 -> no",
                       "hash w1 A @5001",
                       "reachable w1 @5001 -> yes"};

    // The answer at 2500 comes 500 ms after the failed send, inside the settle time: it proves the
    // worker is there, but its scene is not believed. At 25000 both count. One answer is enough to
    // leave the offline state.
    QTest::newRow("a hash answer shows an offline worker is back")
        << QStringList{"free w1 @0 -> trusted",
                       "send w1 J 1 @1000",
                       "sendfailed w1 whole @2000",
                       "unreachable w1 @2000",
                       "hash w1 A @2500",
                       "state w1 -> Free since 2500",
                       "holds w1 A -> no",
                       "silent @20000 limit 10000 -> w1",
                       "hash w1 A @25000",
                       "state w1 -> Free since 25000",
                       "holds w1 A -> yes"};
}

// The roster needs no window, so a core application will do and the test runs without a display.
// The moc include below is needed because the Q_OBJECT class is defined in this source and not in
// a header.
QTEST_GUILESS_MAIN(TestRoster)
#include "tst_roster.moc"
