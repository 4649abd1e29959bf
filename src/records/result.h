#ifndef RESULT_H
#define RESULT_H

#include <QImage>
#include <QMetaType>
#include <QString>

class QDataStream;

// What a worker sends back for one task. A result without its pictures may
// carry the worker's reason after the seven items of the record: a tag and a
// QString, which a reader that stops after the pictures never looks at.
class Result
{
public:
    static constexpr quint32 failureReasonTag = 0x52534e31; // "RSN1"
    // A Blender error line or two; more is cut on both ends of the wire.
    static constexpr int maxFailureReasonChars = 1000;

    Result();
    Result(QString jobID, QString taskID, short frame, bool stereo3D, QImage &image);
    Result(QString jobID, QString taskID, short frame, bool stereo3D, QImage &image, QImage &leftImage,
           QImage &rightImage);

    QString jobID;
    QString taskID;
    short frame = 0;
    bool stereo3D = false;
    QImage image;
    QImage leftImage;
    QImage rightImage;
    // Why the worker has no picture, in its own words; empty when it says nothing.
    QString failureReason;
};

Q_DECLARE_METATYPE(Result)

QDataStream &operator<<(QDataStream &out, const Result &result);
QDataStream &operator>>(QDataStream &in, Result &result);

#endif // RESULT_H
