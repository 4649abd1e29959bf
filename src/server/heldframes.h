#ifndef HELDFRAMES_H
#define HELDFRAMES_H

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

class QTimer;

// Frames the server could not write to its disk, their pictures already
// encoded: held in memory within a bound and offered for writing again at an
// interval, oldest first, until they are written or their job is cancelled.
// A frame is done on its worker, so while held it is neither waiting nor out.
class HeldFrames : public QObject
{
    Q_OBJECT

public:
    struct File
    {
        QString path;
        QByteArray bytes;
    };

    struct Frame
    {
        QString taskID;
        QString jobID;
        QString worker;
        // The frame's pictures not on disk yet, in the order they are written.
        QList<File> files;
        File thumbnail;

        qint64 size() const;
    };

    HeldFrames(qint64 limitBytes, int retryIntervalMs, QObject *parent = nullptr);

    // false when the frame would take the held frames beyond their bound:
    // it is not held.
    bool hold(const Frame &frame);
    // The held frames not being written, oldest first; they stay held and
    // are not offered again until release() or stillHeld().
    QList<Frame> takeForWriting();
    // Written, or its job cancelled.
    void release(const QString &taskID);
    // A write that did not finish: the frame, with the files still missing,
    // waits for the next turn.
    void stillHeld(const Frame &frame);
    // The job's frames not being written now, no longer held.
    QList<Frame> dropJob(const QString &jobID);

    bool isHeld(const QString &taskID) const;
    int count() const;
    int count(const QString &jobID) const;
    qint64 bytes() const;

signals:
    // Frames wait that are not being written.
    void writeDue();
    void countChanged(int held);

private:
    struct Entry
    {
        Frame frame;
        bool writing = false;
    };

    int indexOf(const QString &taskID) const;
    void settled();

    QList<Entry> entries;
    const qint64 limit;
    qint64 used = 0;
    QTimer *retryTimer = nullptr;
};

#endif // HELDFRAMES_H
