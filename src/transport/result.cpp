#include "transport/result.h"

#include <QDataStream>
#include <QImageReader>

namespace {
// Deflate expands at most about 1032-fold, and no picture format takes more
// than 8 times the bytes per pixel of its PNG rows: a picture larger than
// that bound cannot be in the bytes that are left.
const qint64 maxExpansion = 1032 * 8;
const qint64 smallPictureBytes = 1 << 20;

// The layout QDataStream gives a QImage: a marker, then PNG data. The size in
// the PNG header is checked against the bytes left before anything is
// allocated for it.
QImage readPicture(QDataStream &in)
{
    qint32 marker = 0;
    in >> marker;
    if (marker == 0)
        return QImage();
    QIODevice *device = in.device();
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
    out << result.jobID << result.taskID << qint16(result.frame) << result.stereo3D << result.image
        << result.leftImage << result.rightImage;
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
    return in;
}
