#include "records/result.h"

#include <QDataStream>
#include <QImageReader>
#include <QtEndian>

#include <cstring>

namespace {
// Deflate expands at most about 1032-fold, and no picture format takes more
// than 8 times the bytes per pixel of its PNG rows: a picture larger than
// that bound cannot be in the bytes that are left.
const qint64 maxExpansion = 1032 * 8;
const qint64 smallPictureBytes = 1 << 20;

const char pngSignature[] = "\x89PNG\r\n\x1a\n";
const qint64 pngSignatureBytes = 8;
// A chunk's length, type and CRC around its data.
const qint64 chunkHeaderBytes = 8;
const qint64 chunkOverheadBytes = 12;

// libpng takes a chunk's whole claimed length from memory before it reads
// the chunk: a PNG is only handed to it when it starts with the signature and
// each of its chunks, up to the end chunk, lies within the bytes left.
bool chunksLieWithin(QIODevice *device)
{
    const qint64 start = device->pos();
    const qint64 end = device->size();
    char signature[pngSignatureBytes];
    bool fits = device->read(signature, pngSignatureBytes) == pngSignatureBytes
                && std::memcmp(signature, pngSignature, pngSignatureBytes) == 0;
    bool ended = false;
    for (qint64 chunk = start + pngSignatureBytes; fits && !ended;) {
        char header[chunkHeaderBytes];
        fits = chunk + chunkOverheadBytes <= end && device->seek(chunk)
               && device->read(header, chunkHeaderBytes) == chunkHeaderBytes;
        if (fits) {
            const qint64 length = qFromBigEndian<quint32>(header);
            fits = length <= end - chunk - chunkOverheadBytes;
            ended = std::memcmp(header + 4, "IEND", 4) == 0;
            chunk += chunkOverheadBytes + length;
        }
    }
    return device->seek(start) && fits && ended;
}

// The layout QDataStream gives a QImage: a marker, then PNG data. The chunks
// and the size in the PNG header are checked against the bytes left before
// anything is allocated for them.
QImage readPicture(QDataStream &in)
{
    qint32 marker = 0;
    in >> marker;
    if (marker == 0)
        return QImage();
    QIODevice *device = in.device();
    if (!chunksLieWithin(device)) {
        in.setStatus(QDataStream::ReadCorruptData);
        return QImage();
    }
    QImageReader reader(device, "png");
    const QSize size = reader.size();
    const qint64 pictureBytes = qint64(qMax(size.width(), 0)) * qMax(size.height(), 0) * 4;
    if (!size.isValid() || pictureBytes > smallPictureBytes + device->bytesAvailable() * maxExpansion) {
        in.setStatus(QDataStream::ReadCorruptData);
        return QImage();
    }
    const QImage picture = reader.read();
    if (picture.isNull())
        in.setStatus(QDataStream::ReadPastEnd);
    return picture;
}
// The trailer's QStrings are read by hand: a claimed length is checked
// against its bound and the bytes left before anything is allocated.
QString readBoundedText(QDataStream &in, int maxChars)
{
    quint32 bytes = 0;
    in >> bytes;
    QIODevice *device = in.device();
    if (in.status() != QDataStream::Ok || bytes % 2 != 0 || bytes > qint64(maxChars) * 2
        || bytes > device->bytesAvailable()) {
        in.setStatus(QDataStream::ReadCorruptData);
        return QString();
    }
    const QByteArray utf16 = device->read(bytes);
    QString text(utf16.size() / 2, Qt::Uninitialized);
    for (int i = 0; i < text.size(); ++i)
        text[i] = QChar(qFromBigEndian<quint16>(utf16.constData() + 2 * i));
    return text;
}

void readTrailer(QDataStream &in, Result &result)
{
    quint32 tag = 0;
    in >> tag;
    if (in.status() == QDataStream::Ok && tag == Result::failureReasonTag) {
        result.failureReason = readBoundedText(in, Result::maxFailureReasonChars);
        return;
    }
    quint8 kind = 0;
    in >> kind;
    const bool refusal = in.status() == QDataStream::Ok && tag == Result::refusalTag && result.taskID.isEmpty()
                         && (kind == quint8(Result::Refusal::Declined) || kind == quint8(Result::Refusal::CannotRender));
    if (!refusal) {
        in.setStatus(QDataStream::ReadCorruptData);
        return;
    }
    const QString taskID = readBoundedText(in, Result::maxRefusedTaskIdChars);
    const QString reason = readBoundedText(in, Result::maxFailureReasonChars);
    if (in.status() != QDataStream::Ok || taskID.isEmpty()) {
        in.setStatus(QDataStream::ReadCorruptData);
        return;
    }
    result.refusal = Result::Refusal(kind);
    result.taskID = taskID;
    result.failureReason = reason;
}
} // namespace

Result::Result() = default;

Result::Result(QString jobID, QString taskID, short frame, bool stereo3D, QImage &image)
    : jobID(jobID)
    , taskID(taskID)
    , frame(frame)
    , stereo3D(stereo3D)
    , image(image)
{
}

Result::Result(QString jobID, QString taskID, short frame, bool stereo3D, QImage &image, QImage &leftImage,
               QImage &rightImage)
    : jobID(jobID)
    , taskID(taskID)
    , frame(frame)
    , stereo3D(stereo3D)
    , image(image)
    , leftImage(leftImage)
    , rightImage(rightImage)
{
}

QDataStream &operator<<(QDataStream &out, const Result &result)
{
    if (result.refusal != Result::Refusal::None) {
        // Nothing was rendered: no pictures, and the identifier only where a
        // reader of the seven items does not look.
        const QString empty = QStringLiteral("");
        out << result.jobID << empty << qint16(0) << false << QImage() << QImage() << QImage() << Result::refusalTag
            << quint8(result.refusal) << (empty + result.taskID.left(Result::maxRefusedTaskIdChars))
            << (empty + result.failureReason.left(Result::maxFailureReasonChars));
        return out;
    }
    out << result.jobID << result.taskID << qint16(result.frame) << result.stereo3D << result.image
        << result.leftImage << result.rightImage;
    if (!result.failureReason.isEmpty())
        out << Result::failureReasonTag << result.failureReason.left(Result::maxFailureReasonChars);
    return out;
}

QDataStream &operator>>(QDataStream &in, Result &result)
{
    QString jobID;
    QString taskID;
    qint16 frame = 0;
    bool stereo3D = false;
    in >> jobID >> taskID >> frame >> stereo3D;
    QImage image = readPicture(in);
    QImage leftImage = readPicture(in);
    QImage rightImage = readPicture(in);
    result = Result(jobID, taskID, frame, stereo3D, image, leftImage, rightImage);
    if (in.status() == QDataStream::Ok && !in.atEnd())
        readTrailer(in, result);
    return in;
}
