// The frames held for the disk: their bound in bytes, each frame offered for
// writing once at a time, and what a write cut short or a cancel leaves held.
#include <QSignalSpy>
#include <QtTest>

#include <numeric>

#include "server/heldframes.h"

namespace {
// A frame of the job whose pictures and thumbnail take `sizes` bytes, the
// thumbnail last.
HeldFrames::Frame frame(const QString &taskID, const QString &jobID, const QList<int> &sizes)
{
    HeldFrames::Frame held;
    held.taskID = taskID;
    held.jobID = jobID;
    held.worker = QStringLiteral("127.0.0.2");
    // The last size is left out here for the thumbnail: {30, 30, 20, 1} gives three pictures and a
    // thumbnail of 1 byte, {1} a thumbnail and no picture at all.
    for (int index = 0; index + 1 < sizes.size(); ++index)
        held.files << HeldFrames::File{QStringLiteral("render%1.jpg").arg(index), QByteArray(sizes.at(index), 'x')};
    held.thumbnail = HeldFrames::File{QStringLiteral("thumb.jpg"), QByteArray(sizes.value(sizes.size() - 1), 't')};
    return held;
}

// As the retry interval, long enough that no write falls due while a test runs, so a test decides
// by its own calls when frames are taken.
const int hourMs = 60 * 60 * 1000;
} // namespace

// No disk or engine takes part: the tests play the writer themselves, taking frames with
// takeForWriting() and ending each write with stillHeld() or release().
class TestHeldFrames : public QObject
{
    Q_OBJECT

private slots:
    void heldWithinTheirBound_data()
    {
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<QList<int>>("firstSizes");
        QTest::addColumn<QList<int>>("secondSizes");
        QTest::addColumn<bool>("secondHeld");
        QTest::newRow("both within the bound") << qint64(100) << QList<int>{30, 10} << QList<int>{40, 10} << true;
        // The bound is inclusive: 60 + 40 bytes make exactly 100 and are held, while one byte more
        // in the next row is refused.
        QTest::newRow("the second reaches the bound") << qint64(100) << QList<int>{50, 10} << QList<int>{30, 10} << true;
        QTest::newRow("the second goes beyond it") << qint64(100) << QList<int>{50, 10} << QList<int>{30, 11} << false;
        QTest::newRow("a stereo frame's three pictures count")
            << qint64(100) << QList<int>{10, 10} << QList<int>{30, 30, 20, 1} << false;
    }

    void heldWithinTheirBound()
    {
        QFETCH(qint64, limit);
        QFETCH(QList<int>, firstSizes);
        QFETCH(QList<int>, secondSizes);
        QFETCH(bool, secondHeld);
        HeldFrames held(limit, hourMs);
        QVERIFY(held.hold(frame(QStringLiteral("a"), QStringLiteral("job"), firstSizes)));
        QCOMPARE(held.hold(frame(QStringLiteral("b"), QStringLiteral("job"), secondSizes)), secondHeld);
        const qint64 first = std::accumulate(firstSizes.cbegin(), firstSizes.cend(), 0);
        const qint64 second = std::accumulate(secondSizes.cbegin(), secondSizes.cend(), 0);
        // A refused frame must leave no trace in the byte total, or the room left for later frames
        // would shrink.
        QCOMPARE(held.bytes(), first + (secondHeld ? second : 0));
        QCOMPARE(held.count(), secondHeld ? 2 : 1);
        QCOMPARE(held.isHeld(QStringLiteral("b")), secondHeld);
        // A task already held is refused a second time. Where the second frame was refused, 60 + 1
        // bytes would fit, so the bound is not the reason.
        QVERIFY(!held.hold(frame(QStringLiteral("a"), QStringLiteral("job"), {1})));
    }

    // A frame is offered once until its write has ended; a cancel leaves a
    // frame being written to its write.
    void framesBeingWrittenAreOfferedOnce()
    {
        HeldFrames held(1000, hourMs);
        QSignalSpy counts(&held, &HeldFrames::countChanged);
        QVERIFY(held.hold(frame(QStringLiteral("a"), QStringLiteral("cancelled"), {100, 100, 10})));
        QVERIFY(held.hold(frame(QStringLiteral("b"), QStringLiteral("kept"), {100, 10})));
        const QList<HeldFrames::Frame> due = held.takeForWriting();
        QCOMPARE(due.size(), 2);
        QCOMPARE(due.at(0).taskID, QStringLiteral("a"));
        QCOMPARE(due.at(1).taskID, QStringLiteral("b"));
        // Both frames are still out for writing, so neither may be handed out again.
        QVERIFY(held.takeForWriting().isEmpty());

        HeldFrames::Frame cutShort = due.at(0);
        cutShort.files.removeFirst();
        // What is left replaces the frame held under the same task: 210 bytes less the 100 of the
        // picture removed. This also ends its write, so the later cancel can drop it.
        held.stillHeld(cutShort);
        QCOMPARE(held.bytes(), 110 + 110);
        QVERIFY(held.dropJob(QStringLiteral("kept")).isEmpty());
        QCOMPARE(held.count(QStringLiteral("kept")), 1);
        held.release(QStringLiteral("b"));

        const QList<HeldFrames::Frame> dropped = held.dropJob(QStringLiteral("cancelled"));
        QCOMPARE(dropped.size(), 1);
        QCOMPARE(dropped.at(0).files.size(), 1);
        QCOMPARE(held.count(), 0);
        QCOMPARE(held.bytes(), 0);
        // The count went 1, 2, 1, 0: two holds, the release and the drop. Taking frames, the write
        // cut short and the cancel that dropped nothing send no signal.
        QCOMPARE(counts.size(), 4);
        QCOMPARE(counts.last().at(0).toInt(), 0);
    }

    void writeDueWhileFramesWait()
    {
        HeldFrames held(1000, 10);
        QSignalSpy due(&held, &HeldFrames::writeDue);
        QVERIFY(held.hold(frame(QStringLiteral("a"), QStringLiteral("job"), {10, 1})));
        // The wait runs the event loop the timer needs and ends at the first signal; ten seconds
        // is only the limit for a slow machine.
        QVERIFY(due.wait(10000));
        QCOMPARE(held.takeForWriting().size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestHeldFrames)
#include "tst_heldframes.moc"
