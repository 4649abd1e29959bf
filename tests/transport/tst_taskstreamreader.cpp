// The worker's task stream parser, fed by hand-built bytes without sockets.
#include <QDataStream>
#include <QtTest>

#include "records/task_client.h"
#include "transport/taskstreamreader.h"
#include "transport/wirefixtures.h"

using Status = TaskStreamReader::Status;
Q_DECLARE_METATYPE(TaskStreamReader::Status)

namespace {
const qint64 roomyLimit = 64 * 1024 * 1024;
const qint64 headerLimit = TaskStreamReader::nonSceneLimitBytes;

const QString jobID = QStringLiteral("1700000000000city.blend");
const QString taskID = QStringLiteral("1700000000123#12#250#city.blend");

QByteArray record(const QByteArray &scene)
{
    return wire::task(jobID, taskID, 12, 250, QStringLiteral("BLENDER"), false, true, scene);
}

// The header up to and with the scene's byte count.
QByteArray headerWithSceneCount(quint32 count)
{
    return record(QByteArray()).left(record(QByteArray()).size() - 4) + wire::u32(count);
}

// What the record's stream operator makes of the same bytes.
Task_Client decoded(const QByteArray &bytes)
{
    Task_Client task;
    QDataStream in(bytes);
    in.setVersion(12);
    in >> task;
    return task;
}

void compareFields(const Task_Client &actual, const Task_Client &expected)
{
    QCOMPARE(actual.jobID, expected.jobID);
    QCOMPARE(actual.jobID.isNull(), expected.jobID.isNull());
    QCOMPARE(actual.taskID, expected.taskID);
    QCOMPARE(actual.startFrame, expected.startFrame);
    QCOMPARE(actual.totalFrames, expected.totalFrames);
    QCOMPARE(actual.renderEngine, expected.renderEngine);
    QCOMPARE(actual.cpu, expected.cpu);
    QCOMPARE(actual.stereo3D, expected.stereo3D);
}

struct Fed
{
    Status status = Status::Incomplete;
    QByteArray scene;
};

Fed feedInPieces(TaskStreamReader &reader, QByteArray &scene, const QByteArray &bytes, int pieceSize)
{
    Fed fed;
    for (int offset = 0; offset < bytes.size() && fed.status != Status::Bad; offset += pieceSize)
        fed.status = reader.feed(bytes.constData() + offset, qMin(pieceSize, bytes.size() - offset));
    fed.scene = scene;
    return fed;
}
} // namespace

class TestTaskStreamReader : public QObject
{
    Q_OBJECT

private slots:
    void wholeRecord_data()
    {
        QTest::addColumn<QByteArray>("scene");
        QTest::addColumn<int>("pieceSize"); // 0: the whole stream at once
        const QByteArray scene = randomBytes(300000, 31);
        QTest::newRow("in one piece") << scene << 0;
        QTest::newRow("byte by byte") << randomBytes(3000, 32) << 1;
        QTest::newRow("odd pieces") << scene << 4093;
        QTest::newRow("socket-sized pieces") << scene << 65536;
        QTest::newRow("no scene (held by the worker)") << QByteArray("") << 7;
        QTest::newRow("null scene") << QByteArray() << 7;
    }

    void wholeRecord()
    {
        QFETCH(QByteArray, scene);
        QFETCH(int, pieceSize);
        const QByteArray bytes = record(scene);
        QByteArray stored;
        TaskStreamReader reader([&stored](const char *data, qint64 size) {
            stored.append(data, int(size));
            return true;
        }, roomyLimit);
        const Fed fed = feedInPieces(reader, stored, bytes, pieceSize > 0 ? pieceSize : bytes.size());
        QCOMPARE(fed.status, Status::Complete);
        QVERIFY(fed.scene == scene);
        QCOMPARE(reader.carriesScene(), !scene.isEmpty());
        QCOMPARE(reader.announcedSceneSize(), qint64(scene.size()));
        QCOMPARE(reader.sceneBytesReceived(), qint64(scene.size()));
        QCOMPARE(reader.bytesFed(), qint64(bytes.size()));
        const Task_Client task = reader.task();
        compareFields(task, decoded(bytes));
        QCOMPARE(task.taskID, taskID);
        QVERIFY(task.blendFile.isEmpty());
        QVERIFY(reader.failure().isEmpty());
    }

    // Wherever the stream ends, the record is what the stream operator reads
    // from the same bytes, without the scene.
    void cutAnywhere()
    {
        const QByteArray bytes = record(randomBytes(40, 33));
        for (int cut = 0; cut < bytes.size(); ++cut) {
            QByteArray stored;
            TaskStreamReader reader([&stored](const char *data, qint64 size) {
                stored.append(data, int(size));
                return true;
            }, roomyLimit);
            QCOMPARE(reader.feed(bytes.constData(), cut), Status::Incomplete);
            compareFields(reader.task(), decoded(bytes.left(cut)));
            QVERIFY(reader.task().blendFile.isEmpty());
            QVERIFY(bytes.mid(bytes.size() - 40).startsWith(stored));
        }
    }

    void foreignTags_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        const QByteArray tail = record(QByteArray("scene")).mid(wire::taskTag().size());
        QTest::newRow("tag in lower case") << wire::text(QStringLiteral("talve_task")) + tail;
        QTest::newRow("other tag of the same length") << wire::text(QStringLiteral("TALVE_TASX")) + tail;
        QTest::newRow("shorter tag") << wire::text(QStringLiteral("TALVE")) + tail;
        QTest::newRow("null tag") << wire::u32(0xFFFFFFFFu) + tail;
        QTest::newRow("odd tag count") << wire::u32(21) + tail;
        QTest::newRow("huge tag count") << wire::u32(0x7FFFFFF0u) + tail;
        QTest::newRow("garbage") << randomBytes(70000, 34);
    }

    // Any other tag makes the default record at once; the rest is ignored.
    void foreignTags()
    {
        QFETCH(QByteArray, bytes);
        int written = 0;
        TaskStreamReader reader([&written](const char *, qint64 size) {
            written += int(size);
            return true;
        }, roomyLimit);
        QCOMPARE(reader.feed(bytes.constData(), bytes.size()), Status::Complete);
        QCOMPARE(written, 0);
        QVERIFY(!reader.carriesScene());
        compareFields(reader.task(), Task_Client());
        compareFields(reader.task(), decoded(bytes));
    }

    void badStreams_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<qint64>("sceneLimit");
        QTest::addColumn<bool>("writerFails");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<qint64>("fedAtMost");

        const QByteArray tag = wire::taskTag();
        QTest::newRow("text past the header limit")
            << tag + wire::u32(0x00200000u) + QByteArray(4096, 'a') << roomyLimit << false
            << "the task's header passes 1048576 bytes" << qint64(tag.size() + 4 + 4096);
        QTest::newRow("texts together past the header limit")
            << tag + wire::u32(600000) + QByteArray(600000, 'a') + wire::u32(600000) << roomyLimit << false
            << "the task's header passes 1048576 bytes" << qint64(tag.size() + 600008);
        QTest::newRow("odd text count") << tag + wire::u32(3) + QByteArray("abc") << roomyLimit << false
                                        << "the task's header holds a text of an odd byte count" << qint64(tag.size() + 7);
        QTest::newRow("scene count past the limit") << headerWithSceneCount(0xFFFFFFFEu) + QByteArray(1000, 's')
                                                    << roomyLimit << false
                                                    << "the task announces a scene of 4294967294 bytes, more than the "
                                                       "67108864 bytes this worker can take"
                                                    << qint64(headerWithSceneCount(0).size());
        QTest::newRow("scene one byte past the limit") << headerWithSceneCount(1001) + QByteArray(1001, 's')
                                                       << qint64(1000) << false
                                                       << "the task announces a scene of 1001 bytes, more than the 1000 "
                                                          "bytes this worker can take"
                                                       << qint64(headerWithSceneCount(0).size());
        QTest::newRow("scene cannot be stored") << record(QByteArray(5000, 's')) << roomyLimit << true
                                                << "the scene could not be stored" << qint64(record(QByteArray(5000, 's')).size());
        QTest::newRow("too much after the record") << record(QByteArray("scene")) + QByteArray(headerLimit, 't')
                                                   << roomyLimit << false << "more than 1048576 bytes besides the scene"
                                                   << qint64(record(QByteArray("scene")).size()) + headerLimit;
    }

    void badStreams()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(qint64, sceneLimit);
        QFETCH(bool, writerFails);
        QFETCH(QString, failure);
        QFETCH(qint64, fedAtMost);
        TaskStreamReader reader([writerFails](const char *, qint64) { return !writerFails; }, sceneLimit);
        const Fed fed = [&]() {
            QByteArray unused;
            return feedInPieces(reader, unused, bytes, 8192);
        }();
        QCOMPARE(fed.status, Status::Bad);
        QCOMPARE(reader.status(), Status::Bad);
        QCOMPARE(reader.failure(), failure);
        QVERIFY2(reader.bytesFed() <= fedAtMost, qPrintable(QString::number(reader.bytesFed())));
        QCOMPARE(reader.feed("more", 4), Status::Bad);
    }

    // A scene exactly at the limit and ignored bytes up to the header limit
    // are still a task.
    void limitsAreInclusive()
    {
        const QByteArray scene(1000, 's');
        const QByteArray bytes = record(scene);
        const QByteArray tail(int(headerLimit - (bytes.size() - scene.size())), 't');
        TaskStreamReader reader([](const char *, qint64) { return true; }, 1000);
        QCOMPARE(reader.feed(bytes.constData(), bytes.size()), Status::Complete);
        QCOMPARE(reader.feed(tail.constData(), tail.size()), Status::Complete);
        QCOMPARE(reader.feed("t", 1), Status::Bad);
    }
};

QTEST_GUILESS_MAIN(TestTaskStreamReader)
#include "tst_taskstreamreader.moc"
