#ifndef WIREFIXTURES_H
#define WIREFIXTURES_H

#include <QByteArray>
#include <QDataStream>
#include <QImage>
#include <QRandomGenerator>
#include <QString>
#include <QtEndian>

#include <cstring>

// Byte encodings of the records' items, built by hand for comparison with
// what the stream operators write: big-endian counts, UTF-16BE text.
namespace wire {

inline QByteArray u32(quint32 value)
{
    QByteArray bytes(4, '\0');
    qToBigEndian(value, bytes.data());
    return bytes;
}

inline QByteArray i16(qint16 value)
{
    QByteArray bytes(2, '\0');
    qToBigEndian(value, bytes.data());
    return bytes;
}

inline QByteArray boolean(bool value)
{
    return QByteArray(1, value ? '\1' : '\0');
}

inline QByteArray text(const QString &value)
{
    if (value.isNull())
        return u32(0xFFFFFFFFu);
    QByteArray bytes = u32(quint32(value.size() * 2));
    for (const QChar c : value) {
        bytes.append(char(c.unicode() >> 8));
        bytes.append(char(c.unicode() & 0xFF));
    }
    return bytes;
}

inline QByteArray bytes(const QByteArray &value)
{
    return value.isNull() ? u32(0xFFFFFFFFu) : u32(quint32(value.size())) + value;
}

inline QByteArray taskTag()
{
    return QByteArray::fromHex("00000014"
                               "00540041004c00560045005f005400410053004b");
}

inline QByteArray task(const QString &jobID, const QString &taskID, qint16 startFrame, qint16 totalFrames,
                       const QString &renderEngine, bool cpu, bool stereo3D, const QByteArray &scene)
{
    return taskTag() + text(jobID) + text(taskID) + i16(startFrame) + i16(totalFrames) + text(renderEngine)
           + boolean(cpu) + boolean(stereo3D) + bytes(scene);
}

// The answer of a worker that will not render a task: the job, an empty
// identifier where a reader of the seven items looks, frame 0, no stereo,
// three null pictures, then the tag "NRD1", the kind (1 declined, 2 cannot
// render), the task's identifier and the reason.
inline QByteArray refusal(const QString &jobID, const QString &taskID, quint8 kind, const QString &reason)
{
    return text(jobID) + text(QStringLiteral("")) + i16(0) + boolean(false) + QByteArray(12, '\0') + u32(0x4e524431)
           + QByteArray(1, char(kind)) + text(taskID) + text(QStringLiteral("") + reason);
}

// A record as its stream operator writes it, in the farm's stream version.
template <typename Record>
QByteArray serialized(const Record &record)
{
    QByteArray block;
    QDataStream out(&block, QIODevice::WriteOnly);
    out.setVersion(12);
    out << record;
    return block;
}

} // namespace wire

// Reproducible payloads: a scene of random bytes, a picture of noise.
inline QByteArray randomBytes(int size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray data(size, Qt::Uninitialized);
    // Whole words at a time: the large scenes would take seconds byte by byte.
    quint32 words[4096];
    for (int offset = 0; offset < size; offset += int(sizeof words)) {
        generator.fillRange(words);
        std::memcpy(data.data() + offset, words, size_t(qMin(int(sizeof words), size - offset)));
    }
    return data;
}

inline QImage noiseImage(int width, int height, quint32 seed)
{
    QRandomGenerator generator(seed);
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, 0xFF000000u | generator.bounded(0x1000000u));
    return image;
}

#endif // WIREFIXTURES_H
