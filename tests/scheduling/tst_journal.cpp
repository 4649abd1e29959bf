// The job journal: sequences of events written by the journal and read back,
// the exact bytes of its lines, journals cut or damaged by hand, a second run
// appending to the first, and writes that fail.
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <memory>
#include <sys/resource.h>

#include "scheduling/jobjournal.h"

namespace {

using Entry = JobJournal::Entry;
using Entries = QList<Entry>;
using Failures = QMap<int, QStringList>;

// One call on the journal, held as data so that a table row can list a whole sequence. Which
// fields count depends on the kind: a submission uses the settings and the time, a store the
// frame, a failure the frame and the reasons, a cancel or finish the time. A restart uses none of
// them, and fields a kind does not use keep their defaults.
struct Step
{
    enum Kind { Submit, Store, Fail, Cancel, Finish, Restart };
    Kind kind = Submit;
    QString job;
    int frame = 0;
    QStringList reasons;
    qint64 atMs = 0;
    JobModel::Settings settings;
};
using Steps = QList<Step>;

// Sets the path and the frame range and leaves priority, cpu, stereo3D and video at the defaults
// of JobModel::Settings. A test that cares about those sets them itself.
JobModel::Settings range(int start, int end)
{
    JobModel::Settings settings;
    settings.scenePath = QStringLiteral("/scenes/shot.blend");
    settings.startFrame = start;
    settings.endFrame = end;
    return settings;
}

Step submit(const QString &job, const JobModel::Settings &settings, qint64 atMs)
{
    Step step;
    step.kind = Step::Submit;
    step.job = job;
    step.settings = settings;
    step.atMs = atMs;
    return step;
}

Step store(const QString &job, int frame)
{
    Step step;
    step.kind = Step::Store;
    step.job = job;
    step.frame = frame;
    return step;
}

Step fail(const QString &job, int frame, const QStringList &reasons)
{
    Step step;
    step.kind = Step::Fail;
    step.job = job;
    step.frame = frame;
    step.reasons = reasons;
    return step;
}

Step cancel(const QString &job, qint64 atMs)
{
    Step step;
    step.kind = Step::Cancel;
    step.job = job;
    step.atMs = atMs;
    return step;
}

Step finish(const QString &job, qint64 atMs)
{
    Step step;
    step.kind = Step::Finish;
    step.job = job;
    step.atMs = atMs;
    return step;
}

// The server stops and starts again: a new journal appends to the file.
Step restart()
{
    Step step;
    step.kind = Step::Restart;
    return step;
}

// The digest stands for the scene bytes; any bytes of the job's own will do.
QString digestOf(const QString &job)
{
    return JobModel::digestOf(job.toUtf8());
}

// The job as it is handed to submitted(). Its digest comes from the ID alone, just as in entry(),
// so the expected and the recorded digest agree without a Step having to carry one.
JobModel::Job modelJob(const QString &id, const JobModel::Settings &settings, qint64 submittedMs)
{
    JobModel::Job job;
    job.id = id;
    // Section -1 is the part behind the last slash: "/scenes/shot.blend" gives "shot.blend".
    job.sceneName = settings.scenePath.section(QLatin1Char('/'), -1);
    job.digest = digestOf(id);
    job.settings = settings;
    job.submittedMs = submittedMs;
    return job;
}

// What reading should give back for one job. Left at its defaults, the entry has no failures and
// is neither cancelled nor finished, which compareEntries() takes to mean that unfinished() must
// be true.
Entry entry(const QString &job, const JobModel::Settings &settings, qint64 submittedMs, const QSet<int> &stored,
            const Failures &failed = Failures(), bool cancelled = false, bool finished = false)
{
    Entry e;
    e.jobID = job;
    e.settings = settings;
    e.digest = digestOf(job);
    e.submittedMs = submittedMs;
    e.storedFrames = stored;
    e.failedFrames = failed;
    e.cancelled = cancelled;
    e.finished = finished;
    return e;
}

// Opens a handle of its own each time, so it sees what has reached the file and not what a writer
// may still hold in memory. A file that is missing or can't be opened gives the same empty array
// as an empty file; the check on the set-aside end relies on that.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    // The file is closed, and its buffer written out, when this object goes at the end of the
    // function, so a read that follows finds the bytes on disk.
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

// Compares field by field so that a failure names the field. A failed QCOMPARE returns from this
// function and not from its caller, so the caller has to ask QTest::currentTestFailed() before it
// goes on.
void compareSettings(const JobModel::Settings &actual, const JobModel::Settings &expected)
{
    QCOMPARE(actual.scenePath, expected.scenePath);
    QCOMPARE(actual.startFrame, expected.startFrame);
    QCOMPARE(actual.endFrame, expected.endFrame);
    QCOMPARE(actual.priority, expected.priority);
    QCOMPARE(actual.cpu, expected.cpu);
    QCOMPARE(actual.stereo3D, expected.stereo3D);
    QCOMPARE(actual.video, expected.video);
}

// A QSet has no order of its own. As a sorted list the frames can be compared with a list written
// in a table row, and a failure report is readable.
QList<int> sorted(const QSet<int> &frames)
{
    QList<int> list = frames.values();
    std::sort(list.begin(), list.end());
    return list;
}

void compareEntries(const Entries &actual, const Entries &expected)
{
    QStringList actualIDs;
    QStringList expectedIDs;
    for (const Entry &e : actual)
        actualIDs << e.jobID;
    for (const Entry &e : expected)
        expectedIDs << e.jobID;
    // Checks number and order of the jobs in one go. It must come before the loop, which uses the
    // index of one list in the other and would run past the end if expected were shorter.
    QCOMPARE(actualIDs, expectedIDs);
    for (int i = 0; i < actual.size(); ++i) {
        const Entry &a = actual.at(i);
        const Entry &e = expected.at(i);
        compareSettings(a.settings, e.settings);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(a.digest, e.digest);
        QCOMPARE(a.submittedMs, e.submittedMs);
        QCOMPARE(sorted(a.storedFrames), sorted(e.storedFrames));
        QCOMPARE(a.failedFrames, e.failedFrames);
        QCOMPARE(a.cancelled, e.cancelled);
        QCOMPARE(a.finished, e.finished);
        // unfinished() has to follow from the two flags: a job that is cancelled, finished or both
        // no longer counts as unfinished.
        QCOMPARE(a.unfinished(), !e.cancelled && !e.finished);
    }
}

// Plays the steps on a journal at the path; after each call the file, seen
// through a handle of its own, has grown and ends on a whole line.
void play(const QString &path, const Steps &steps)
{
    // Held by pointer so that a Restart step can put a new journal in its place while the loop
    // goes on.
    auto journal = std::make_unique<JobJournal>(path);
    QVERIFY2(journal->open(), qPrintable(journal->errorString()));
    QVERIFY(journal->isOpen());
    // Opening already writes a line, the started event, so the file ends on a whole line before
    // the first step is played.
    QVERIFY(contents(path).endsWith('\n'));
    for (const Step &step : steps) {
        // Taken anew for each step, because each step has to add to the file, even one whose event
        // a reader will later pass over. For a restart the growth is the started line of the new
        // run.
        const int sizeBefore = contents(path).size();
        switch (step.kind) {
        case Step::Submit:
            journal->submitted(modelJob(step.job, step.settings, step.atMs));
            break;
        case Step::Store:
            journal->frameStored(step.job, step.frame);
            break;
        case Step::Fail:
            journal->frameFailed(step.job, step.frame, step.reasons);
            break;
        case Step::Cancel:
            journal->cancelled(step.job, step.atMs);
            break;
        case Step::Finish:
            journal->finished(step.job, step.atMs);
            break;
        case Step::Restart:
            // The new object is built first, then the assignment destroys the old one, and open()
            // is called only after that. So the two journals never have the file open at the same
            // time.
            journal = std::make_unique<JobJournal>(path);
            QVERIFY2(journal->open(), qPrintable(journal->errorString()));
            break;
        }
        // A journal call that could not write shows it in errorString(). Asking after each step
        // ties the failure to the step that caused it instead of to the reading at the end.
        QVERIFY2(journal->errorString().isEmpty(), qPrintable(journal->errorString()));
        const QByteArray now = contents(path);
        QVERIFY(now.size() > sizeBefore);
        QVERIFY(now.endsWith('\n'));
    }
}

// A folder of the test's own in its working directory, removed afterwards.
QString scratch()
{
    // QTemporaryDir replaces the XXXXXX with characters that make the name unique, so tests do not
    // meet in one folder. The folder goes when the QTemporaryDir object does, also when a failed
    // check returns early.
    return QDir::current().filePath(QStringLiteral("journal-XXXXXX"));
}

// A journal written by hand, line by line.
QByteArray lines(const QList<QByteArray> &list)
{
    QByteArray bytes;
    for (const QByteArray &line : list)
        bytes += line + '\n';
    return bytes;
}

// Job A with frames 1 to 5, the submission that the hand-written journals start from. Some rows of
// damage_data() and readLimit() change it by replacing pieces such as "cpu":true or "end":5, or by
// chopping the closing brace. QByteArray::replace() does nothing when it finds no match, so a
// change to this text has to keep those pieces.
const QByteArray submittedA = QByteArrayLiteral(
    "{\"event\":\"submitted\",\"job\":\"A\",\"scene\":\"/s/a.blend\",\"digest\":\"d41d8cd98f00b204e9800998ecf8427e\","
    "\"start\":1,\"end\":5,\"priority\":0,\"cpu\":true,\"stereo\":false,\"video\":false,\"at\":1000}");

// Comes without the '\n', so that a caller can cut the line short, run two together or leave the
// end off.
QByteArray storedA(int frame)
{
    return QByteArrayLiteral("{\"event\":\"stored\",\"job\":\"A\",\"frame\":") + QByteArray::number(frame) + '}';
}

// A stored line of job A padded with an extra field to exactly this many
// bytes, its '\n' included.
QByteArray paddedStoredA(int frame, int bytes)
{
    const QByteArray head = QByteArrayLiteral("{\"event\":\"stored\",\"job\":\"A\",\"frame\":") + QByteArray::number(frame)
                            + QByteArrayLiteral(",\"pad\":\"");
    const QByteArray tail = QByteArrayLiteral("\"}\n");
    // The padding is what remains after head and tail. For frame 3 these take 45 and 3 bytes, so a
    // line of 1000 bytes gets 952 times 'x'. A longer frame number takes its digits from the
    // padding. The number of bytes asked for must be at least head and tail together.
    return head + QByteArray(bytes - head.size() - tail.size(), 'x') + tail;
}

// Keeps the written file size below a limit for as long as it lives; writes
// past it fail (EFBIG) instead of raising SIGXFSZ.
class FileSizeLimit
{
public:
    // The limit holds for the whole process and so for any file written in the meantime, not just
    // the journal. Keep the scope of such an object as small as the writes that are meant to fail.
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved);
        previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved;
        // Only the soft limit is lowered. The hard limit stays as it was, which lets the
        // destructor raise the soft one again without special rights.
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit()
    {
        // The limit is lifted before the old handler returns. The other way round there would be a
        // moment in which a write past the limit could raise SIGXFSZ with its default action,
        // which ends the process.
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previousHandler);
    }
    // A copy would put the saved limit back when it is destroyed, while the first object still
    // counts on the lower one.
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    rlimit saved {};
    void (*previousHandler)(int) = nullptr;
};

} // namespace

// addColumn() and QFETCH carry these types in a QVariant, which needs them declared as metatypes.
// The macro has to stand outside any namespace and after the complete type.
Q_DECLARE_METATYPE(Step)
Q_DECLARE_METATYPE(Steps)
Q_DECLARE_METATYPE(Entries)
Q_DECLARE_METATYPE(JobModel::Settings)

class TestJournal : public QObject
{
    Q_OBJECT

private slots:
    // Each row gives the calls to play and the entries that reading must then return. Job A has
    // frames 1 to 5 and job B frames 10 to 12. The ranges do not overlap, so a frame put down to
    // the wrong job would fall outside its range and be missed in the comparison.
    void sequences_data()
    {
        QTest::addColumn<Steps>("steps");
        QTest::addColumn<Entries>("expected");

        const JobModel::Settings a = range(1, 5);
        JobModel::Settings b = range(10, 12);
        b.scenePath = QStringLiteral("/scenes/other.blend");
        b.cpu = false;
        const QString A = QStringLiteral("1718000000000shot.blend");
        const QString B = QStringLiteral("1718000000500other.blend");

        QTest::newRow("frames stored") << Steps{submit(A, a, 100), store(A, 1), store(A, 3), store(A, 5)}
                                       << Entries{entry(A, a, 100, {1, 3, 5})};
        QTest::newRow("a frame stored twice is one frame")
            << Steps{submit(A, a, 100), store(A, 2), store(A, 2)} << Entries{entry(A, a, 100, {2})};
        // The store of frame 2 takes it out of the failures and into the stored frames, while
        // frame 3 keeps its reason: a frame is never in both.
        QTest::newRow("failed frames keep their reasons; a later store clears the failure")
            << Steps{submit(A, a, 100),
                     fail(A, 2, {QStringLiteral("10.0.0.5: no picture"), QStringLiteral("10.0.0.6: Blender quit")}),
                     fail(A, 3, {QStringLiteral("10.0.0.7: broken transfer")}), store(A, 2)}
            << Entries{entry(A, a, 100, {2}, Failures{{3, {QStringLiteral("10.0.0.7: broken transfer")}}})};
        QTest::newRow("a frame failed again keeps the later reasons")
            << Steps{submit(A, a, 100), fail(A, 4, {QStringLiteral("first")}), fail(A, 4, {QStringLiteral("second")})}
            << Entries{entry(A, a, 100, {}, Failures{{4, {QStringLiteral("second")}}})};
        // The frame must still be there as a key with an empty list. A failure with nothing to say
        // is not the same as no failure.
        QTest::newRow("a failure without reasons") << Steps{submit(A, a, 100), fail(A, 1, {})}
                                                   << Entries{entry(A, a, 100, {}, Failures{{1, {}}})};
        // The line break inside a reason must be escaped in the file. Written raw, it would end
        // the line early, and both halves would be damaged lines.
        QTest::newRow("reasons with quotes, line breaks, tabs and non-ASCII")
            << Steps{submit(A, a, 100),
                     fail(A, 1,
                          {QStringLiteral("said \"no\" \\ back"), QStringLiteral("two\nlines\tand tab"),
                           QStringLiteral("Fehler: Größe ✗ 🎬")})}
            << Entries{entry(A, a, 100, {},
                             Failures{{1,
                                       {QStringLiteral("said \"no\" \\ back"), QStringLiteral("two\nlines\tand tab"),
                                        QStringLiteral("Fehler: Größe ✗ 🎬")}}})};
        QTest::newRow("cancelled") << Steps{submit(A, a, 100), store(A, 1), cancel(A, 900)}
                                   << Entries{entry(A, a, 100, {1}, {}, true, false)};
        QTest::newRow("finished")
            << Steps{submit(A, a, 100), store(A, 1), store(A, 2), store(A, 3), store(A, 4), store(A, 5), finish(A, 900)}
            << Entries{entry(A, a, 100, {1, 2, 3, 4, 5}, {}, false, true)};
        // B is submitted first though its ID sorts behind A's, so a reader that ordered the jobs
        // by ID would fail here.
        QTest::newRow("two jobs interleaved, in order of submission")
            << Steps{submit(B, b, 50), submit(A, a, 100), store(A, 1), store(B, 11), fail(B, 12, {QStringLiteral("x")}),
                     cancel(B, 300), store(A, 2)}
            << Entries{entry(B, b, 50, {11}, Failures{{12, {QStringLiteral("x")}}}, true, false),
                       entry(A, a, 100, {1, 2})};
        // Lines passed over are still sound lines. The seven steps and the started line make
        // linesRead 8, with no damage reported. The first event of B stands even before any
        // submission, and the journal must not stumble over it.
        QTest::newRow("events of an unknown job are passed over")
            << Steps{store(B, 10), submit(A, a, 100), store(B, 11), fail(B, 12, {QStringLiteral("x")}), cancel(B, 1),
                     finish(B, 2), store(A, 1)}
            << Entries{entry(A, a, 100, {1})};
        // Frames 0 and 6 lie just outside 1 to 5, and frame 5 shows that the end of the range
        // belongs to it.
        QTest::newRow("frames outside the job's range are passed over")
            << Steps{submit(A, a, 100), store(A, 0), store(A, 6), fail(A, 7, {QStringLiteral("x")}), store(A, 5)}
            << Entries{entry(A, a, 100, {5})};
        // The reverse order of the row in which a store clears a failure: once a frame is stored,
        // a later failure does not take it back.
        QTest::newRow("a failure of a stored frame is passed over")
            << Steps{submit(A, a, 100), store(A, 3), fail(A, 3, {QStringLiteral("late")})}
            << Entries{entry(A, a, 100, {3})};
        // A second submission under the same ID updates the one entry instead of adding another.
        // It takes the new time, 700, keeps frames 1 and 2 and drops the failure of frame 3.
        QTest::newRow("a resumed job keeps its stored frames and starts its failures afresh")
            << Steps{submit(A, a, 100), store(A, 1), store(A, 2), fail(A, 3, {QStringLiteral("x")}), submit(A, a, 700),
                     store(A, 4)}
            << Entries{entry(A, a, 700, {1, 2, 4})};
        QTest::newRow("a resumed job runs again after it was cancelled")
            << Steps{submit(A, a, 100), store(A, 1), cancel(A, 200), submit(A, a, 700)}
            << Entries{entry(A, a, 700, {1})};
        // The stored frames are measured against the new range 3 to 5: frame 4 stays and frame 1
        // goes.
        QTest::newRow("a job resumed with a narrower range keeps only its frames")
            << Steps{submit(A, a, 100), store(A, 1), store(A, 4), submit(A, range(3, 5), 700)}
            << Entries{entry(A, range(3, 5), 700, {4})};
        QTest::newRow("resumed in the next run")
            << Steps{submit(A, a, 100), store(A, 1), store(A, 2), restart(), submit(A, a, 700), store(A, 3),
                     finish(A, 800)}
            << Entries{entry(A, a, 700, {1, 2, 3}, {}, false, true)};
        // Job A is finished with one of its five frames stored. The flag comes from the recorded
        // event and is not worked out from the frames.
        QTest::newRow("two runs, a job in each")
            << Steps{submit(A, a, 100), store(A, 5), finish(A, 150), restart(), submit(B, b, 700), store(B, 10)}
            << Entries{entry(A, a, 100, {5}, {}, false, true), entry(B, b, 700, {10})};
    }

    // Plays the row, reads the file back and compares. Besides the jobs it checks the number of
    // lines, since lines that were lost or written twice need not show in the entries.
    void sequences()
    {
        QFETCH(Steps, steps);
        QFETCH(Entries, expected);
        QTemporaryDir dir(scratch());
        QVERIFY(dir.isValid());
        // The journal makes its folder.
        const QString path = dir.filePath(QStringLiteral("server state/jobs.journal"));

        play(path, steps);
        if (QTest::currentTestFailed())
            return;

        const JobJournal::Reading reading = JobJournal::read(path);
        QCOMPARE(reading.damagedLine, 0);
        QVERIFY(reading.damage.isEmpty());
        const int runs = 1 + int(std::count_if(steps.cbegin(), steps.cend(),
                                               [](const Step &s) { return s.kind == Step::Restart; }));
        // Each step is one line, and the first open() adds one more. A Restart step needs no extra
        // count, as its line is the started line of the new run. The row with two runs has six
        // steps, so seven lines, two of them started lines.
        QCOMPARE(reading.linesRead, steps.size() + 1);
        QCOMPARE(contents(path).count("{\"event\":\"started\","), runs);
        compareEntries(reading.jobs, expected);
    }

    void settings_data()
    {
        QTest::addColumn<JobModel::Settings>("settings");
        // Each row changes the path and starts from the same range, so what a row adds beyond that
        // stands out.
        auto withPath = [](const QString &path) {
            JobModel::Settings settings = range(1, 250);
            settings.scenePath = path;
            return settings;
        };
        QTest::newRow("blanks") << withPath(QStringLiteral("/home/ann/my scenes/shot one.blend"));
        QTest::newRow("hash and percent") << withPath(QStringLiteral("/srv/#7/100% done %20.blend"));
        QTest::newRow("non-ASCII") << withPath(QStringLiteral("/home/jürgen/Szene Größe/日本 🎬.blend"));
        QTest::newRow("quotes and backslashes") << withPath(QStringLiteral("/tmp/\"quoted\" 'single' back\\slash.blend"));
        QTest::newRow("control characters") << withPath(QStringLiteral("/tmp/tab\there\u0001.blend"));
        JobModel::Settings gpu = withPath(QStringLiteral("/scenes/gpu.blend"));
        gpu.cpu = false;
        gpu.stereo3D = true;
        gpu.video = true;
        gpu.priority = 1;
        // One frame, numbered 0: zero has to come back as a real frame and a real bound, not as a
        // value that was left out.
        gpu.startFrame = 0;
        gpu.endFrame = 0;
        QTest::newRow("GPU, stereo, video, high priority, frame 0") << gpu;
        JobModel::Settings wide = withPath(QStringLiteral("/scenes/wide.blend"));
        // The test stores the first frame of the range, so the minus sign has to survive in the
        // submitted line and in the stored line as well.
        wide.startFrame = -20;
        wide.endFrame = 1048574;
        wide.priority = -3;
        QTest::newRow("negative and large frames") << wide;
    }

    void settings()
    {
        QFETCH(JobModel::Settings, settings);
        QTemporaryDir dir(scratch());
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("jobs.journal"));
        // The ID ends in the file name, so blanks, quotes, control characters and non-ASCII
        // letters in that name pass through the job field too, and the stored event must still
        // find its job by it.
        const QString id = QStringLiteral("1718000000000") + settings.scenePath.section(QLatin1Char('/'), -1);
        // Too large for 32 bits, so a time cut to an int on the way would show.
        const qint64 submittedMs = Q_INT64_C(1718000000123);

        play(path, Steps{submit(id, settings, submittedMs), store(id, settings.startFrame)});
        if (QTest::currentTestFailed())
            return;

        const JobJournal::Reading reading = JobJournal::read(path);
        QCOMPARE(reading.damagedLine, 0);
        compareEntries(reading.jobs, Entries{entry(id, settings, submittedMs, {settings.startFrame})});
        // The journal is text a person can read: the path is there as UTF-8.
        if (!settings.scenePath.contains(QLatin1Char('"')) && !settings.scenePath.contains(QLatin1Char('\\'))
            && !settings.scenePath.contains(QLatin1Char('\t')) && !settings.scenePath.contains(QChar(1)))
            QVERIFY(contents(path).contains(settings.scenePath.toUtf8()));
    }

    // The bytes of each line, built by hand: a compact JSON object, the event
    // first, UTF-8, ended by '\n'.
    void lineFormat_data()
    {
        // Each row holds one step and the exact bytes of its line. A \x escape takes as many hex
        // digits as follow it, so the character behind one in these literals must not be a hex
        // digit.
        QTest::addColumn<Step>("step");
        QTest::addColumn<QByteArray>("line");
        const QString id = QStringLiteral("1718000000000a.blend");

        QTest::newRow("stored") << store(id, 7)
                                << QByteArray("{\"event\":\"stored\",\"job\":\"1718000000000a.blend\",\"frame\":7}\n");
        QTest::newRow("stored, negative frame")
            << store(id, -2) << QByteArray("{\"event\":\"stored\",\"job\":\"1718000000000a.blend\",\"frame\":-2}\n");
        QTest::newRow("failed")
            << fail(id, 8, {QStringLiteral("10.0.0.5: no picture"), QStringLiteral("say \"\u00fc\"\n")})
            << QByteArray("{\"event\":\"failed\",\"job\":\"1718000000000a.blend\",\"frame\":8,"
                          "\"reasons\":[\"10.0.0.5: no picture\",\"say \\\"\xc3\xbc\\\"\\n\"]}\n");
        QTest::newRow("cancelled")
            << cancel(id, Q_INT64_C(1718000123456))
            << QByteArray("{\"event\":\"cancelled\",\"job\":\"1718000000000a.blend\",\"at\":1718000123456}\n");
        QTest::newRow("finished")
            << finish(id, Q_INT64_C(1718000123456))
            << QByteArray("{\"event\":\"finished\",\"job\":\"1718000000000a.blend\",\"at\":1718000123456}\n");
        JobModel::Settings settings = range(1, 250);
        settings.scenePath = QStringLiteral("/scenes/caf\u00e9 \"1\".blend");
        settings.cpu = false;
        settings.video = true;
        settings.priority = 1;
        // The digest is the one part taken from a function instead of written out. The line
        // carries the full scene path; the job's sceneName has no field of its own.
        QTest::newRow("submitted")
            << submit(id, settings, Q_INT64_C(1718000000000))
            << QByteArray("{\"event\":\"submitted\",\"job\":\"1718000000000a.blend\","
                          "\"scene\":\"/scenes/caf\xc3\xa9 \\\"1\\\".blend\",\"digest\":\"")
                   + digestOf(id).toLatin1()
                   + QByteArray("\",\"start\":1,\"end\":250,\"priority\":1,\"cpu\":false,\"stereo\":false,"
                                "\"video\":true,\"at\":1718000000000}\n");
    }

    void lineFormat()
    {
        QFETCH(Step, step);
        QFETCH(QByteArray, line);
        QTemporaryDir dir(scratch());
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("jobs.journal"));
        // Taken before the journal opens, so that the time in the started line must lie between
        // this and the time after play().
        const qint64 before = QDateTime::currentMSecsSinceEpoch();

        // No submission comes before the step. The journal writes down the event it is told about,
        // and it is left to reading to pass over those of unknown jobs.
        play(path, Steps{step});
        if (QTest::currentTestFailed())
            return;

        const QByteArray bytes = contents(path);
        // The length of the first line with its '\n'. What lies behind it must be the row's line
        // and nothing more.
        const int firstEnd = bytes.indexOf('\n') + 1;
        const QByteArray started = bytes.left(firstEnd);
        const QRegularExpressionMatch match
            = QRegularExpression(QStringLiteral("^\\{\"event\":\"started\",\"at\":(\\d+)\\}\n$"))
                  .match(QString::fromUtf8(started));
        QVERIFY2(match.hasMatch(), started.constData());
        const qint64 at = match.captured(1).toLongLong();
        QVERIFY(at >= before && at <= QDateTime::currentMSecsSinceEpoch());
        QCOMPARE(bytes.mid(firstEnd), line);
    }

    // Journals written by hand: reading takes every line before the first
    // damaged one and says where that is.
    void damage_data()
    {
        // linesRead counts the sound lines before the damage. damagedLine counts from 1, and 0
        // means there is none. The good journal has three lines, so most damage added behind it
        // gives 3 and 4, and the stored frames stay 1 and 2.
        QTest::addColumn<QByteArray>("journal");
        QTest::addColumn<int>("linesRead");
        QTest::addColumn<int>("damagedLine");
        QTest::addColumn<QList<int>>("stored");

        const QByteArray good = lines({submittedA, storedA(1), storedA(2)});
        const QByteArray s3 = storedA(3) + '\n';

        QTest::newRow("whole") << good << 3 << 0 << QList<int>{1, 2};
        QTest::newRow("empty file") << QByteArray() << 0 << 0 << QList<int>{};
        QTest::newRow("a started line") << QByteArray("{\"event\":\"started\",\"at\":5}\n") + good << 4 << 0
                                        << QList<int>{1, 2};
        QTest::newRow("unknown extra fields are ignored")
            << lines({submittedA, "{\"event\":\"stored\",\"job\":\"A\",\"frame\":3,\"worker\":\"10.0.0.5\",\"ms\":[1]}"})
            << 2 << 0 << QList<int>{3};
        QTest::newRow("fields in another order")
            << lines({submittedA, "{\"frame\":4,\"job\":\"A\",\"event\":\"stored\"}"}) << 2 << 0 << QList<int>{4};
        // The line is complete as JSON and is refused all the same: a line counts only with its
        // '\n'. Anything appended behind it would run into it, which is the case of two lines run
        // together.
        QTest::newRow("last line without its end of line") << good + storedA(3) << 3 << 4 << QList<int>{1, 2};
        QTest::newRow("last line cut in the middle") << good + s3.left(10) << 3 << 4 << QList<int>{1, 2};
        // Frame 3 follows in a sound line and still must not appear, because reading stops at the
        // first damage and does not pick up again behind it.
        QTest::newRow("garbage line in the middle")
            << good + "this is no journal line\n" + s3 << 3 << 4 << QList<int>{1, 2};
        QTest::newRow("two lines run together")
            << good + storedA(3) + storedA(4) + '\n' << 3 << 4 << QList<int>{1, 2};
        QTest::newRow("empty line") << good + "\n" + s3 << 3 << 4 << QList<int>{1, 2};
        QTest::newRow("NUL bytes") << good + QByteArray(12, '\0') + '\n' + s3 << 3 << 4 << QList<int>{1, 2};
        QTest::newRow("invalid UTF-8")
            << good + "{\"event\":\"stored\",\"job\":\"A\xff\",\"frame\":3}\n" << 3 << 4 << QList<int>{1, 2};
        QTest::newRow("a JSON array") << good + "[\"stored\",\"A\",3]\n" << 3 << 4 << QList<int>{1, 2};
        QTest::newRow("unknown event") << good + "{\"event\":\"exploded\",\"job\":\"A\"}\n" + s3 << 3 << 4
                                       << QList<int>{1, 2};
        QTest::newRow("no event") << good + "{\"job\":\"A\",\"frame\":3}\n" << 3 << 4 << QList<int>{1, 2};
        QTest::newRow("frame missing") << good + "{\"event\":\"stored\",\"job\":\"A\"}\n" << 3 << 4 << QList<int>{1, 2};
        QTest::newRow("frame as text") << good + "{\"event\":\"stored\",\"job\":\"A\",\"frame\":\"3\"}\n" << 3 << 4
                                       << QList<int>{1, 2};
        QTest::newRow("frame not whole") << good + "{\"event\":\"stored\",\"job\":\"A\",\"frame\":2.5}\n" << 3 << 4
                                         << QList<int>{1, 2};
        // This is 2 to the power of 32, which cut to 32 bits would be frame 0. A frame outside the
        // job's range is passed over, but a number that is no int at all makes the line damaged.
        QTest::newRow("frame beyond int")
            << good + "{\"event\":\"stored\",\"job\":\"A\",\"frame\":4294967296}\n" << 3 << 4 << QList<int>{1, 2};
        QTest::newRow("job as number") << good + "{\"event\":\"stored\",\"job\":7,\"frame\":3}\n" << 3 << 4
                                       << QList<int>{1, 2};
        QTest::newRow("job empty") << good + "{\"event\":\"stored\",\"job\":\"\",\"frame\":3}\n" << 3 << 4
                                   << QList<int>{1, 2};
        QTest::newRow("reasons not texts")
            << good + "{\"event\":\"failed\",\"job\":\"A\",\"frame\":3,\"reasons\":[\"x\",5]}\n" << 3 << 4
            << QList<int>{1, 2};
        // Leaving the field out is damage, whereas an empty list of reasons is a sound line.
        QTest::newRow("reasons missing") << good + "{\"event\":\"failed\",\"job\":\"A\",\"frame\":3}\n" << 3 << 4
                                         << QList<int>{1, 2};
        QTest::newRow("cancelled without a time") << good + "{\"event\":\"cancelled\",\"job\":\"A\"}\n" << 3 << 4
                                                  << QList<int>{1, 2};
        QTest::newRow("started with a negative time") << good + "{\"event\":\"started\",\"at\":-1}\n" << 3 << 4
                                                      << QList<int>{1, 2};
        QByteArray cpuAsNumber = submittedA;
        cpuAsNumber.replace("\"cpu\":true", "\"cpu\":1");
        QTest::newRow("cpu as number") << lines({cpuAsNumber, storedA(1)}) << 0 << 1 << QList<int>{};
        QByteArray priorityTooLarge = submittedA;
        // The largest short is 32767, so 40000 must be refused and not wrapped round to a negative
        // priority.
        priorityTooLarge.replace("\"priority\":0", "\"priority\":40000");
        QTest::newRow("priority beyond short") << lines({priorityTooLarge}) << 0 << 1 << QList<int>{};
        QByteArray noVideo = submittedA;
        noVideo.replace(",\"video\":false", "");
        QTest::newRow("submitted without video") << lines({noVideo}) << 0 << 1 << QList<int>{};
        // The longest length includes the '\n'. This row and the next one stand on either side of
        // the limit; the line that is one byte longer also hides the sound line after it.
        QTest::newRow("a line of the longest length")
            << good + paddedStoredA(3, JobJournal::maxLineBytes) << 4 << 0 << QList<int>{1, 2, 3};
        QTest::newRow("a line one byte too long")
            << good + paddedStoredA(3, JobJournal::maxLineBytes + 1) + s3 << 3 << 4 << QList<int>{1, 2};
        QTest::newRow("a very long line without an end")
            << good + QByteArray(3 * JobJournal::maxLineBytes, 'x') << 3 << 4 << QList<int>{1, 2};
    }

    void damage()
    {
        QFETCH(QByteArray, journal);
        QFETCH(int, linesRead);
        QFETCH(int, damagedLine);
        QFETCH(QList<int>, stored);
        QTemporaryDir dir(scratch());
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("jobs.journal"));
        writeFile(path, journal);

        const JobJournal::Reading reading = JobJournal::read(path);
        QCOMPARE(reading.linesRead, linesRead);
        QCOMPARE(reading.damagedLine, damagedLine);
        // The text that describes the damage and the line number go together: either both are
        // there or neither is.
        QCOMPARE(reading.damage.isEmpty(), damagedLine == 0);
        // In rows where no line is read there is no job either, so the test has to leave before it
        // calls first() on an empty list.
        if (linesRead == 0) {
            QVERIFY(reading.jobs.isEmpty());
            return;
        }
        QCOMPARE(reading.jobs.size(), 1);
        QCOMPARE(reading.jobs.first().jobID, QStringLiteral("A"));
        QCOMPARE(reading.jobs.first().settings.scenePath, QStringLiteral("/s/a.blend"));
        QCOMPARE(sorted(reading.jobs.first().storedFrames), stored);
    }

    // A journal that does not exist yet, as before a first run, reads like an empty one and is not
    // reported as damage.
    void missingJournal()
    {
        QTemporaryDir dir(scratch());
        QVERIFY(dir.isValid());
        const JobJournal::Reading reading = JobJournal::read(dir.filePath(QStringLiteral("none.journal")));
        QVERIFY(reading.jobs.isEmpty());
        QCOMPARE(reading.linesRead, 0);
        QCOMPARE(reading.damagedLine, 0);
        QVERIFY(reading.damage.isEmpty());
    }

    // A server that stopped in the middle of a line: the journal is read up
    // to the cut.
    void cutJournal_data()
    {
        QTest::addColumn<int>("cutBytes");
        QTest::newRow("the end of line") << 1;
        QTest::newRow("a few bytes") << 4;
        // The stored line of frame 3 has 39 bytes, so cutting 38 leaves just its opening brace.
        // The text must match the last line that cutJournal() plays. Cutting the full 39 bytes
        // would leave a sound journal with no damage to find.
        QTest::newRow("all but the first byte") << int(qstrlen("{\"event\":\"stored\",\"job\":\"J\",\"frame\":3}\n")) - 1;
    }

    void cutJournal()
    {
        QFETCH(int, cutBytes);
        QTemporaryDir dir(scratch());
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("jobs.journal"));
        const QString J = QStringLiteral("J");
        play(path, Steps{submit(J, range(1, 5), 100), store(J, 1), store(J, 2), store(J, 3)});
        if (QTest::currentTestFailed())
            return;
        // play() has destroyed its journal by now, so nothing else holds the file while it is cut.
        QVERIFY(QFile::resize(path, QFileInfo(path).size() - cutBytes));

        const JobJournal::Reading reading = JobJournal::read(path);
        // The lines are started, submitted and three stored ones. The cut falls in the fifth in
        // each row, so four are read and frame 3 is lost.
        QCOMPARE(reading.linesRead, 4);
        QCOMPARE(reading.damagedLine, 5);
        QVERIFY(!reading.damage.isEmpty());
        compareEntries(reading.jobs, Entries{entry(J, range(1, 5), 100, {1, 2})});
    }

    // The next run opens a journal whose end is damaged: its lines must not
    // land behind the damage, where no reader would take them. The damaged
    // end is kept beside the journal.
    void reopenSetsAsideTheDamagedEnd_data()
    {
        // damagedEnd holds the bytes from the first damaged line to the end of the file. The
        // stored frames include 5, which the test adds after reopening.
        QTest::addColumn<QByteArray>("journal");
        QTest::addColumn<QByteArray>("damagedEnd");
        QTest::addColumn<QList<int>>("stored");

        const QByteArray good = lines({submittedA, storedA(1), storedA(2)});
        QTest::newRow("cut in the last line") << good + storedA(3).left(12) << storedA(3).left(12)
                                              << QList<int>{1, 2, 5};
        // The lines of frames 3 and 4 are sound but stand behind the garbage, so they go aside
        // with it, byte for byte, and are not put back into the journal.
        const QByteArray garbageOn = "not a line\n" + lines({storedA(3), storedA(4)});
        QTest::newRow("garbage line in the middle") << good + garbageOn << garbageOn << QList<int>{1, 2, 5};
        QTest::newRow("whole") << good << QByteArray() << QList<int>{1, 2, 5};
    }

    void reopenSetsAsideTheDamagedEnd()
    {
        QFETCH(QByteArray, journal);
        QFETCH(QByteArray, damagedEnd);
        QFETCH(QList<int>, stored);
        QTemporaryDir dir(scratch());
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("jobs.journal"));
        const QString asidePath = path + QStringLiteral(".damaged");
        writeFile(path, journal);

        {
            // Inside this block the name journal means the JobJournal; outside it is the bytes
            // fetched from the row.
            JobJournal journal(path);
            QVERIFY2(journal.open(), qPrintable(journal.errorString()));
            journal.frameStored(QStringLiteral("A"), 5);
            QVERIFY2(journal.errorString().isEmpty(), qPrintable(journal.errorString()));
        }

        const JobJournal::Reading reading = JobJournal::read(path);
        QCOMPARE(reading.damagedLine, 0);
        // The three good lines, the started line of this run and the stored line of frame 5. With
        // no damage left, the new lines are within a reader's reach.
        QCOMPARE(reading.linesRead, 5);
        QCOMPARE(reading.jobs.size(), 1);
        QCOMPARE(sorted(reading.jobs.first().storedFrames), stored);
        QCOMPARE(QFile::exists(asidePath), !damagedEnd.isEmpty());
        // When nothing was damaged there is no such file, and contents() gives the empty array
        // that the row expects.
        QCOMPARE(contents(asidePath), damagedEnd);
        QVERIFY(contents(path).startsWith(journal.left(journal.size() - damagedEnd.size())));
    }

    // The disk refuses the middle of a line: the partial bytes are taken back,
    // and that line and the ones after it are written whole, in order, once
    // there is room again.
    void failedWriteIsTakenBack()
    {
        QTemporaryDir dir(scratch());
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("jobs.journal"));
        const QString J = QStringLiteral("J");
        JobJournal journal(path);
        QVERIFY2(journal.open(), qPrintable(journal.errorString()));
        journal.submitted(modelJob(J, range(1, 5), 100));
        const QByteArray before = contents(path);

        {
            // Room for 10 bytes more, while the stored line needs 39, so the write can break off
            // in the middle of the line.
            const FileSizeLimit limit(rlim_t(before.size() + 10));
            journal.frameStored(J, 1);
            QVERIFY(!journal.errorString().isEmpty());
            // A failed write does not close the journal. It keeps the line and can try again with
            // a later call.
            QVERIFY(journal.isOpen());
            journal.frameFailed(J, 2, {QStringLiteral("no picture")});
            QVERIFY(!journal.errorString().isEmpty());
            // The second line has to wait behind the first. Written on its own it would put the
            // events out of order.
            QCOMPARE(journal.heldLines(), 2);
        }
        // No journal call has been made since the failures, so it is the failing calls themselves
        // that must have removed the partial bytes.
        QCOMPARE(contents(path), before);

        // This one call writes the two held lines and then its own, and it clears the error.
        journal.frameStored(J, 3);
        QVERIFY2(journal.errorString().isEmpty(), qPrintable(journal.errorString()));
        QCOMPARE(journal.heldLines(), 0);
        const JobJournal::Reading reading = JobJournal::read(path);
        QCOMPARE(reading.damagedLine, 0);
        compareEntries(reading.jobs,
                       Entries{entry(J, range(1, 5), 100, {1, 3}, Failures{{2, {QStringLiteral("no picture")}}})});
    }

    void openFails()
    {
        QTemporaryDir dir(scratch());
        QVERIFY(dir.isValid());
        // A file stands where the journal's folder should be.
        writeFile(dir.filePath(QStringLiteral("blocker")), "x");
        JobJournal journal(dir.filePath(QStringLiteral("blocker/jobs.journal")));
        QCOMPARE(journal.path(), dir.filePath(QStringLiteral("blocker/jobs.journal")));
        QVERIFY(!journal.open());
        QVERIFY(!journal.isOpen());
        QVERIFY(!journal.errorString().isEmpty());
        // Calls on a journal that is not open report an error but do not lose the event: both
        // lines turn up in the file further down.
        journal.frameStored(QStringLiteral("J"), 1);
        QVERIFY(!journal.errorString().isEmpty());
        journal.finished(QStringLiteral("J"), 5);
        QVERIFY(!journal.errorString().isEmpty());
        QVERIFY(!journal.catchUp());

        // Once the folder can be made, the journal opens and has every line.
        QVERIFY(QFile::remove(dir.filePath(QStringLiteral("blocker"))));
        // catchUp() opens the journal by itself, with no second call of open(), and then writes
        // what was held.
        QVERIFY2(journal.catchUp(), qPrintable(journal.errorString()));
        QVERIFY(journal.isOpen());
        const QList<QByteArray> lines = contents(journal.path()).split('\n');
        // Three lines that each end in '\n' split into four parts, the last one empty. The started
        // line comes first although the other two events were told before the file could be
        // opened.
        QCOMPARE(lines.size(), 4);
        QVERIFY(lines.first().startsWith("{\"event\":\"started\""));
        QCOMPARE(lines.at(1), QByteArray("{\"event\":\"stored\",\"job\":\"J\",\"frame\":1}"));
        QCOMPARE(lines.at(2), QByteArray("{\"event\":\"finished\",\"job\":\"J\",\"at\":5}"));
    }

    // Long reasons are cut and the line stays within what a reader takes.
    void longReasonsFitALine()
    {
        QTemporaryDir dir(scratch());
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("jobs.journal"));
        const QString J = QStringLiteral("J");
        // Control characters take six bytes each in JSON.
        const QString huge(4 * JobJournal::maxLineBytes, QChar(1));
        QStringList reasons;
        for (int i = 0; i < 100; ++i)
            reasons << huge;
        play(path, Steps{submit(J, range(1, 5), 100), fail(J, 2, reasons)});
        if (QTest::currentTestFailed())
            return;

        const JobJournal::Reading reading = JobJournal::read(path);
        QCOMPARE(reading.damagedLine, 0);
        QCOMPARE(reading.jobs.size(), 1);
        const QStringList kept = reading.jobs.first().failedFrames.value(2);
        QVERIFY(!kept.isEmpty());
        // Two limits act together: each reason is cut to maxReasonChars, and reasons that no
        // longer fit the line are dropped. Those kept all have the full cut length, so none is
        // shortened further just to fill the line.
        QVERIFY(kept.size() < reasons.size());
        for (const QString &reason : kept)
            QCOMPARE(reason, huge.left(JobJournal::maxReasonChars));
    }

    // Reading ends at the limit on the file: a journal of exactly that size is
    // read whole; a line beyond it is not.
    void readLimit()
    {
        QTemporaryDir dir(scratch());
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("jobs.journal"));
        // Lines of the longest length that fill the limit exactly. That works as long as
        // maxReadBytes is a multiple of maxLineBytes, which the check of the file size below
        // confirms.
        const int lineCount = int(JobJournal::maxReadBytes / JobJournal::maxLineBytes);
        QByteArray submittedLine = submittedA;
        // The range must reach past the last frame written here. Otherwise frames would be passed
        // over and the count of stored frames would fall short.
        submittedLine.replace("\"end\":5", "\"end\":100000");
        submittedLine.chop(1);
        submittedLine += ",\"pad\":\"";
        // The 3 is the closing quote, the brace and the '\n', so the line comes to exactly
        // maxLineBytes.
        submittedLine += QByteArray(JobJournal::maxLineBytes - submittedLine.size() - 3, ' ') + "\"}\n";
        QCOMPARE(submittedLine.size(), JobJournal::maxLineBytes);
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(submittedLine);
            // The submission is the first of the lineCount lines, so the frames run from 1 to
            // lineCount - 1.
            for (int frame = 1; frame < lineCount; ++frame)
                QCOMPARE(file.write(paddedStoredA(frame, JobJournal::maxLineBytes)), qint64(JobJournal::maxLineBytes));
        }
        QCOMPARE(QFileInfo(path).size(), JobJournal::maxReadBytes);

        JobJournal::Reading reading = JobJournal::read(path);
        QCOMPARE(reading.damagedLine, 0);
        QCOMPARE(reading.linesRead, lineCount);
        QCOMPARE(reading.jobs.size(), 1);
        QCOMPARE(reading.jobs.first().storedFrames.size(), lineCount - 1);

        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::Append));
            // A sound line with a frame inside the range, so nothing but the limit can be the
            // reason to refuse it.
            file.write(storedA(lineCount) + '\n');
        }
        reading = JobJournal::read(path);
        // Running into the limit is reported like damage, at the first line beyond it, and the
        // lines before it are kept.
        QCOMPARE(reading.damagedLine, lineCount + 1);
        QCOMPARE(reading.linesRead, lineCount);
        QVERIFY(!reading.damage.isEmpty());
        QVERIFY(!reading.jobs.first().storedFrames.contains(lineCount));
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included below
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestJournal)
#include "tst_journal.moc"
