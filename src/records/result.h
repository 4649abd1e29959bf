#ifndef RESULT_H
#define RESULT_H

#include <QImage>
#include <QMetaType>
#include <QString>

class QDataStream;

// What a worker sends back for one task.
class Result
{
public:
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
};

Q_DECLARE_METATYPE(Result)

QDataStream &operator<<(QDataStream &out, const Result &result);
QDataStream &operator>>(QDataStream &in, Result &result);

#endif // RESULT_H
