/*
 * Turns the bytes of one task record into plain fields without using QDataStream. WireTask::decode
 * runs one Reader over the buffer, item by item in the order of the wire. The reader's methods
 * share a position and an ok flag, and both change only in take(), which moves the position past
 * an item before that item is read back from behind it. The first item that does not fit clears ok
 * for good, so later reads give zero, false or empty and exact stays false.
 */
#ifndef WIRETASK_H
#define WIRETASK_H

#include <QByteArray>
#include <QChar>
#include <QString>
#include <QtEndian>

// A task record as it appears on the wire, read item by item from the bytes:
// QDataStream version 12, big-endian; QString = quint32 byte count + UTF-16BE
// code units, QByteArray = quint32 byte count + bytes, qint16, bool = 1 byte.
struct WireTask
{
    QString tag;
    QString jobID;
    QString taskID;
    qint16 startFrame = 0;
    qint16 totalFrames = 0;
    QString renderEngine;
    bool cpu = false;
    bool stereo3D = false;
    QByteArray blendFile;
    // Every byte was read, and no more were there.
    bool exact = false;

    static WireTask decode(const QByteArray &bytes);
};

namespace WireTaskReading {

class Reader
{
public:
    explicit Reader(const QByteArray &bytes) : bytes(bytes) {}

    quint32 u32()
    {
        if (!take(4))
            return 0;
        return qFromBigEndian<quint32>(bytes.constData() + pos - 4);
    }
    qint16 i16()
    {
        if (!take(2))
            return 0;
        return qFromBigEndian<qint16>(bytes.constData() + pos - 2);
    }
    bool boolean()
    {
        if (!take(1))
            return false;
        return bytes.at(pos - 1) != 0;
    }
    QString string()
    {
        const quint32 size = u32();
        // 0xFFFFFFFF marks a null string with nothing after its count, so the reader stays good. A
        // failed u32() gives 0 here, and take(0) then fails too.
        if (size == 0xFFFFFFFFu || size % 2 != 0 || !take(static_cast<int>(size)))
            return QString();
        QString text;
        for (int i = pos - static_cast<int>(size); i < pos; i += 2)
            text.append(QChar(qFromBigEndian<quint16>(bytes.constData() + i)));
        return text;
    }
    QByteArray byteArray()
    {
        const quint32 size = u32();
        if (size == 0xFFFFFFFFu || !take(static_cast<int>(size)))
            return QByteArray();
        return bytes.mid(pos - static_cast<int>(size), static_cast<int>(size));
    }
    bool atExactEnd() const { return ok && pos == bytes.size(); }

private:
    bool take(int count)
    {
        // Comparing with the bytes left avoids an overflow of pos + count. A size above 0x7FFFFFFF
        // turns negative in the callers' cast and is caught by count < 0.
        if (!ok || count < 0 || bytes.size() - pos < count) {
            ok = false;
            return false;
        }
        pos += count;
        return true;
    }

    const QByteArray bytes;
    int pos = 0;
    bool ok = true;
};

} // namespace WireTaskReading

inline WireTask WireTask::decode(const QByteArray &bytes)
{
    WireTaskReading::Reader reader(bytes);
    WireTask task;
    task.tag = reader.string();
    task.jobID = reader.string();
    task.taskID = reader.string();
    task.startFrame = reader.i16();
    task.totalFrames = reader.i16();
    task.renderEngine = reader.string();
    task.cpu = reader.boolean();
    task.stereo3D = reader.boolean();
    task.blendFile = reader.byteArray();
    task.exact = reader.atExactEnd();
    return task;
}

#endif // WIRETASK_H
