// The task and result records against byte fixtures built by hand, and what
// the readers make of cut, garbage and forged streams.
#include <QBuffer>
#include <QDataStream>
#include <QFile>
#include <QtTest>

#include "records/result.h"
#include "records/task_client.h"
#include "transport/wirefixtures.h"

namespace {

// QDataStream also writes a picture as PNG, so these bytes, put after a marker of 1, can be
// compared with a serialized result byte for byte.
QByteArray png(const QImage &image)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return data;
}

// The CRC-32 that PNG chunks end with, computed bit by bit. It starts from all ones and is
// inverted at the end.
quint32 crc32(const QByteArray &data)
{
    quint32 crc = 0xFFFFFFFFu;
    for (const char byte : data) {
        // The cast to quint8 matters where char is signed: a byte such as 0x89 would otherwise be
        // widened with ones and disturb the upper 24 bits.
        crc ^= quint8(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

QByteArray pngChunk(const QByteArray &type, const QByteArray &data)
{
    // The length counts the data alone, while the checksum covers type and data. A header chunk
    // with 13 bytes of data thus takes 4 + 4 + 13 + 4 = 25 bytes.
    return wire::u32(quint32(data.size())) + type + data + wire::u32(crc32(type + data));
}

// A well-formed PNG start that claims a picture of width x height RGBA
// pixels and carries next to no pixel data.
QByteArray pngClaiming(quint32 width, quint32 height)
{
    // The checksums are right even though the size is a false claim, so a decoder cannot turn the
    // picture down for a damaged header and has to deal with the size itself.
    const QByteArray header = wire::u32(width) + wire::u32(height) + QByteArray::fromHex("0806000000");
    return QByteArray::fromHex("89504e470d0a1a0a") + pngChunk("IHDR", header)
           + pngChunk("IDAT", QByteArray::fromHex("789c030000000001")) + pngChunk("IEND", QByteArray());
}

// A whole 1x1 RGBA picture whose pixels are followed by a text chunk that
// claims claimedLength bytes and carries three.
QByteArray pngWithLongChunkAfterPixels(quint32 claimedLength)
{
    // The chunks up to the pixels are well formed, so a decoder gets as far as the text chunk. The
    // stream of the picture ends inside that chunk, with no checksum and no end chunk.
    const QByteArray header = wire::u32(1) + wire::u32(1) + QByteArray::fromHex("0806000000");
    return QByteArray::fromHex("89504e470d0a1a0a") + pngChunk("IHDR", header)
           + pngChunk("IDAT", QByteArray::fromHex("789c636064626601000019000b")) + wire::u32(claimedLength)
           + "tEXtabc";
}

Task_Client readTask(const QByteArray &bytes)
{
    // Reads into a task that already holds values, so a field the reader forgets to reset shows up
    // as "stale" instead of passing for empty.
    Task_Client task;
    task.jobID = QStringLiteral("stale");
    task.blendFile = "stale";
    QDataStream in(bytes);
    // The version decides how Qt lays out its types and is not part of the stream, so reader and
    // writer must both set the same one.
    in.setVersion(12);
    in >> task;
    return task;
}

Result readResult(const QByteArray &bytes)
{
    // Every field starts with a value that a damaged stream must not leave behind: texts, frame 9,
    // the stereo flag and three pictures that are not null.
    QImage stale(1, 1, QImage::Format_RGB32);
    Result result(QStringLiteral("stale"), QStringLiteral("stale"), 9, true, stale, stale, stale);
    QDataStream in(bytes);
    in.setVersion(12);
    in >> result;
    return result;
}

Task_Client makeTask(const QString &jobID, const QString &taskID, short startFrame, short totalFrames,
                     QString renderEngine, bool cpu, bool stereo3D, QByteArray scene)
{
    return Task_Client(jobID, taskID, startFrame, totalFrames, renderEngine, cpu, stereo3D, scene);
}

// A QCOMPARE that fails returns from this helper only. The test is marked as failed, but its
// caller goes on with the next statement.
void compareTasks(const Task_Client &actual, const Task_Client &expected)
{
    QCOMPARE(actual.jobID, expected.jobID);
    QCOMPARE(actual.taskID, expected.taskID);
    QCOMPARE(actual.startFrame, expected.startFrame);
    QCOMPARE(actual.totalFrames, expected.totalFrames);
    QCOMPARE(actual.renderEngine, expected.renderEngine);
    QCOMPARE(actual.cpu, expected.cpu);
    QCOMPARE(actual.stereo3D, expected.stereo3D);
    QCOMPARE(actual.blendFile.size(), expected.blendFile.size());
    QVERIFY(actual.blendFile == expected.blendFile);
}

// Address space reserved by the process so far: a reader that trusts a
// forged length reserves it even when it never touches the memory.
qint64 peakVirtualKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // VmPeak never falls, so the difference of two readings also shows memory that was reserved
    // and given back in between. From a line such as "VmPeak: 123456 kB" the seven characters of
    // the name are cut off and 123456 is returned.
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmPeak:"))
            return line.mid(7).trimmed().split(' ').first().toLongLong();
    return -1;
}

const QString jobID = QStringLiteral("1700000000000city.blend");
const QString taskID = QStringLiteral("1700000000123#12#250#city.blend");

} // namespace

Q_DECLARE_METATYPE(Task_Client)

class TestRecords : public QObject
{
    Q_OBJECT

private slots:
    void taskLayout_data()
    {
        QTest::addColumn<Task_Client>("task");
        QTest::addColumn<QByteArray>("fixture");

        // The ids and the scene of a default task are null, not empty: each is the count
        // 0xFFFFFFFF with nothing after it. The engine name NONE and a set cpu flag are defaults
        // as well.
        QTest::newRow("default record")
            << Task_Client()
            << QByteArray(wire::taskTag() + wire::u32(0xFFFFFFFF) + wire::u32(0xFFFFFFFF) + wire::i16(0)
                          + wire::i16(0) + wire::text(QStringLiteral("NONE")) + '\1' + '\0' + wire::u32(0xFFFFFFFF));
        QTest::newRow("2D CPU task")
            << makeTask(jobID, taskID, 12, 250, QStringLiteral("BLENDER"), true, false, "BLENDER-v304")
            << wire::task(jobID, taskID, 12, 250, QStringLiteral("BLENDER"), true, false, "BLENDER-v304");
        // The frame numbers are the two ends of a signed 16-bit value, 8000 and 7fff on the wire.
        // The scene is empty but not null, so its count is 0 and not 0xFFFFFFFF.
        QTest::newRow("stereo GPU task, empty scene")
            << makeTask(jobID, taskID, -32768, 32767, QStringLiteral("BLENDER"), false, true, QByteArray(""))
            << QByteArray(wire::taskTag() + wire::text(jobID) + wire::text(taskID) + QByteArray::fromHex("8000" "7fff")
                          + wire::text(QStringLiteral("BLENDER")) + '\0' + '\1' + wire::u32(0));
        // The count is in bytes, not characters: the 15 characters of the job id take 30 bytes,
        // hence 1e. The scene begins with a zero byte, so its length of 3 is passed explicitly; as
        // a plain C string it would come out empty.
        QTest::newRow("text beyond Latin-1")
            << makeTask(QStringLiteral("17Straße€.blend"), QStringLiteral("1#1#1#Straße€.blend"), 1, 1,
                        QStringLiteral("BLENDER"), true, false, QByteArray("\0\1\2", 3))
            << QByteArray(wire::taskTag() + QByteArray::fromHex("0000001e" "00310037005300740072006100df0065"
                                                                "20ac002e0062006c0065006e0064")
                          + wire::text(QStringLiteral("1#1#1#Straße€.blend")) + wire::i16(1) + wire::i16(1)
                          + wire::text(QStringLiteral("BLENDER")) + '\1' + '\0'
                          + QByteArray::fromHex("00000003" "000102"));
    }

    void taskLayout()
    {
        QFETCH(Task_Client, task);
        QFETCH(QByteArray, fixture);
        // Writing and reading are each held against the fixture. A round trip alone would miss an
        // error made the same way on both sides.
        QCOMPARE(wire::serialized(task).toHex(), fixture.toHex());
        compareTasks(readTask(fixture), task);
    }

    void taskSeveralMegabytesRoundTrip()
    {
        const QByteArray scene = randomBytes(6 * 1048576 + 17, 5);
        const Task_Client task = makeTask(jobID, taskID, 7, 9, QStringLiteral("BLENDER"), false, true, scene);
        const QByteArray block = wire::serialized(task);
        // The hand-built record fixes the total length, and the round trip below checks the
        // contents.
        QCOMPARE(block.size(), wire::task(jobID, taskID, 7, 9, QStringLiteral("BLENDER"), false, true, scene).size());
        compareTasks(readTask(block), task);
    }

    void taskFromDamagedStream_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<Task_Client>("expected");

        const QByteArray whole = wire::task(jobID, taskID, 12, 250, QStringLiteral("BLENDER"), false, true,
                                            randomBytes(5000, 1));
        // The record ends with a 4-byte count and the 5000 scene bytes, so this is where the count
        // begins. The rows below cut and forge at this offset.
        const int sceneOffset = whole.size() - 5000 - 4;
        // What must remain when the scene cannot be read whole: the settings that came before it,
        // and no part of the scene.
        const Task_Client settingsOnly = makeTask(jobID, taskID, 12, 250, QStringLiteral("BLENDER"), false, true,
                                                  QByteArray());

        QTest::newRow("empty stream") << QByteArray() << Task_Client();
        QTest::newRow("shorter than the tag") << wire::taskTag().left(13) << Task_Client();
        // The tag is a string of ten characters, 4 + 20 = 24 bytes, so mid(24) is the record
        // behind it. Without an exact match, case included, the result must be a default task and
        // not the values the reader was given.
        QTest::newRow("tag in other case")
            << QByteArray(wire::text(QStringLiteral("talve_task")) + whole.mid(24)) << Task_Client();
        QTest::newRow("other tag")
            << QByteArray(wire::text(QStringLiteral("TALVE_TASKS")) + whole.mid(24)) << Task_Client();
        QTest::newRow("garbage") << randomBytes(3000, 2) << Task_Client();
        // 1234 of the 5000 scene bytes are there. They are dropped rather than kept as a shorter
        // scene.
        QTest::newRow("cut inside the scene") << whole.left(sceneOffset + 4 + 1234) << settingsOnly;
        QTest::newRow("cut inside the scene's count") << whole.left(sceneOffset + 2) << settingsOnly;
        // Nine bytes of the task id remain, its count and two and a half characters. The tag was
        // accepted, so the fields that never came are zero, false or empty, and not the NONE and
        // true of a default task.
        QTest::newRow("cut inside the task id")
            << whole.left(24 + wire::text(jobID).size() + 9)
            << makeTask(jobID, QString(), 0, 0, QString(), false, false, QByteArray());
        // The record ends where its last count says, and what follows does not spoil it.
        QTest::newRow("bytes after the record")
            << QByteArray(whole + "trailing bytes")
            << makeTask(jobID, taskID, 12, 250, QStringLiteral("BLENDER"), false, true, whole.right(5000));
        // Claims almost 2 GiB with five bytes present. Believing the count would show in the
        // memory check of taskFromDamagedStream().
        QTest::newRow("forged scene length")
            << QByteArray(whole.left(sceneOffset) + wire::u32(0x7FFFFFF0) + "short") << settingsOnly;
        // This length is even and is not the null marker, so only a comparison with the bytes left
        // can turn it down. Read as a signed int it is -16.
        QTest::newRow("forged job id length")
            << QByteArray(wire::taskTag() + wire::u32(0xFFFFFFF0) + "abcd")
            << makeTask(QString(), QString(), 0, 0, QString(), false, false, QByteArray());
    }

    void taskFromDamagedStream()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(Task_Client, expected);
        // Taken right before the read, so memory used by earlier tests is already in the figure
        // and only growth during this read counts.
        const qint64 before = peakVirtualKiB();
        compareTasks(readTask(bytes), expected);
        // The figures are in KiB, so the limit is 256 MiB: far above what these small inputs need,
        // and far below the 2 GiB of the forged scene length.
        QVERIFY2(peakVirtualKiB() - before < 256 * 1024, "the reader reserved memory for a forged length");
    }

    void resultLayout()
    {
        Result nullPictures;
        nullPictures.jobID = jobID;
        nullPictures.taskID = taskID;
        nullPictures.stereo3D = true;
        // A null picture is a zero marker of 4 bytes, so the twelve zeros are the three pictures.
        const QByteArray fixture = wire::text(jobID) + wire::text(taskID) + wire::i16(0) + wire::boolean(true)
                                   + QByteArray(12, '\0');
        QCOMPARE(wire::serialized(nullPictures).toHex(), fixture.toHex());

        QImage picture = noiseImage(40, 30, 3);
        const Result flat(jobID, taskID, 0, false, picture);
        // A picture that is there has the marker 1 and then its PNG bytes, without a length. The
        // next item starts where the decoder stops reading, so the PNG must be consumed exactly.
        const QByteArray flatFixture = wire::text(jobID) + wire::text(taskID) + wire::i16(0) + wire::boolean(false)
                                       + wire::u32(1) + png(picture) + wire::u32(0) + wire::u32(0);
        QCOMPARE(wire::serialized(flat).toHex(), flatFixture.toHex());

        const Result read = readResult(flatFixture);
        QCOMPARE(read.jobID, jobID);
        QCOMPARE(read.taskID, taskID);
        QCOMPARE(read.frame, short(0));
        QVERIFY(!read.stereo3D);
        QCOMPARE(read.image.size(), picture.size());
        // A decoded PNG may come back in another pixel format. PNG loses nothing, so after the
        // conversion the pixels must match.
        QCOMPARE(read.image.convertToFormat(QImage::Format_RGB32), picture);
        QVERIFY(read.leftImage.isNull());
        QVERIFY(read.rightImage.isNull());

        const Result readNull = readResult(fixture);
        QCOMPARE(readNull.taskID, taskID);
        QVERIFY(readNull.stereo3D);
        QVERIFY(readNull.image.isNull() && readNull.leftImage.isNull() && readNull.rightImage.isNull());
    }

    void stereoResultRoundTrip()
    {
        QImage none;
        QImage left = noiseImage(320, 200, 4);
        QImage right = noiseImage(320, 200, 5);
        // The flat picture is null but keeps its place in the stream, so left and right stay the
        // second and third picture.
        const Result stereo(jobID, taskID, 3, true, none, left, right);
        const Result read = readResult(wire::serialized(stereo));
        QCOMPARE(read.taskID, taskID);
        QCOMPARE(read.frame, short(3));
        QVERIFY(read.stereo3D);
        QVERIFY(read.image.isNull());
        QCOMPARE(read.leftImage.convertToFormat(QImage::Format_RGB32), left);
        QCOMPARE(read.rightImage.convertToFormat(QImage::Format_RGB32), right);
    }

    // A failed result's reason follows the three picture markers as a tag
    // and a QString; a reader that stops after the pictures, as the stock
    // QDataStream items read them, gets the same record as without it.
    void failureReasonTrailer()
    {
        const QString reason = QStringLiteral("Error: Cannot render, no camera");
        Result failed;
        failed.jobID = jobID;
        failed.taskID = taskID;
        failed.failureReason = reason;
        const QByteArray record = wire::text(jobID) + wire::text(taskID) + wire::i16(0) + wire::boolean(false)
                                  + QByteArray(12, '\0');
        // A fixed 32-bit value announces the reason, so the reader can tell a trailer from other
        // bytes after the record.
        const QByteArray fixture = record + wire::u32(0x52534e31) + wire::text(reason);
        QCOMPARE(wire::serialized(failed).toHex(), fixture.toHex());
        QCOMPARE(readResult(fixture).failureReason, reason);
        QCOMPARE(readResult(fixture).taskID, taskID);
        // The record without its trailer is still valid and simply has no reason.
        QVERIFY(readResult(record).failureReason.isEmpty());

        QDataStream plainReader(fixture);
        plainReader.setVersion(12);
        QString readJob;
        QString readTask;
        // frame and stereo start with values other than the expected ones, so the checks below
        // show that they were really read.
        qint16 frame = 1;
        bool stereo = true;
        QImage pictures[3];
        plainReader >> readJob >> readTask >> frame >> stereo >> pictures[0] >> pictures[1] >> pictures[2];
        QCOMPARE(readJob, jobID);
        QCOMPARE(readTask, taskID);
        QCOMPARE(frame, qint16(0));
        QVERIFY(!stereo);
        QVERIFY(pictures[0].isNull() && pictures[1].isNull() && pictures[2].isNull());

        Result wordy = failed;
        // Fifty characters past the bound come back cut to the bound. The round trip does not tell
        // whether the writer or the reader cuts.
        wordy.failureReason = QString(Result::maxFailureReasonChars + 50, QLatin1Char('x'));
        QCOMPARE(readResult(wire::serialized(wordy)).failureReason,
                 wordy.failureReason.left(Result::maxFailureReasonChars));
    }

    // A task the worker did not render travels with an empty identifier in
    // the record, so that a reader of the seven items finds no task of its
    // own; its identifier, kind and reason follow the pictures.
    void refusalTrailer_data()
    {
        // The kind travels as an int in the table, so the enum needs no meta-type, and is cast
        // back where the result is filled.
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("declined") << int(Result::Refusal::Declined) << "busy with another task";
        QTest::newRow("cannot render") << int(Result::Refusal::CannotRender)
                                       << "the scene cannot be stored in /data: No space left on device";
        QTest::newRow("without a reason") << int(Result::Refusal::Declined) << "";
    }

    void refusalTrailer()
    {
        QFETCH(int, kind);
        QFETCH(QString, reason);
        Result refused;
        refused.jobID = jobID;
        refused.taskID = taskID;
        refused.refusal = Result::Refusal(kind);
        refused.failureReason = reason;
        // The kind goes out as a single byte, so its enum values are part of the wire format and
        // may not be renumbered.
        const QByteArray fixture = wire::refusal(jobID, taskID, quint8(kind), reason);
        QCOMPARE(wire::serialized(refused).toHex(), fixture.toHex());

        const Result read = readResult(fixture);
        QCOMPARE(int(read.refusal), kind);
        QCOMPARE(read.jobID, jobID);
        QCOMPARE(read.taskID, taskID);
        QCOMPARE(read.failureReason, reason);
        QVERIFY(read.image.isNull() && read.leftImage.isNull() && read.rightImage.isNull());

        QDataStream plainReader(fixture);
        plainReader.setVersion(12);
        QString readJob;
        // Starts with a text, so the empty value below must have come from the record.
        QString readTask = QStringLiteral("stale");
        plainReader >> readJob >> readTask;
        QCOMPARE(readJob, jobID);
        QVERIFY(readTask.isEmpty());
    }

    // A refusal the reader cannot trust is no record at all.
    void damagedRefusal_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // Everything up to and including the refusal's own tag, with an empty task identifier as a
        // real refusal has. The rows add the kind, the identifier and the reason, damaged in one
        // place or cut off.
        const QByteArray head = wire::text(jobID) + wire::text(QStringLiteral("")) + wire::i16(0)
                                + wire::boolean(false) + QByteArray(12, '\0') + wire::u32(0x4e524431);
        const QByteArray reason = wire::text(QStringLiteral("busy with another task"));
        QTest::newRow("unknown kind") << head + QByteArray(1, '\3') + wire::text(taskID) + reason;
        QTest::newRow("kind none") << head + QByteArray(1, '\0') + wire::text(taskID) + reason;
        QTest::newRow("empty task identifier") << head + QByteArray(1, '\1') + wire::text(QStringLiteral("")) + reason;
        // One character past the bound, the shortest identifier that has to be turned down.
        QTest::newRow("task identifier past its bound")
            << head + QByteArray(1, '\1') + wire::text(QString(Result::maxRefusedTaskIdChars + 1, QLatin1Char('7')))
                   + reason;
        // The reason claims 400 bytes and only 10 follow.
        QTest::newRow("reason claims more than is left")
            << head + QByteArray(1, '\1') + wire::text(taskID) + wire::u32(400) + QByteArray(10, 'x');
        QTest::newRow("cut after the kind") << head + QByteArray(1, '\1');
        // The identifier stands both in the record and in the trailer. In a proper refusal the
        // first is empty, so the two contradict each other even though each part is well formed.
        QTest::newRow("a record's own identifier beside the refusal")
            << wire::text(jobID) + wire::text(taskID) + wire::i16(0) + wire::boolean(false) + QByteArray(12, '\0')
                   + wire::u32(0x4e524431) + QByteArray(1, '\1') + wire::text(taskID) + reason;
    }

    void damagedRefusal()
    {
        QFETCH(QByteArray, bytes);
        QDataStream in(bytes);
        in.setVersion(12);
        Result read;
        in >> read;
        // The stream's status is what tells the caller to drop the record. The refusal must also
        // stay None, so that code looking at the field alone does not act on it.
        QVERIFY(in.status() != QDataStream::Ok);
        QCOMPARE(int(read.refusal), int(Result::Refusal::None));
    }

    void resultFromDamagedStream_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("jobID");
        QTest::addColumn<QString>("taskID");
        QTest::addColumn<bool>("stereo3D");
        // False for random bytes, whose leading fields may decode to anything; only the memory and
        // the pictures are checked then.
        QTest::addColumn<bool>("fieldsKnown");

        QImage picture = noiseImage(64, 64, 6);
        const QByteArray head = wire::text(jobID) + wire::text(taskID) + wire::i16(0) + wire::boolean(true);
        // One real picture and two null ones, the 8 zero bytes being their markers.
        const QByteArray whole = head + wire::u32(1) + png(picture) + QByteArray(8, '\0');

        QTest::newRow("empty stream") << QByteArray() << QString() << QString() << false << true;
        QTest::newRow("default record") << wire::serialized(Result()) << QString() << QString() << false << true;
        // The marker and the first 100 bytes of the PNG are there. A broken picture becomes null,
        // but the fields read before it are kept.
        QTest::newRow("cut inside the first picture")
            << whole.left(head.size() + 4 + 100) << jobID << taskID << true << true;
        QTest::newRow("undecodable picture")
            << QByteArray(head + wire::u32(1) + randomBytes(2000, 7)) << jobID << taskID << true << true;
        // Seven bytes of the task id remain, its count and one and a half characters, so the id is
        // empty and the stereo flag behind it is never reached.
        QTest::newRow("cut inside the task id") << whole.left(wire::text(jobID).size() + 7) << jobID << QString()
                                                << false << true;
        QTest::newRow("forged task id length")
            << QByteArray(wire::text(jobID) + wire::u32(0x7FFFFFF0) + "abcdef") << jobID << QString() << false << true;
        // 20000 x 20000 pixels of 4 bytes are 1.6 billion bytes, about 1526 MiB, so a decoder that
        // allocates the claimed size breaks the 256 MiB limit.
        QTest::newRow("forged picture size")
            << QByteArray(head + wire::u32(1) + pngClaiming(20000, 20000) + QByteArray(8, '\0')) << jobID << taskID
            << true << true;
        // The pixels are complete by the time the false length of 1792 MiB appears. The picture
        // must still come out null, and without memory being reserved for the chunk.
        QTest::newRow("forged chunk length after the pixels")
            << QByteArray(head + wire::u32(1) + pngWithLongChunkAfterPixels(0x70000000u) + QByteArray(8, '\0'))
            << jobID << taskID << true << true;
        QTest::newRow("garbage") << randomBytes(4096, 8) << QString() << QString() << false << false;
    }

    void resultFromDamagedStream()
    {
        QFETCH(QByteArray, bytes);
        // Inside this function the fetched jobID and taskID hide the constants of the same names,
        // so the comparisons use the row's expected values.
        QFETCH(QString, jobID);
        QFETCH(QString, taskID);
        QFETCH(bool, stereo3D);
        QFETCH(bool, fieldsKnown);
        const qint64 before = peakVirtualKiB();
        const Result read = readResult(bytes);
        QVERIFY2(peakVirtualKiB() - before < 256 * 1024, "the reader reserved memory for a forged length");
        if (fieldsKnown) {
            QCOMPARE(read.jobID, jobID);
            QCOMPARE(read.taskID, taskID);
            QCOMPARE(read.stereo3D, stereo3D);
            // Each row whose fields are known either carries frame 0 or ends before the frame, so
            // one value fits them all.
            QCOMPARE(read.frame, short(0));
        }
        // No row leaves a usable picture, and the pictures that readResult() put in beforehand
        // have to be gone too.
        QVERIFY(read.image.isNull());
        QVERIFY(read.leftImage.isNull());
        QVERIFY(read.rightImage.isNull());
    }

    void resultIsAMetaType()
    {
        // This call registers the type on first use, so it has to come before the lookup by name.
        // Both must give one id, as signals and slots connected by their written signatures find
        // the type by that name.
        const int id = qMetaTypeId<Result>();
        QCOMPARE(QMetaType::type("Result"), id);
        QImage picture = noiseImage(8, 8, 9);
        const QVariant carried = QVariant::fromValue(Result(jobID, taskID, 0, false, picture));
        QCOMPARE(carried.value<Result>().taskID, taskID);
    }
};

// The pictures are only encoded, decoded and compared in memory, so the tests run without a GUI
// application.
QTEST_GUILESS_MAIN(TestRecords)
#include "tst_records.moc"
