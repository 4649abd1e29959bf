/*
 * Splits a byte stream, cut at arbitrary places, into header, scene and trailing bytes. feed is
 * the one way in: it passes what is left to the handler of the current phase, and each handler
 * returns how many bytes it used, so one piece can run through several phases. The phase only
 * moves forward, and the getters report what has been gathered so far. Bad is final, while a
 * Complete stream can still turn bad through too many trailing bytes.
 */
#include "transport/taskstreamreader.h"

#include <QDataStream>
#include <QtEndian>

namespace {
// QDataStream writes this count for a null text or array, and 0 for an empty one.
const quint32 nullCount = 0xFFFFFFFFu;
const int countSize = 4;
// The tag "TALVE_TASK" as the stream writes it: its byte count, then UTF-16BE.
const QByteArray taskTag = QByteArray::fromHex("00000014"
                                               "00540041004c00560045005f005400410053004b");

// Callers check first that four bytes lie at `pos`; they need not be aligned.
quint32 countAt(const QByteArray &bytes, int pos)
{
    return qFromBigEndian<quint32>(bytes.constData() + pos);
}
} // namespace

TaskStreamReader::TaskStreamReader(SceneWriter sceneWriter, qint64 sceneLimitBytes)
    : writeScene(std::move(sceneWriter))
    , sceneLimit(sceneLimitBytes)
{
}

TaskStreamReader::Status TaskStreamReader::feed(const char *data, qint64 size)
{
    // Complete does not stop the loop, as bytes after the record still count against the limit. A
    // handler may return 0 only after calling fail, or the loop would never end.
    while (size > 0 && state != Status::Bad) {
        qint64 used = 0;
        switch (phase) {
        case Phase::Header:
            used = feedHeader(data, size);
            break;
        case Phase::Scene:
            used = feedScene(data, size);
            break;
        case Phase::Ignored:
            used = feedIgnored(size);
            break;
        }
        fed += used;
        data += used;
        size -= used;
    }
    return state;
}

qint64 TaskStreamReader::feedHeader(const char *data, qint64 size)
{
    const qint64 room = nonSceneLimitBytes - header.size();
    if (room <= 0) {
        fail(QStringLiteral("the task's header passes %1 bytes").arg(nonSceneLimitBytes));
        return 0;
    }
    const qint64 taken = qMin(size, room);
    // The header is scanned from its start after each append, so no parse position has to survive
    // between pieces.
    header.append(data, static_cast<int>(taken));

    int end = 0;
    switch (scanHeader(end)) {
    case Scan::NeedMore:
        return taken;
    case Scan::Corrupt:
        fail(QStringLiteral("the task's header holds a text of an odd byte count"));
        return taken;
    case Scan::TooLarge:
        fail(QStringLiteral("the task's header passes %1 bytes").arg(nonSceneLimitBytes));
        return taken;
    case Scan::Done:
        break;
    }

    // Earlier scans ended in NeedMore, so the end lies within this piece. The bytes beyond it are
    // cut off and reported as unused, and feed gives them to the next phase.
    const qint64 beyondHeader = header.size() - end;
    header.truncate(end);
    headerComplete = true;
    phase = Phase::Ignored;
    if (foreignTag) {
        state = Status::Complete;
        return taken - beyondHeader;
    }
    const quint32 count = countAt(header, end - countSize);
    sceneSize = count == nullCount ? 0 : count;
    // headerComplete is already set, so a task with an oversized scene can still be named, and
    // TaskConnection refuses it with a reason instead of failing the connection.
    if (sceneSize > sceneLimit) {
        fail(QStringLiteral("the task announces a scene of %1 bytes, more than the %2 bytes this worker can take")
                 .arg(sceneSize)
                 .arg(sceneLimit));
    } else if (sceneSize > 0) {
        phase = Phase::Scene;
    } else {
        state = Status::Complete;
    }
    return taken - beyondHeader;
}

// Finds where the scene's byte count ends, by the encoding's rules: a text is
// its byte count and as many bytes (none for the null count), a qint16 two
// bytes, a bool one. A tag other than the task tag ends the record at once.
TaskStreamReader::Scan TaskStreamReader::scanHeader(int &end)
{
    if (header.size() < countSize)
        return Scan::NeedMore;
    // Four bytes are enough to tell a tag of another length. A foreign tag makes the record
    // Complete without a scene, but headerRead stays false.
    if (countAt(header, 0) != quint32(taskTag.size() - countSize)) {
        foreignTag = true;
        end = countSize;
        return Scan::Done;
    }
    if (header.size() < taskTag.size())
        return Scan::NeedMore;
    if (!header.startsWith(taskTag)) {
        foreignTag = true;
        end = taskTag.size();
        return Scan::Done;
    }

    // 64 bits wide, because a single count can reach almost 4 GiB.
    qint64 pos = taskTag.size();
    const auto skipText = [this, &pos]() {
        if (header.size() < pos + countSize)
            return Scan::NeedMore;
        const quint32 count = countAt(header, int(pos));
        pos += countSize;
        // Has to come before the parity check, as the null count is odd.
        if (count == nullCount)
            return Scan::Done;
        if (count & 1u)
            return Scan::Corrupt;
        pos += count;
        // Judged by the announced count, so an oversized text is not waited for.
        if (pos > nonSceneLimitBytes)
            return Scan::TooLarge;
        return header.size() < pos ? Scan::NeedMore : Scan::Done;
    };

    for (int text = 0; text < 2; ++text) {
        const Scan scan = skipText();
        if (scan != Scan::Done)
            return scan;
    }
    pos += 2 * int(sizeof(qint16));
    const Scan renderEngine = skipText();
    if (renderEngine != Scan::Done)
        return renderEngine;
    // Two bools and the scene's count. With three null texts the end is 24 + 4 + 4 + 4 + 4 + 2 + 4
    // = 46.
    pos += 2 + countSize;
    if (header.size() < pos)
        return Scan::NeedMore;
    end = int(pos);
    return Scan::Done;
}

qint64 TaskStreamReader::feedScene(const char *data, qint64 size)
{
    // With 100 bytes announced and 90 received, a piece of 30 gives 10 to the writer and leaves 20
    // to be ignored.
    const qint64 taken = qMin(size, sceneSize - sceneReceived);
    // On failure sceneReceived stays short of sceneSize, which is how TaskConnection tells a
    // refused scene from a bad record.
    if (!writeScene(data, taken)) {
        fail(QStringLiteral("the scene could not be stored"));
        return taken;
    }
    sceneReceived += taken;
    if (sceneReceived == sceneSize) {
        phase = Phase::Ignored;
        state = Status::Complete;
    }
    return taken;
}

qint64 TaskStreamReader::feedIgnored(qint64 size)
{
    ignoredBytes += size;
    if (header.size() + ignoredBytes > nonSceneLimitBytes)
        fail(QStringLiteral("more than %1 bytes besides the scene").arg(nonSceneLimitBytes));
    return size;
}

void TaskStreamReader::fail(const QString &why)
{
    state = Status::Bad;
    reason = why;
}

TaskStreamReader::Status TaskStreamReader::status() const
{
    return state;
}

QString TaskStreamReader::failure() const
{
    return reason;
}

Task_Client TaskStreamReader::task() const
{
    QByteArray bytes = header;
    // The kept count announces scene bytes that are not in `header`; a zero lets the record be
    // read with an empty array instead of running past the end.
    if (headerComplete && !foreignTag)
        bytes.replace(bytes.size() - countSize, countSize, QByteArray(countSize, '\0'));
    Task_Client record;
    QDataStream in(bytes);
    in.setVersion(QDataStream::Qt_4_6);
    in >> record;
    return record;
}

bool TaskStreamReader::headerRead() const
{
    return headerComplete && !foreignTag;
}

bool TaskStreamReader::carriesScene() const
{
    return sceneSize > 0;
}

qint64 TaskStreamReader::announcedSceneSize() const
{
    return sceneSize;
}

qint64 TaskStreamReader::sceneBytesReceived() const
{
    return sceneReceived;
}

qint64 TaskStreamReader::bytesFed() const
{
    return fed;
}
