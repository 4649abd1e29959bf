// The server's task queues: priorities, kinds, look-then-pop and the job count.
#include <QtTest>

#include "common/diagnostics.h"
#include "scheduling/taskhandler.h"
#include "taskhandlertestaccess.h"

namespace {
// Every field of a queued task derives from its frame, so a look or a pop
// can check that the whole record came back, not only its frame.
void addFramedTask(TaskHandler &handler, bool cpu, short priority, int frame)
{
    // Frame 5 gives 50 total frames, stereo on, "/scenes/f5.blend" and "job5". The leading 1 is
    // the job count, which these queue tests do not look at.
    handler.addTask(1, priority, frame, frame * 10, QStringLiteral("BLENDER"), cpu, frame % 2 == 1,
                    QStringLiteral("/scenes/f%1.blend").arg(frame), QStringLiteral("job%1").arg(frame));
}

// Takes no priority, because a task put ahead goes before the waiting high tasks of its kind.
void addFramedTaskAhead(TaskHandler &handler, bool cpu, int frame)
{
    handler.addTaskAhead(1, frame, frame * 10, QStringLiteral("BLENDER"), cpu, frame % 2 == 1,
                         QStringLiteral("/scenes/f%1.blend").arg(frame), QStringLiteral("job%1").arg(frame));
}

// Must mirror the two helpers above: a field derived differently there has to change here too, or
// each look and pop fails.
bool sameFramedTask(const TaskHandler::taskStc &task, bool cpu, int frame)
{
    return task.startFrame == frame && task.totalFrames == frame * 10 && task.renderEngine == QLatin1String("BLENDER")
           && task.cpu == cpu && task.stereo3D == (frame % 2 == 1)
           && task.filePath == QStringLiteral("/scenes/f%1.blend").arg(frame)
           && task.jobID == QStringLiteral("job%1").arg(frame);
}
} // namespace

// The queue tests run small scripts against a new TaskHandler per row, so a new case is mostly a
// new row of steps. Two further tests look at what scripts cannot show: which of the four lists a
// task lands in, and how the job count moves.
class TestTaskHandler : public QObject
{
    Q_OBJECT

private slots:
    // The warning of an unknown priority is a diagnostic line, off by default.
    void initTestCase() { showFarmDiagnostics(); }

    void freshHandler()
    {
        // The CPU and GPU queues are checked separately, as each has its own lists.
        TaskHandler handler;
        QVERIFY(handler.cpuQueueIsEmpty());
        QVERIFY(handler.gpuQueueIsEmpty());
        QCOMPARE(handler.getJobCount(), 0);
    }

    // A script of steps, one per string:
    //   "add C|G <priority> <frame>"   queue a task
    //   "look C|G <frame>"             get*First returns that task
    //   "pop C|G <frame>"              pop*Queue returns that task
    //   "empty C|G" / "waiting C|G"    *QueueIsEmpty is true / false
    //   "order C|G <frame>..."         waitingAt walks exactly these tasks
    //   "take C|G <index> <frame>"     takeWaitingAt returns that task
    void queueOrder_data()
    {
        // There is one more step, "ahead C|G <frame>", which queues through addTaskAhead. Frames
        // double as the identity of a task, so each is used once in a script.
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<bool>("warnsOutOfRange");

        // Priority 0 is high and 2 is low. Frames 1 and 2 arrive first at low and 3 and 4 later at
        // high, yet they leave as 3, 4, 1, 2.
        QTest::newRow("high before low, arrival order within a level")
            << QStringList{"add C 2 1", "add C 2 2", "add C 0 3", "add C 0 4", "look C 3", "pop C 3",
                           "look C 4", "pop C 4", "look C 1", "pop C 1", "look C 2", "pop C 2", "empty C"}
            << false;
        // A low task already popped is not affected; the high one only overtakes those still
        // waiting, here frame 2.
        QTest::newRow("high added while low waits goes first")
            << QStringList{"add C 2 1", "add C 2 2", "look C 1", "pop C 1", "add C 0 9",
                           "look C 9", "pop C 9", "look C 2", "pop C 2", "empty C"}
            << false;
        // A look fixes what the next pop returns. Frame 1 is looked at, 9 arrives with higher
        // priority, and the pop still gives 1. Otherwise the caller would remove a task other than
        // the one it had examined.
        QTest::newRow("pop takes the task looked at, even if a high one came since")
            << QStringList{"add C 2 1", "look C 1", "add C 0 9", "pop C 1", "look C 9", "pop C 9", "empty C"}
            << false;
        // A look does not remove the task or step on to the next; only the pop after it does.
        QTest::newRow("repeated looks return the same task")
            << QStringList{"add G 0 5", "add G 0 6", "look G 5", "look G 5", "pop G 5", "look G 6", "pop G 6",
                           "empty G"}
            << false;
        // Priority 1 is accepted without a warning, yet the task lands in neither queue.
        QTest::newRow("priority 1 queues nothing")
            << QStringList{"add C 1 5", "add G 1 6", "empty C", "empty G"} << false;
        // Unlike priority 1, a value outside 0 to 2 also writes the diagnostic line.
        QTest::newRow("priority out of range queues nothing")
            << QStringList{"add C 3 5", "empty C", "empty G"} << true;
        QTest::newRow("negative priority queues nothing")
            << QStringList{"add G -1 5", "empty C", "empty G"} << true;
        QTest::newRow("GPU tasks never show in the CPU queue")
            << QStringList{"add G 0 1", "add G 2 2", "empty C", "waiting G", "look G 1", "pop G 1", "look G 2",
                           "pop G 2", "empty G"}
            << false;
        // First only the low list holds a task, then both, then only the low one again; the queue
        // counts as empty only when both are.
        QTest::newRow("either CPU list makes the CPU queue non-empty")
            << QStringList{"add C 2 1", "waiting C", "empty G", "add C 0 2", "look C 2", "pop C 2",
                           "waiting C", "look C 1", "pop C 1", "empty C"}
            << false;
        // Indexes run on from the high list into the low one. In 3 4 1 2, index 2 is frame 1, the
        // first low task; taking it leaves 3 4 2, and taking index 0 then leaves 4 2.
        QTest::newRow("waiting tasks walk high then low, taken from anywhere")
            << QStringList{"add C 2 1", "add C 2 2", "add C 0 3", "add C 0 4", "order C 3 4 1 2", "take C 2 1",
                           "order C 3 4 2", "take C 0 3", "order C 4 2", "look C 4", "pop C 4", "order C 2",
                           "take C 0 2", "order C", "empty C"}
            << false;
        // Index 0 means a different task for each kind, and taking the GPU one leaves the CPU
        // queue as it was.
        QTest::newRow("waiting tasks of one kind only")
            << QStringList{"add G 0 5", "add C 2 6", "order G 5", "order C 6", "take G 0 5", "empty G", "waiting C"}
            << false;
        // Lost tasks keep their own order: 5 goes behind 4, not before it. After 4 is popped, 7
        // goes behind 5 and still before the high tasks 1, 2 and 6, which gives 5 7 1 2 6 3.
        QTest::newRow("a lost task goes before the waiting high tasks, after those lost before it")
            << QStringList{"add C 0 1", "add C 0 2", "add C 2 3", "ahead C 4", "ahead C 5", "add C 0 6",
                           "order C 4 5 1 2 6 3", "look C 4", "pop C 4", "ahead C 7", "order C 5 7 1 2 6 3"}
            << false;
        // Frame 2 goes ahead of the GPU tasks only; the CPU order does not change.
        QTest::newRow("a lost task stays with its kind")
            << QStringList{"add C 0 1", "ahead G 2", "add G 2 3", "order G 2 3", "order C 1"} << false;
        // Both kinds are looked at before either is popped, so popping GPU frame 3 must not
        // disturb the look that holds CPU frame 1.
        QTest::newRow("CPU and GPU markers are independent")
            << QStringList{"add C 0 1", "add G 2 2", "add G 0 3", "look C 1", "look G 3", "pop G 3", "pop C 1",
                           "look G 2", "pop G 2", "empty C", "empty G"}
            << false;
    }

    void queueOrder()
    {
        QFETCH(QStringList, script);
        QFETCH(bool, warnsOutOfRange);
        // Has to be set up before the step that warns. QtTest fails the test if the message never
        // comes, so this also proves that the warning is given. It covers one message, so such a
        // script may hold only one bad priority.
        if (warnsOutOfRange)
            QTest::ignoreMessage(QtDebugMsg, "TaskHandler Switch: we should never get here");

        TaskHandler handler;
        for (const QString &step : script) {
            const QStringList words = step.split(QLatin1Char(' '));
            // Every step needs a kind as its second word; anything other than "C" is taken as GPU.
            const bool cpu = words.at(1) == QLatin1String("C");
            // Names the step in a failure, since the source line is the same for all steps.
            const QString where = QStringLiteral("step \"%1\"").arg(step);
            if (words.at(0) == QLatin1String("add")) {
                addFramedTask(handler, cpu, static_cast<short>(words.at(2).toInt()), words.at(3).toInt());
            } else if (words.at(0) == QLatin1String("ahead")) {
                addFramedTaskAhead(handler, cpu, words.at(2).toInt());
            } else if (words.at(0) == QLatin1String("look")) {
                const TaskHandler::taskStc task = cpu ? handler.getCpuFirst() : handler.getGpuFirst();
                QVERIFY2(sameFramedTask(task, cpu, words.at(2).toInt()), qPrintable(where));
            } else if (words.at(0) == QLatin1String("pop")) {
                const TaskHandler::taskStc task = cpu ? handler.popCpuQueue() : handler.popGpuQueue();
                QVERIFY2(sameFramedTask(task, cpu, words.at(2).toInt()), qPrintable(where));
            } else if (words.at(0) == QLatin1String("order")) {
                // The first two words are the verb and the kind, the rest are frames. "order C"
                // alone thus expects a count of 0, and "order C 4 2" a count of 2 with frame 4 at
                // index 0.
                QCOMPARE(handler.waitingCount(cpu), words.size() - 2);
                for (int index = 0; index < handler.waitingCount(cpu); ++index)
                    QVERIFY2(sameFramedTask(handler.waitingAt(cpu, index), cpu, words.at(index + 2).toInt()),
                             qPrintable(where));
            } else if (words.at(0) == QLatin1String("take")) {
                // Word 2 is the position in the walk and word 3 the frame expected there.
                const TaskHandler::taskStc task = handler.takeWaitingAt(cpu, words.at(2).toInt());
                QVERIFY2(sameFramedTask(task, cpu, words.at(3).toInt()), qPrintable(where));
            } else {
                // Every verb not handled above ends up here and is read as "waiting" unless it is
                // "empty", so a new verb needs its own branch first.
                const bool expectEmpty = words.at(0) == QLatin1String("empty");
                QCOMPARE(cpu ? handler.cpuQueueIsEmpty() : handler.gpuQueueIsEmpty(), expectEmpty);
            }
        }
    }

    void priorityPicksList_data()
    {
        QTest::addColumn<short>("priority");
        QTest::addColumn<bool>("cpu");
        QTest::addColumn<QString>("list");

        // The casts are needed: QtTest checks that a value has exactly the type of its column, and
        // a plain 0 is an int.
        QTest::newRow("high CPU") << short(0) << true << "cpuHigh";
        QTest::newRow("low CPU") << short(2) << true << "cpuLow";
        QTest::newRow("high GPU") << short(0) << false << "gpuHigh";
        QTest::newRow("low GPU") << short(2) << false << "gpuLow";
    }

    void priorityPicksList()
    {
        QFETCH(short, priority);
        QFETCH(bool, cpu);
        QFETCH(QString, list);

        TaskHandler handler;
        addFramedTask(handler, cpu, priority, 7);
        // The keys must match the names in the data rows. The lists are private to the handler and
        // are reached through the access helper.
        const QMap<QString, int> sizes{{"cpuHigh", TaskHandlerTestAccess::cpuHigh(handler).size()},
                                       {"cpuLow", TaskHandlerTestAccess::cpuLow(handler).size()},
                                       {"gpuHigh", TaskHandlerTestAccess::gpuHigh(handler).size()},
                                       {"gpuLow", TaskHandlerTestAccess::gpuLow(handler).size()}};
        // Checks all four lists, so a task queued twice or in the wrong list fails as well.
        for (auto size = sizes.cbegin(); size != sizes.cend(); ++size)
            QCOMPARE(size.value(), size.key() == list ? 1 : 0);
    }

    // "add N P" calls addTask with job count N and priority P; "delta D"
    // calls setJobCount(D).
    void jobCount_data()
    {
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<int>("expected");

        // setJobCount adds its argument to the count despite its name: 3 and then -1 give 2.
        QTest::newRow("completion lowers by one") << QStringList{"add 3 0", "delta -1"} << 2;
        // Each addTask replaces the count, so after 2, 5 and 4 it is 4 and not 11.
        QTest::newRow("addTask assigns, it does not add") << QStringList{"add 2 0", "add 5 2", "add 4 0"} << 4;
        // The count is set even when the task itself is not queued.
        QTest::newRow("priority 1 still sets the count") << QStringList{"add 6 1"} << 6;
        QTest::newRow("out-of-range priority still sets the count") << QStringList{"add 8 7"} << 8;
        // 1 + 2 - 3 = 0, so the deltas build on each other and on the count set by addTask.
        QTest::newRow("deltas accumulate") << QStringList{"add 1 0", "delta 2", "delta -3"} << 0;
    }

    void jobCount()
    {
        QFETCH(QStringList, script);
        QFETCH(int, expected);

        TaskHandler handler;
        for (const QString &step : script) {
            const QStringList words = step.split(QLatin1Char(' '));
            if (words.at(0) == QLatin1String("add")) {
                const short priority = static_cast<short>(words.at(2).toInt());
                // Priority 7 is the case in the rows. The message has to be expected before
                // addTask runs, once for each such call.
                if (priority != 0 && priority != 1 && priority != 2)
                    QTest::ignoreMessage(QtDebugMsg, "TaskHandler Switch: we should never get here");
                // Only the count and the priority vary; the other arguments have no part in the
                // result.
                handler.addTask(words.at(1).toInt(), priority, 1, 1, QStringLiteral("BLENDER"), true, false,
                                QStringLiteral("/s.blend"), QStringLiteral("job"));
            } else {
                handler.setJobCount(words.at(1).toInt());
            }
        }
        QCOMPARE(handler.getJobCount(), expected);
    }
};

// No application object is created: the queues are plain data and the test needs no event loop.
QTEST_APPLESS_MAIN(TestTaskHandler)
#include "tst_taskhandler.moc"
