// The render engine against a scripted Blender stand-in: Blender's output as
// the engine reads it (progress, markers, saved files), the process failures,
// the scene file and the images a run leaves behind.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QtTest>

#include "enginerig.h"
#include "transport/processprobe.h"

// Reads the two paths the engine keeps from Blender's output. They belong to the engine's thread,
// so savedPaths calls these through onEngineThread and after the idle report.
class BlenderRenderEngineTestAccess
{
public:
    static QString leftImagePath(BlenderRenderEngine &e) { return e.leftImagePath; }
    static QString rightImagePath(BlenderRenderEngine &e) { return e.rightImagePath; }
};
using A = BlenderRenderEngineTestAccess;

namespace {
const char redSpan[] = "<span style=\"color:red; font-weight:bold;\">";

// The script is found through PROJECT_SOURCE_DIR, which the test run must set; without it the path
// would start at the root directory.
QString standIn()
{
    return qEnvironmentVariable("PROJECT_SOURCE_DIR") + QStringLiteral("/tests/render/blender-standin.sh");
}

QString here(const QString &name)
{
    return QDir::current().absoluteFilePath(name);
}

// Each chunk becomes one write of the stand-in.
void playOutput(const QList<QByteArray> &chunks)
{
    QStringList files;
    for (int i = 0; i < chunks.size(); ++i) {
        const QString name = here(QStringLiteral("chunk%1.txt").arg(i));
        QFile file(name);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(chunks.at(i));
        files << name;
    }
    qputenv("STANDIN_OUTPUT", files.join(QLatin1Char(':')).toLocal8Bit());
}

// The tests pass one pair with nothing before the equals sign; the picture named after it then
// comes back as the plain image of the result.
void playImages(const QString &pairs)
{
    qputenv("STANDIN_IMAGES", pairs.toLocal8Bit());
}

QString makeImage(const QString &name, const QSize &size, Qt::GlobalColor colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    const QString path = here(name);
    image.save(path, "JPEG");
    return path;
}

// A missing file reads as empty here, so comparing with non-empty bytes also proves that the file
// exists.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// A render of frame 1 that goes on for a minute unless it is stopped.
void startLongRender(EngineRig &rig)
{
    // The two lines stand for 25 and 100 percent. Waiting for 25 proves that the process runs and
    // that its output is being read, which the stop tests need before they act.
    playOutput({"Fra:1 | Path Tracing Tile 1/4\n", "Fra:1 | Path Tracing Tile 4/4\n"});
    qputenv("STANDIN_PAUSE", "60");
    rig.setBlenderPath(standIn());
    rig.open(EngineRig::makeTask(1, "scene"));
    // On a timeout this returns from the helper alone; callers therefore check currentTestFailed
    // before they go on.
    QTRY_VERIFY_WITH_TIMEOUT(rig.statuses.contains(25), 10000);
}
} // namespace

class TestRenderOutput : public QObject
{
    Q_OBJECT

private slots:
    // The variables live in the test process, so a value such as the crash setting would otherwise
    // reach the tests after it. Files are removed by pattern: a helper file whose name starts with
    // "chunk" or ends in ".jpg" is cleared before the next row.
    void init()
    {
        for (const char *name : {"STANDIN_OUTPUT", "STANDIN_IMAGES", "STANDIN_END", "STANDIN_PAUSE", "STANDIN_ARGS"})
            qunsetenv(name);
        QDir work = QDir::current();
        for (const QString &name : work.entryList({QStringLiteral("awesome*"), QStringLiteral("chunk*"), QStringLiteral("*.jpg")},
                                                      QDir::Files))
            work.remove(name);
    }

    // Each row is one chunk of output and the progress it must give. The value is done times 100
    // divided by total, cut to a whole number; an empty list means that nothing was reported.
    void progressTable_data()
    {
        QTest::addColumn<QByteArray>("chunk");
        QTest::addColumn<QList<int>>("expected");

        // 3 times 100 over 16 is 18.75, which is cut to 18 and not rounded to 19.
        QTest::newRow("tile 3/16") << QByteArray("Fra:1 Mem:1M | Path Tracing Tile 3/16\n") << QList<int>{18};
        // 1 of 64 is 1 percent, below the start status 5, so it is lifted to 5 and progress does
        // not fall behind the start.
        QTest::newRow("tile 1/64 is raised to 5") << QByteArray("Fra:1 | Path Tracing Tile 1/64\n") << QList<int>{5};
        QTest::newRow("tile 16/16") << QByteArray("Fra:1 | Path Tracing Tile 16/16\n") << QList<int>{100};
        // 600 of 100 is 600 percent. The status is an 8-bit number, and 600 less 2 times 256
        // leaves 88.
        QTest::newRow("tile beyond 255 keeps its low byte")
            << QByteArray("Fra:1 | Path Tracing Tile 600/100\n") << QList<int>{88};
        QTest::newRow("tile without bar") << QByteArray("Path Tracing Tile 2/8\n") << QList<int>{};
        // The second tile would give 50; of several tiles in one chunk the first is used, whereas
        // the last Sample counts further down.
        QTest::newRow("first tile counts")
            << QByteArray("Fra:1 | Path Tracing Tile 3/16\nFra:1 | Path Tracing Tile 8/16\n") << QList<int>{18};
        // The sample alone would give 25, so the tile takes precedence over it.
        QTest::newRow("tile before sample")
            << QByteArray("Fra:1 | Path Tracing Tile 3/16 | Sample 1/4\n") << QList<int>{18};
        // The general form, without the word Tile: a bar, two words, then the figures.
        QTest::newRow("two words then 3/4") << QByteArray("Fra:1 | A B 3/4\n") << QList<int>{75};
        // Line ends separate words just as blanks do, and blanks around the slash are accepted.
        QTest::newRow("words across line ends") << QByteArray("Fra:1 |\nA\nB\n3 / 4\n") << QList<int>{75};
        QTest::newRow("decimal figures") << QByteArray("Fra:1 | A B 2.5/10\n") << QList<int>{25};
        QTest::newRow("first bar counts") << QByteArray("| A B 1/4\n| A B 3/4\n") << QList<int>{25};
        QTest::newRow("third item no number") << QByteArray("Fra:1 | A B C/4\n") << QList<int>{};
        // Nothing done yet reports nothing at all; it is not lifted to 5 as 1 of 64 is.
        QTest::newRow("zero done") << QByteArray("Fra:1 | A B 0/4\n") << QList<int>{};
        // A total of zero must not lead to a division.
        QTest::newRow("zero total") << QByteArray("Fra:1 | A B 3/0\n") << QList<int>{};
        // The several bars and the figures for time and memory before it must not be taken for
        // progress; the sample gives 25.
        QTest::newRow("cycles sample 1/4")
            << QByteArray("Fra:12 Mem:9.96M (Peak 10.83M) | Time:00:00.09 | Remaining:00:00.06 | Mem:0.79M, "
                          "Peak:0.79M | Scene, ViewLayer | Sample 1/4\n")
            << QList<int>{25};
        // The first line would give 6 and the second gives 75, so one chunk holding several
        // updates shows the newest.
        QTest::newRow("cycles last sample of the chunk counts")
            << QByteArray("Fra:12 | Time:00:00.06 | Scene, ViewLayer | Sample 1/16\n"
                          "Fra:12 | Time:00:00.09 | Scene, ViewLayer | Sample 12/16\n")
            << QList<int>{75};
        QTest::newRow("cycles sample 0/4") << QByteArray("Fra:12 | Time:00:00.06 | Scene, ViewLayer | Sample 0/4\n")
                                           << QList<int>{};
        QTest::newRow("cycles status without sample")
            << QByteArray("Fra:12 | Time:00:00.00 | Mem:0.00M, Peak:0.00M | Scene, ViewLayer | Updating Shaders\n")
            << QList<int>{};
        QTest::newRow("sample without bar") << QByteArray("Sample 3/4\n") << QList<int>{};
    }

    void progressTable()
    {
        QFETCH(QByteArray, chunk);
        QFETCH(QList<int>, expected);
        playOutput({chunk});
        EngineRig rig;
        rig.setBlenderPath(standIn());
        rig.open(EngineRig::makeTask(1, "scene"));
        QVERIFY(rig.waitForIdle());
        // The start status and the idle report are cut off, so the row lists progress values
        // alone.
        QCOMPARE(rig.progressBetweenStartAndIdle(), expected);
    }

    void partialLineWaitsForLineEnd()
    {
        // Read too early, the first piece would say 3 of 1, which is 300 percent and 44 after the
        // cut to 8 bits. Held back until the line end arrives, it is 3 of 16 and gives 18.
        playOutput({"Fra:1 | Path Tracing Tile 3/1", "6\n"});
        EngineRig rig;
        rig.setBlenderPath(standIn());
        rig.open(EngineRig::makeTask(1, "scene"));
        QVERIFY(rig.waitForIdle());
        QCOMPARE(rig.progressBetweenStartAndIdle(), QList<int>{18});
        // The console too gets the line in one piece, with its line end.
        QVERIFY(rig.console.contains(QStringLiteral("Fra:1 | Path Tracing Tile 3/16\n")));
    }

    void zeroByteEndsConsoleTextOnly()
    {
        static const char withZero[] = "Fra:1 \0| Path Tracing Tile 1/2\n";
        // The length is passed explicitly, since a byte array made from the bare pointer would
        // stop at the zero byte. One is taken off for the terminator that the compiler adds to the
        // literal.
        playOutput({QByteArray(withZero, sizeof(withZero) - 1)});
        EngineRig rig;
        rig.setBlenderPath(standIn());
        rig.open(EngineRig::makeTask(1, "scene"));
        QVERIFY(rig.waitForIdle());
        // The figures stand after the zero byte and still give 50, so progress is read from the
        // full bytes, while the console text ends before it.
        QCOMPARE(rig.progressBetweenStartAndIdle(), QList<int>{50});
        QVERIFY(rig.console.contains(QStringLiteral("Fra:1 ")));
        QVERIFY(!rig.consoleText().contains(QStringLiteral("Path Tracing Tile 1/2")));
    }

    // An empty end line means that the run ends normally, with a thumbnail. The other rows show
    // which message replaces it.
    void markers_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<QString>("endLine");

        const QString noError;
        const QString error = QLatin1String(redSpan) + QStringLiteral("Blender: ERROR!\nThe file could not be opened in Blender: ");
        const QString warning = QLatin1String(redSpan) + QStringLiteral("Blender: WARNING!</span>");
        QTest::newRow("no camera") << QList<QByteArray>{"Error: Cannot render, no camera\n"} << error;
        // A warning seen in the run decides the closing message, even though the missing camera is
        // reported after it.
        QTest::newRow("no camera after a warning")
            << QList<QByteArray>{"Warning: 1 object has no material\nError: Cannot render, no camera\n"} << warning;
        // The warning is remembered from one chunk to the next, so the outcome is the same as in a
        // single chunk.
        QTest::newRow("warning in an earlier chunk")
            << QList<QByteArray>{"Warning: 1 object has no material\n", "Error: Cannot render, no camera\n"} << warning;
        QTest::newRow("other error") << QList<QByteArray>{"Error: Not freed memory blocks: 3\n"} << noError;
        QTest::newRow("no camera without error") << QList<QByteArray>{"Cannot render, no camera\n"} << noError;
        // Error and missing camera have to stand in the same chunk to count; unlike the warning, a
        // lone "Error:" is not carried over.
        QTest::newRow("pair split over two chunks")
            << QList<QByteArray>{"Error: something\n", "Cannot render, no camera\n"} << noError;
        // A warning by itself changes nothing; it matters only together with the missing camera.
        QTest::newRow("warning alone") << QList<QByteArray>{"Warning: unused node\n"} << noError;
    }

    // Markers change only how the run ends: the result is sent all the same,
    // and an error replaces the thumbnail by the end-of-run message.
    void markers()
    {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(QString, endLine);
        // A picture is supplied in each row, so a missing thumbnail can come only from the markers
        // and not from a missing file.
        const QString image = makeImage(QStringLiteral("frame.jpg"), QSize(16, 9), Qt::blue);
        playOutput(chunks);
        playImages(QStringLiteral("=") + image);
        EngineRig rig;
        rig.setBlenderPath(standIn());
        rig.open(EngineRig::makeTask(2, "scene"));
        QVERIFY(rig.waitForIdle());
        // Lets late signals arrive before results and idle reports are counted.
        rig.settle();

        QCOMPARE(rig.results.size(), 1);
        QCOMPARE(rig.results.first().image.size(), QSize(16, 9));
        QCOMPARE(rig.statuses.count(200), 1);
        if (endLine.isEmpty()) {
            QCOMPARE(rig.thumbnails.size(), 1);
            // Covers both the error and the warning message, since both begin with this text.
            QVERIFY(!rig.consoleText().contains(QStringLiteral("Blender: ")));
        } else {
            QVERIFY(rig.thumbnails.isEmpty());
            QVERIFY2(rig.consoleText().contains(endLine), qPrintable(rig.consoleText()));
        }
    }

    void failureReasonFromBlender_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<bool>("picture");
        QTest::addColumn<QString>("reason");

        // The text is 7 characters of prefix plus as many x as the bound allows, so it is 7 too
        // long before its line end. The row expects the first characters up to the bound, prefix
        // included.
        const QByteArray longError = "Error: " + QByteArray(Result::maxFailureReasonChars, 'x') + "\n";
        QTest::newRow("no camera") << QList<QByteArray>{"Fra:2 Mem:10M\nError: Cannot render, no camera\n"} << false
                                   << QStringLiteral("Error: Cannot render, no camera");
        // Lines that are not errors, here the empty one and the farewell, stay out of the reason.
        QTest::newRow("not a scene")
            << QList<QByteArray>{"Error: File format is not supported in file '/srv/awesome.blend'\n\nBlender quit\n"}
            << false << QStringLiteral("Error: File format is not supported in file '/srv/awesome.blend'");
        // Error lines are gathered over the whole run, trimmed of leading blanks and joined by a
        // semicolon.
        QTest::newRow("two chunks") << QList<QByteArray>{"Error: first\n", "Fra:2\n  Error: second\n"} << false
                                    << QStringLiteral("Error: first; Error: second");
        QTest::newRow("cut to the bound") << QList<QByteArray>{longError} << false
                                          << QString::fromLatin1(longError.left(Result::maxFailureReasonChars));
        // Without an error line the engine words the reason itself; frame 2 is the one the test
        // below asks for.
        QTest::newRow("no error line") << QList<QByteArray>{"Blender quit\n"} << false
                                       << QStringLiteral("Blender wrote no picture of frame 2 (exit code 0)");
        // Once a picture exists the run counts as a success and the reason stays empty, whatever
        // Blender printed.
        QTest::newRow("picture despite an error") << QList<QByteArray>{"Error: Not freed memory blocks: 3\n"} << true
                                                  << QString();
    }

    // A result without its picture says why, in Blender's own words when it
    // printed an error.
    void failureReasonFromBlender()
    {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(bool, picture);
        QFETCH(QString, reason);
        playOutput(chunks);
        if (picture)
            playImages(QStringLiteral("=") + makeImage(QStringLiteral("frame.jpg"), QSize(16, 9), Qt::blue));
        EngineRig rig;
        rig.setBlenderPath(standIn());
        rig.open(EngineRig::makeTask(2, "scene"));
        QVERIFY(rig.waitForIdle());
        rig.settle();

        QCOMPARE(rig.results.size(), 1);
        // The picture and the reason go together: a result carries one or the other.
        QCOMPARE(rig.results.first().image.isNull(), !picture);
        QCOMPARE(rig.results.first().failureReason, reason);
    }

    // The error notification ends the task first; the finished notification
    // that follows still sends a result and reports idle once more.
    void crashExit()
    {
        const QString image = makeImage(QStringLiteral("frame.jpg"), QSize(16, 9), Qt::green);
        playOutput({"Fra:4 | Path Tracing Tile 1/2\n"});
        playImages(QStringLiteral("=") + image);
        qputenv("STANDIN_END", "crash");
        EngineRig rig;
        rig.setBlenderPath(standIn());
        rig.open(EngineRig::makeTask(4, "scene"));
        // A crash reports idle twice, once from each notification, so waiting for one would end
        // before the result is certain to be there.
        QVERIFY(rig.waitForIdle(2));
        rig.settle();

        QCOMPARE(rig.statuses.count(200), 2);
        // Although idle comes twice, the task is reported as ended once; a worker counting ended
        // tasks would otherwise be one ahead.
        QCOMPARE(rig.tasksEnded, 1);
        QCOMPARE(rig.statuses.mid(0, 6), (QList<int>{0, 2, 3, 4, 5, 50}));
        QVERIFY(rig.consoleText().contains(QLatin1String(redSpan)
                                           + QStringLiteral("onEngineError: The following error occured:\n\n")));
        // A crash is told by the process error message alone; the message about a file that could
        // not be opened stays away.
        QVERIFY(!rig.consoleText().contains(QStringLiteral("Blender: ERROR!")));
        QCOMPARE(rig.results.size(), 1);
        QCOMPARE(rig.results.first().image.size(), QSize(16, 9));
        // Each of the two notifications shows the picture, hence two thumbnails for one result.
        QCOMPARE(rig.thumbnails.size(), 2);
        QCOMPARE(rig.thumbnails.first().size(), QSize(16, 9));
    }

    // A path is taken from the word after "Saved:" and sorted by "left" or "right" in it. An empty
    // expectation means that this half stays unset.
    void savedPaths_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<QString>("left");
        QTest::addColumn<QString>("right");

        const QString cwd = QDir::currentPath();
        QTest::newRow("unquoted") << QByteArray("Saved: /tmp/out/awesomeRender_000012_left.jpg\n"
                                                "Saved: /tmp/out/awesomeRender_000012_right.jpg\n")
                                  << QStringLiteral("/tmp/out/awesomeRender_000012_left.jpg")
                                  << QStringLiteral("/tmp/out/awesomeRender_000012_right.jpg");
        QTest::newRow("single quotes") << QByteArray("Saved: '/tmp/out/a_left.jpg'\n Time: 00:00.55\n"
                                                     "Saved: '/tmp/out/a_right.jpg'\n")
                                       << QStringLiteral("/tmp/out/a_left.jpg") << QStringLiteral("/tmp/out/a_right.jpg");
        QTest::newRow("double quotes") << QByteArray("Saved: \"/tmp/out/a_left.jpg\"\nSaved: \"/tmp/out/a_right.jpg\"\n")
                                       << QStringLiteral("/tmp/out/a_left.jpg") << QStringLiteral("/tmp/out/a_right.jpg");
        // Quotes hold a path with blanks together; without them it would end at the first blank.
        QTest::newRow("quoted with blanks")
            << QByteArray("Saved: '/tmp/my renders/a_left.jpg'\nSaved: '/tmp/my renders/a_right.jpg'\n")
            << QStringLiteral("/tmp/my renders/a_left.jpg") << QStringLiteral("/tmp/my renders/a_right.jpg");
        // The output is given as UTF-8 bytes, so the path is right only if the engine decodes it
        // that way. There is no line for the right half, which stays empty.
        QTest::newRow("non-ASCII directory")
            << QStringLiteral("Saved: '/tmp/Bilder f\u00fcr Kunden/a_left.jpg'\n").toUtf8()
            << QStringLiteral("/tmp/Bilder f\u00fcr Kunden/a_left.jpg") << QString();
        // A relative path is completed with the working directory, so the stored path is absolute
        // in each case.
        QTest::newRow("relative path") << QByteArray("Saved: a_left.jpg\n") << cwd + QStringLiteral("/a_left.jpg")
                                       << QString();
        // A later left picture does not replace the first one of the same run.
        QTest::newRow("first left stays") << QByteArray("Saved: /x/one_left.jpg\nSaved: /x/two_left.jpg\n")
                                          << QStringLiteral("/x/one_left.jpg") << QString();
        // A name holding both words counts as left only; it does not also fill the right half,
        // which is taken from the next line.
        QTest::newRow("left and right in one name")
            << QByteArray("Saved: /x/left_right.jpg\nSaved: /x/b_right.jpg\n") << QStringLiteral("/x/left_right.jpg")
            << QStringLiteral("/x/b_right.jpg");
        // Nothing follows the keyword, so there is no path to read; the engine must cope with the
        // output ending there.
        QTest::newRow("saved as last token") << QByteArray("something Saved:\n") << QString() << QString();
        // The word before "Saved:" looks like a left picture but is not preceded by the keyword,
        // so only the right path is set.
        QTest::newRow("first token is never a path") << QByteArray("a_left.jpg Saved: /x/b_right.jpg\n") << QString()
                                                     << QStringLiteral("/x/b_right.jpg");
    }

    void savedPaths()
    {
        QFETCH(QByteArray, output);
        QFETCH(QString, left);
        QFETCH(QString, right);
        playOutput({output});
        EngineRig rig;
        rig.setBlenderPath(standIn());
        rig.open(EngineRig::makeTask(12, "scene"));
        QVERIFY(rig.waitForIdle());

        QString leftPath;
        QString rightPath;
        // The call blocks until both copies are made, so the local variables may be captured by
        // reference. The paths are still held after the task has ended; they are dropped at the
        // next one, as stereoPathsForgottenAtNextTask shows.
        rig.onEngineThread([&]() {
            leftPath = A::leftImagePath(*rig.engine);
            rightPath = A::rightImagePath(*rig.engine);
        });
        QCOMPARE(leftPath, left);
        QCOMPARE(rightPath, right);
        // Holds even for the row in which no path follows the keyword.
        QVERIFY(rig.consoleText().contains(QStringLiteral("Blender seems to have saved a file: ")));
        if (!left.isEmpty())
            QVERIFY(rig.console.join(QString()).contains(
                QStringLiteral("\n<span style=\"color: green ; font-weight: bold ;\">Render3D_left saved! (") + left
                + QStringLiteral(")</span>\n")));
    }

    // Blender reports both halves with quoted paths in a directory with a
    // blank; the result carries both halves.
    void stereoHalvesInResult()
    {
        // The directory is not cleared by init; mkpath also succeeds when it already exists.
        QVERIFY(QDir::current().mkpath(QStringLiteral("my renders")));
        const QString leftImage = makeImage(QStringLiteral("my renders/a_left.jpg"), QSize(8, 6), Qt::red);
        const QString rightImage = makeImage(QStringLiteral("my renders/a_right.jpg"), QSize(8, 6), Qt::blue);
        // Both paths are put in by one call, so a percent sign with a digit in the first path
        // cannot be mistaken for the second place.
        playOutput({QStringLiteral("Saved: '%1'\nSaved: '%2'\n").arg(leftImage, rightImage).toUtf8()});
        EngineRig rig;
        rig.setBlenderPath(standIn());
        rig.open(EngineRig::makeTask(12, "scene", true));
        QVERIFY(rig.waitForIdle());

        QCOMPARE(rig.results.size(), 1);
        const Result &result = rig.results.first();
        QVERIFY(result.stereo3D);
        // No picture was written under the engine's own name for the frame, so the plain image
        // stays null while the halves are filled.
        QVERIFY(result.image.isNull());
        QCOMPARE(result.leftImage.size(), QSize(8, 6));
        QCOMPARE(result.rightImage.size(), QSize(8, 6));
        // The middle pixel is tested with a margin because of JPEG losses. Red on the left and
        // blue on the right would also reveal swapped halves.
        QVERIFY(qRed(result.leftImage.pixel(4, 3)) > 200);
        QVERIFY(qBlue(result.rightImage.pixel(4, 3)) > 200);
        QVERIFY(!rig.consoleText().contains(QStringLiteral("ERROR!")));
    }

    // The second stereo task names no files: it must not send the halves of
    // the task before it.
    void stereoPathsForgottenAtNextTask()
    {
        const QString leftImage = makeImage(QStringLiteral("a_left.jpg"), QSize(8, 6), Qt::red);
        const QString rightImage = makeImage(QStringLiteral("a_right.jpg"), QSize(8, 6), Qt::blue);
        playOutput({QStringLiteral("Saved: '%1'\nSaved: '%2'\n").arg(leftImage, rightImage).toUtf8()});
        EngineRig rig;
        rig.setBlenderPath(standIn());
        rig.open(EngineRig::makeTask(12, "scene", true));
        QVERIFY(rig.waitForIdle());
        // Proves that the first task did set the paths; otherwise the null checks for the second
        // would show nothing.
        QVERIFY(!rig.results.first().leftImage.isNull());

        playOutput({"Fra:13 | Scene | Finished\n"});
        QElapsedTimer clock;
        clock.start();
        rig.open(EngineRig::makeTask(13, "scene", true));
        QVERIFY(rig.waitForIdle(2));
        // With no path named there is nothing to wait for. The limit of 3 seconds lies below the 5
        // or more that the engine spends on a named but missing file in stereoHalfNeverWritten.
        QVERIFY(clock.elapsed() < 3000);
        QCOMPARE(rig.results.size(), 2);
        const Result &second = rig.results.last();
        QVERIFY(second.stereo3D);
        QVERIFY(second.leftImage.isNull());
        QVERIFY(second.rightImage.isNull());
        QVERIFY(rig.consoleText().contains(QLatin1String(redSpan)
                                           + QStringLiteral("ERROR! Couldn't read the stereo3D filepaths!</span>")));
    }

    void stereoHalfNeverWritten()
    {
        const QString leftImage = makeImage(QStringLiteral("a_left.jpg"), QSize(8, 6), Qt::red);
        // The right picture is named but does not exist: init has removed any such file of an
        // earlier test.
        playOutput({QStringLiteral("Saved: '%1'\nSaved: '%2'\n").arg(leftImage, here(QStringLiteral("a_right.jpg"))).toUtf8()});
        EngineRig rig;
        rig.setBlenderPath(standIn());
        QElapsedTimer clock;
        clock.start();
        rig.open(EngineRig::makeTask(12, "scene", true));
        // Needs more patience than usual, since the engine first waits for the missing half.
        QVERIFY(rig.waitForIdle(1, 20000));
        // The lower limit proves that the engine gave the file time to appear before it sent the
        // result without it.
        QVERIFY(clock.elapsed() >= 5000);

        QCOMPARE(rig.results.size(), 1);
        QVERIFY(rig.results.first().stereo3D);
        // The half that was written is still sent, so one missing file does not cost the other.
        QCOMPARE(rig.results.first().leftImage.size(), QSize(8, 6));
        QVERIFY(rig.results.first().rightImage.isNull());
        QVERIFY(rig.consoleText().contains(QStringLiteral("ERROR! Couldn't add stereo images to result!")));
    }

    // A failed or stopped run must not send a picture of an earlier job.
    void earlierImagesOfTheFrameRemoved()
    {
        // Left-over pictures in each of the three forms the engine may read for frame 7.
        for (const char *name : {"awesomeRender_000007.jpg", "awesomeRender_000007_left.jpg",
                                 "awesomeRender_000007_right.jpg"})
            makeImage(QLatin1String(name), QSize(4, 4), Qt::red);
        // Frame 70 belongs to another frame and has to survive, so the removal may not match the
        // number loosely.
        makeImage(QStringLiteral("awesomeRender_000070.jpg"), QSize(4, 4), Qt::red);
        playOutput({"Fra:7 | Scene | Finished\n"});
        EngineRig rig;
        rig.setBlenderPath(standIn());
        rig.open(EngineRig::makeTask(7, "scene"));
        QVERIFY(rig.waitForIdle());

        QCOMPARE(rig.results.size(), 1);
        QVERIFY(rig.results.first().image.isNull());
        QVERIFY(!QFile::exists(QStringLiteral("awesomeRender_000007.jpg")));
        QVERIFY(!QFile::exists(QStringLiteral("awesomeRender_000007_left.jpg")));
        QVERIFY(!QFile::exists(QStringLiteral("awesomeRender_000007_right.jpg")));
        QVERIFY(QFile::exists(QStringLiteral("awesomeRender_000070.jpg")));
    }

    void commandLineAndScene()
    {
        EngineRig rig;
        rig.setBlenderPath(standIn());
        // A negative frame shows how the number is formatted: the options carry -5 as it is, while
        // the file name is filled with zeros to six characters, giving 0000-5.
        rig.open(EngineRig::makeTask(-5, "scene bytes"));
        QVERIFY(rig.waitForIdle());
        const QString cwd = QDir::currentPath();
        QVERIFY(rig.console.contains(QStringLiteral("TaskDirectory and TaskFilename: ") + cwd + QStringLiteral(";awesome.blend")));
        QVERIFY(rig.console.contains(QStringLiteral("Command = ") + standIn() + QStringLiteral(" -b --disable-autoexec \"") + cwd
                                     + QStringLiteral("/awesome.blend\" -o \"") + cwd
                                     + QStringLiteral("/awesomeRender_######\" -F JPEG -x 1 -s -5 -e -5 -a")));
        QVERIFY(rig.console.contains(QStringLiteral("RenderFilename: awesomeRender_0000-5.jpg")));
        QVERIFY(rig.console.contains(QStringLiteral("##########onEngineStarted")));
        QVERIFY(rig.console.contains(QStringLiteral("##########onEngineFinished")));
        QCOMPARE(readFile(QStringLiteral("awesome.blend")), QByteArray("scene bytes"));
        // The complete sequence for a task with scene bytes and no progress output; an extra or
        // repeated status would fail here.
        QCOMPARE(rig.statuses, (QList<int>{0, 2, 3, 4, 5, 200}));
        QCOMPARE(rig.tasksEnded, 1);
    }

    // A Blender that ends before it takes its first frame leaves the frame
    // to one started for it alone, with the same command line as ever.
    void warmEndsBeforeFrame()
    {
        const QString arguments = here(QStringLiteral("arguments.txt"));
        qputenv("STANDIN_ARGS", arguments.toLocal8Bit());
        playImages(QStringLiteral("=") + makeImage(QStringLiteral("plain.jpg"), QSize(8, 6), Qt::green));
        // The output resembles the engine's own end marker but carries a made-up code, so it has
        // to be treated as ordinary text.
        playOutput({"Fra:9 | Sample 2/4\n@warm-end-0123456789abcdef\n"});
        // Passing true allows a warm Blender; the other tests of this class run without it.
        EngineRig rig(true);
        rig.setBlenderPath(standIn());
        rig.open(EngineRig::makeTask(9, "scene bytes"));
        QVERIFY(rig.waitForIdle());
        qunsetenv("STANDIN_ARGS");

        QVERIFY(rig.consoleText().contains(QStringLiteral("Warm Blender started (pid ")));
        QVERIFY(rig.consoleText().contains(QStringLiteral("Warm Blender ended before frame 9 (Blender ended (exit code "
                                                          "0)); the frame renders with a Blender of its own")));
        // These are the arguments of the separate run for frame 9, with the frame given as both
        // start and end.
        QVERIFY(readFile(arguments).startsWith("-b\n--disable-autoexec\n"));
        QVERIFY(readFile(arguments).contains("\n-s\n9\n-e\n9\n-a\n"));
        // The text that looks like a marker is Blender's, shown as such.
        QVERIFY(rig.consoleText().contains(QStringLiteral("@warm-end-0123456789abcdef")));
        QCOMPARE(rig.results.size(), 1);
        QCOMPARE(rig.results.first().image.size(), QSize(8, 6));
        // The end of the warm process must not count as an end of the task: one result, one ended
        // task and one idle report remain.
        QCOMPARE(rig.tasksEnded, 1);
        QCOMPARE(rig.statuses.count(200), 1);
    }

    void scriptsOption_data()
    {
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<QString>("option");
        QTest::newRow("scripts not allowed (default)") << false << "--disable-autoexec";
        QTest::newRow("scripts allowed") << true << "--enable-autoexec";
    }

    // The option stands before the scene file, where Blender applies it to
    // that file, both on the command line run and on the one shown.
    void scriptsOption()
    {
        QFETCH(bool, allowed);
        QFETCH(QString, option);
        // The name starts with "chunk", so init removes the file before the next row and old
        // arguments cannot be read by mistake.
        const QString argumentsFile = here(QStringLiteral("chunk-arguments.txt"));
        qputenv("STANDIN_ARGS", argumentsFile.toLocal8Bit());
        EngineRig rig;
        rig.setBlenderPath(standIn());
        if (allowed)
            rig.onEngineThread([&rig]() { rig.engine->setScriptsAllowed(true); });
        rig.open(EngineRig::makeTask(7, "scene bytes"));
        QVERIFY(rig.waitForIdle());

        const QString cwd = QDir::currentPath();
        // The full list in order, one argument to a line. The paths stand without the quotes of
        // the shown command, because each is handed over as an argument of its own.
        const QStringList expected{QStringLiteral("-b"), option, cwd + QStringLiteral("/awesome.blend"),
                                   QStringLiteral("-o"), cwd + QStringLiteral("/awesomeRender_######"),
                                   QStringLiteral("-F"), QStringLiteral("JPEG"), QStringLiteral("-x"),
                                   QStringLiteral("1"), QStringLiteral("-s"), QStringLiteral("7"),
                                   QStringLiteral("-e"), QStringLiteral("7"), QStringLiteral("-a")};
        QCOMPARE(QString::fromLocal8Bit(readFile(argumentsFile)).split(QLatin1Char('\n'), Qt::SkipEmptyParts),
                 expected);
        QVERIFY(rig.console.contains(QStringLiteral("Command = ") + standIn() + QStringLiteral(" -b ") + option
                                     + QStringLiteral(" \"") + cwd + QStringLiteral("/awesome.blend\" -o \"") + cwd
                                     + QStringLiteral("/awesomeRender_######\" -F JPEG -x 1 -s 7 -e 7 -a")));
        // Starts as the opposite of the expected value, so the comparison fails if the engine does
        // not fill it in.
        bool shown = !allowed;
        rig.onEngineThread([&]() { shown = rig.engine->scriptsAllowed(); });
        QCOMPARE(shown, allowed);
    }

    // The enum value travels as an int, which a test column holds without further declaration, and
    // is cast back in the test. The rows pair the way the scene arrived with the state of the held
    // file.
    void receivedScene_data()
    {
        QTest::addColumn<int>("scene");
        QTest::addColumn<bool>("cached");
        QTest::addColumn<QList<int>>("statuses");
        QTest::addColumn<QString>("failure");

        using S = BlenderRenderEngine::ReceivedScene;
        const QString noScene = QStringLiteral("the task brought no scene and the worker holds none");
        const QString lost = QStringLiteral("the scene did not arrive whole or could not be stored in ")
                             + QDir::currentPath();
        // Status 3 appears although the task carries no bytes, because the scene did come with it
        // and was stored beforehand.
        QTest::newRow("stored by the endpoint") << int(S::OnDisk) << false << QList<int>{0, 2, 3, 4, 5, 200}
                                                << QString();
        QTest::newRow("stored, held file also current") << int(S::OnDisk) << true << QList<int>{0, 2, 3, 4, 5, 200}
                                                        << QString();
        // Here the held file is used, so status 3 is missing from the sequence.
        QTest::newRow("no scene, held file current") << int(S::None) << true << QList<int>{0, 2, 4, 5, 200}
                                                     << QString();
        QTest::newRow("no scene, held file not current") << int(S::None) << false << QList<int>{0, 2, 200} << noScene;
        // The held file is current and still not used: the run ends after status 2, as it does
        // without a held file.
        QTest::newRow("scene lost, held file current") << int(S::Lost) << true << QList<int>{0, 2, 200} << lost;
        QTest::newRow("scene lost") << int(S::Lost) << false << QList<int>{0, 2, 200} << lost;
    }

    // The endpoint has already made the received scene the held file; a
    // scene lost on the way never falls back on the held one.
    void receivedScene()
    {
        QFETCH(int, scene);
        QFETCH(bool, cached);
        QFETCH(QList<int>, statuses);
        QFETCH(QString, failure);
        writeFile(QStringLiteral("awesome.blend"), "held scene");
        EngineRig rig;
        rig.setBlenderPath(standIn());
        // Queued ahead of the task on the same event loop, so the engine knows the state of the
        // file when the task arrives.
        rig.setFileCached(cached);
        rig.openReceived(EngineRig::makeTask(3, QByteArray()), BlenderRenderEngine::ReceivedScene(scene));
        QVERIFY(rig.waitForIdle());
        rig.settle();
        QCOMPARE(rig.statuses, statuses);
        // A task that cannot render is answered without a picture, with why.
        QCOMPARE(rig.results.size(), 1);
        if (!failure.isEmpty())
            QCOMPARE(rig.results.first().failureReason, failure);
        QCOMPARE(rig.tasksEnded, 1);
        // In no row may the engine change the held file, neither when it renders it nor when it
        // refuses the task.
        QCOMPARE(readFile(QStringLiteral("awesome.blend")), QByteArray("held scene"));
        QCOMPARE(rig.console.contains(QLatin1String(redSpan) + QStringLiteral("Error creating file awesome.blend!</span>")),
                 !failure.isEmpty());
    }

    // After the endpoint stored a scene, the next task of that scene comes
    // without it (the worker has told the server what it holds).
    void storedSceneServesTheNextTask()
    {
        writeFile(QStringLiteral("awesome.blend"), "stored scene");
        EngineRig rig;
        rig.setBlenderPath(standIn());
        // The engine starts without a current file, so the second task can succeed only if the
        // first one made the stored scene count as held.
        rig.setFileCached(false);
        rig.openReceived(EngineRig::makeTask(3, QByteArray()), BlenderRenderEngine::ReceivedScene::OnDisk);
        QVERIFY(rig.waitForIdle());
        rig.openReceived(EngineRig::makeTask(4, QByteArray()), BlenderRenderEngine::ReceivedScene::None);
        QVERIFY(rig.waitForIdle(2));
        // Both tasks in one list: status 3 appears in the first and not in the second, which used
        // the file already there.
        QCOMPARE(rig.statuses, (QList<int>{0, 2, 3, 4, 5, 200, 0, 2, 4, 5, 200}));
        QCOMPARE(rig.results.size(), 2);
        QCOMPARE(readFile(QStringLiteral("awesome.blend")), QByteArray("stored scene"));
    }

    // Ending a task on a stop leaves no Blender behind, sends no result and
    // leaves the engine ready for the next task.
    void abandonDuringRender()
    {
        EngineRig rig;
        startLongRender(rig);
        if (QTest::currentTestFailed())
            return;
        // Exactly one process before the stop, so finding none afterwards is a real change.
        QCOMPARE(probe::childProcesses(QStringLiteral("blender-standin")).size(), 1);

        QElapsedTimer clock;
        clock.start();
        // Blocks until the engine is done. The process list is read straight afterwards, so the
        // engine must have waited for Blender's end and not merely asked for it.
        rig.onEngineThread([&rig]() { rig.engine->abandonTask(); });
        qDebug() << "abandoning the render took" << clock.elapsed() << "ms";
        QCOMPARE(probe::childProcesses(QStringLiteral("blender-standin")), QStringList());
        QVERIFY(rig.waitForIdle());
        rig.settle();
        QCOMPARE(rig.tasksEnded, 1);
        // The end of the stopped process may not report idle a second time, nor send a result.
        QCOMPARE(rig.statuses.count(200), 1);
        QVERIFY(rig.results.isEmpty());
        QVERIFY(rig.console.contains(QStringLiteral("Render of task 1700000000123#1#24#scene.blend stopped; the server sends it again")));

        // Stopping again with no task open must do nothing, so the number of ended tasks stays at
        // 1.
        rig.onEngineThread([&rig]() { rig.engine->abandonTask(); });
        rig.settle();
        QCOMPARE(rig.tasksEnded, 1);

        qputenv("STANDIN_PAUSE", "0");
        rig.open(EngineRig::makeTask(2, "scene"));
        // The counts continue from the stopped task: a second idle report and a second ended task,
        // but the first result.
        QVERIFY(rig.waitForIdle(2));
        QCOMPARE(rig.results.size(), 1);
        QCOMPARE(rig.tasksEnded, 2);
    }

    // The server's stop order ends the engine's own Blender run, whatever the
    // program is called (killall reaches only one named blender), and the
    // frame is answered as failed.
    void serverOrderEndsColdRun()
    {
        EngineRig rig;
        startLongRender(rig);
        if (QTest::currentTestFailed())
            return;

        // As at a crash: the error notification ends the task, the finished
        // one that follows sends the result.
        rig.onEngineThread([&rig]() { rig.engine->stopBlenderOrdered(); });
        // Unlike abandonTask, which sends nothing and reports idle once, this stop leads to two
        // idle reports and a result without a picture.
        QVERIFY(rig.waitForIdle(2));
        QCOMPARE(probe::childProcesses(QStringLiteral("blender-standin")), QStringList());
        QCOMPARE(rig.results.size(), 1);
        QVERIFY(rig.results.first().image.isNull());
    }

    // Paths come from the scene; only the engine's own spans are markup.
    void savedPathMarkupEscaped()
    {
        // The quoted path holds a tag with quotes and a blank; the other holds text that already
        // looks escaped.
        playOutput({"Saved: '/tmp/<img src=\"/dev/zero\">_left.jpg'\nSaved: /tmp/&amp;_right.jpg\n"});
        EngineRig rig;
        rig.setBlenderPath(standIn());
        rig.open(EngineRig::makeTask(12, "scene"));
        QVERIFY(rig.waitForIdle());
        // Only lines sent as markup are examined, since plain lines may show Blender's text
        // unchanged.
        const QString html = rig.htmlLines.join(QString());
        QVERIFY2(html.contains(QStringLiteral("Render3D_left saved! (/tmp/&lt;img src=&quot;/dev/zero&quot;&gt;_left.jpg)")),
                 qPrintable(html));
        // The ampersand is escaped once more, so "&amp;" becomes "&amp;amp;" and is displayed as
        // Blender printed it.
        QVERIFY(html.contains(QStringLiteral("Render3D_right saved! (/tmp/&amp;amp;_right.jpg)")));
        QVERIFY(!html.contains(QStringLiteral("<img")));
        // The engine's own span must remain markup, so escaping applies to the path and not to the
        // finished line.
        QVERIFY(html.contains(QStringLiteral("<span style=\"color: green ; font-weight: bold ;\">")));
    }

    // Each row gives the file's state, the bytes that came and the content expected on disk after
    // the run.
    void sceneFileChoice_data()
    {
        QTest::addColumn<bool>("cached");
        QTest::addColumn<QByteArray>("received");
        QTest::addColumn<QByteArray>("rendered");
        QTest::addColumn<QList<int>>("statuses");

        QTest::newRow("cached, no bytes: held file") << true << QByteArray() << QByteArray("held scene")
                                                     << QList<int>{0, 2, 4, 5, 200};
        // Bytes that arrive win over a file marked current and replace it; status 3 shows that the
        // scene was taken from the task.
        QTest::newRow("cached, bytes: received bytes") << true << QByteArray("new scene") << QByteArray("new scene")
                                                       << QList<int>{0, 2, 3, 4, 5, 200};
        QTest::newRow("not cached, bytes") << false << QByteArray("new scene") << QByteArray("new scene")
                                           << QList<int>{0, 2, 3, 4, 5, 200};
    }

    void sceneFileChoice()
    {
        QFETCH(bool, cached);
        QFETCH(QByteArray, received);
        QFETCH(QByteArray, rendered);
        QFETCH(QList<int>, statuses);
        writeFile(QStringLiteral("awesome.blend"), "held scene");
        EngineRig rig;
        rig.setBlenderPath(standIn());
        rig.setFileCached(cached);
        rig.open(EngineRig::makeTask(3, received));
        QVERIFY(rig.waitForIdle());
        QCOMPARE(rig.statuses, statuses);
        // The engine renders awesome.blend, so its content after the run tells which scene was
        // used.
        QCOMPARE(readFile(QStringLiteral("awesome.blend")), rendered);
        QCOMPARE(rig.results.size(), 1);
    }

    void emptySceneWithoutCache()
    {
        writeFile(QStringLiteral("awesome.blend"), "held scene");
        EngineRig rig;
        rig.setBlenderPath(standIn());
        // The rig was not told that the held file is current, so the file on disk may not serve as
        // a fallback.
        rig.open(EngineRig::makeTask(3, QByteArray()));
        QVERIFY(rig.waitForIdle());
        rig.settle();

        QCOMPARE(rig.statuses, (QList<int>{0, 2, 200}));
        QVERIFY(rig.console.contains(QLatin1String(redSpan) + QStringLiteral("Error creating file awesome.blend!</span>")));
        QVERIFY(rig.consoleText().contains(QStringLiteral("Blender: ERROR!")));
        // Neither the command nor the start line appears, so the task ended before a Blender was
        // started.
        QVERIFY(!rig.consoleText().contains(QStringLiteral("Command = ")));
        QVERIFY(!rig.consoleText().contains(QStringLiteral("##########onEngineStarted")));
        QCOMPARE(rig.results.size(), 1);
        QVERIFY(rig.results.first().image.isNull());
        QCOMPARE(rig.results.first().failureReason,
                 QStringLiteral("the task brought no scene and the worker holds none"));
        QVERIFY(rig.thumbnails.isEmpty());
        // Refusing the task must not empty or overwrite the file already there.
        QCOMPARE(readFile(QStringLiteral("awesome.blend")), QByteArray("held scene"));
    }

    // The expected endings are the messages a failed start gives on Unix.
    void blenderDoesNotStart_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("description");
        QTest::newRow("missing") << QStringLiteral("/nonexistent/blender")
                                 << QStringLiteral("execvp: No such file or directory");
        QTest::newRow("empty (chooser cancelled)") << QString() << QString();
        QTest::newRow("not executable") << here(QStringLiteral("chunk-not-a-program.txt"))
                                        << QStringLiteral("execvp: Permission denied");
    }

    void blenderDoesNotStart()
    {
        QFETCH(QString, program);
        QFETCH(QString, description);
        // Written here and not in the data function, because init clears files starting with
        // "chunk" before each row. It exists but has no execute permission, unlike the missing
        // program.
        writeFile(here(QStringLiteral("chunk-not-a-program.txt")), "plain text");
        EngineRig rig;
        rig.setBlenderPath(program);
        rig.open(EngineRig::makeTask(3, "scene"));
        QVERIFY(rig.waitForIdle());
        rig.settle();

        // The same sequence as a run that starts: status 5 is reported before the failure is
        // known.
        QCOMPARE(rig.statuses, (QList<int>{0, 2, 3, 4, 5, 200}));
        QVERIFY(rig.consoleText().contains(QLatin1String(redSpan)
                                           + QStringLiteral("onEngineError: The following error occured:\n\n")));
        QVERIFY(rig.consoleText().contains(QLatin1String(redSpan)
                                           + QStringLiteral("Blender: ERROR!\nThe file could not be opened in Blender: ")));
        // Answered as a failed render, so that the server counts it.
        QCOMPARE(rig.results.size(), 1);
        const Result &failed = rig.results.first();
        QCOMPARE(failed.taskID, EngineRig::makeTask(3, "scene").taskID);
        QVERIFY(failed.image.isNull() && failed.leftImage.isNull() && failed.rightImage.isNull());
        // The reason names the path that was tried, followed by the system's description.
        QVERIFY2(failed.failureReason.startsWith(QStringLiteral("Blender could not start (") + program
                                                 + QStringLiteral("): ")),
                 qPrintable(failed.failureReason));
        QVERIFY2(failed.failureReason.endsWith(description), qPrintable(failed.failureReason));
        QVERIFY(rig.thumbnails.isEmpty());
    }

    // A portable Blender whose path holds blanks starts like any other.
    void blanksInBlenderPath()
    {
        QVERIFY(QDir::current().mkpath(QStringLiteral("portable blender")));
        const QString program = here(QStringLiteral("portable blender/blender"));
        // QFile::copy does not overwrite, so the program of an earlier run has to go first. The
        // copy keeps the permissions and is therefore executable.
        QFile::remove(program);
        QVERIFY(QFile::copy(standIn(), program));
        playOutput({"Fra:1 | Path Tracing Tile 1/2\n"});
        EngineRig rig;
        rig.setBlenderPath(program);
        rig.open(EngineRig::makeTask(1, "scene"));
        QVERIFY(rig.waitForIdle());
        // Progress of 50 proves that the copied script really ran, not just that no error was
        // shown.
        QCOMPARE(rig.progressBetweenStartAndIdle(), QList<int>{50});
        QCOMPARE(rig.results.size(), 1);
        QVERIFY(rig.console.contains(QStringLiteral("##########onEngineStarted")));
        QVERIFY(rig.consoleText().contains(QStringLiteral("Command = ") + program + QStringLiteral(" -b --disable-autoexec \"")));
    }

    void pathChangeReachesOnlyTheNextTask()
    {
        playOutput({"Fra:1 | Path Tracing Tile 1/4\n", "Fra:1 | Path Tracing Tile 4/4\n"});
        // Keeps the first run going long enough for the path to change in the middle of it.
        qputenv("STANDIN_PAUSE", "0.5");
        EngineRig rig;
        rig.setBlenderPath(standIn());
        rig.open(EngineRig::makeTask(1, "scene"));
        // Waiting for 25 makes sure the first process has started with the old path before the new
        // one is set.
        QTRY_VERIFY(rig.statuses.contains(25));
        rig.setBlenderPath(QStringLiteral("/nonexistent/blender"));
        QVERIFY(rig.waitForIdle());
        QCOMPARE(rig.results.size(), 1);
        // The second value arrives after the change, so the running process was left alone.
        QCOMPARE(rig.progressBetweenStartAndIdle(), (QList<int>{25, 100}));

        rig.open(EngineRig::makeTask(2, "scene"));
        QVERIFY(rig.waitForIdle(2));
        rig.settle();
        QCOMPARE(rig.results.size(), 2);
        QVERIFY(rig.results.last().image.isNull());
        // The second task takes up the new path, which does not exist, and is answered as a failed
        // start.
        QVERIFY(rig.results.last().failureReason.startsWith(
            QStringLiteral("Blender could not start (/nonexistent/blender)")));
        QVERIFY(rig.consoleText().contains(QStringLiteral("Command = /nonexistent/blender -b")));
    }
};

QTEST_MAIN(TestRenderOutput)
#include "tst_renderoutput.moc"
