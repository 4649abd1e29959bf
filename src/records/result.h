#ifndef RESULT_H
#define RESULT_H

#include <QImage>
#include <QMetaType>
#include <QString>

class QDataStream;

// What a worker sends back for one task. A result without its pictures may
// carry the worker's reason after the seven items of the record: a tag and a
// QString, which a reader that stops after the pictures never looks at.
//
// A task the worker did not render at all is answered by a refusal: the
// record's own task identifier stays empty, so that a server reading only the
// seven items drops it as unknown instead of counting a frame without its
// picture, and the identifier follows the pictures with the refusal's kind
// and reason.
class Result
{
public:
    static constexpr quint32 failureReasonTag = 0x52534e31; // "RSN1"
    static constexpr quint32 refusalTag = 0x4e524431;       // "NRD1"
    // A Blender error line or two; more is cut on both ends of the wire.
    static constexpr int maxFailureReasonChars = 1000;
    // A task identifier is a time, two numbers and a file name.
    static constexpr int maxRefusedTaskIdChars = 1000;

    enum class Refusal : quint8 {
        None = 0,
        // Not rendered, and not the worker's failure: it was busy with another
        // task, or the task came from a server that is not its own.
        Declined = 1,
        // The worker cannot render this task: no scene for it, the data
        // folder full or not writable, a scene over the size it can take.
        CannotRender = 2,
    };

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
    Refusal refusal = Refusal::None;
};

Q_DECLARE_METATYPE(Result)

QDataStream &operator<<(QDataStream &out, const Result &result);
QDataStream &operator>>(QDataStream &in, Result &result);

#endif // RESULT_H
