#ifndef JOBJOURNAL_H
#define JOBJOURNAL_H

#include <QFile>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include "scheduling/jobmodel.h"

// The server's jobs as a file that survives a restart: one compact JSON
// object per line (UTF-8, ended by '\n'), only ever appended. Each line names
// its event first; the other fields follow in a fixed order:
//
//   {"event":"started","at":1718000000000}
//   {"event":"submitted","job":"1718000000000a.blend","scene":"/scenes/a.blend",
//    "digest":"9e107d9d372bb6826bd81d3542a419d6","start":1,"end":250,"priority":0,
//    "cpu":true,"stereo":false,"video":false,"at":1718000000000}   (one line)
//   {"event":"stored","job":"1718000000000a.blend","frame":7}
//   {"event":"failed","job":"1718000000000a.blend","frame":8,"reasons":["10.0.0.5: no picture"]}
//   {"event":"cancelled","job":"1718000000000a.blend","at":1718000123456}
//   {"event":"finished","job":"1718000000000a.blend","at":1718000123456}
//
// "at" is milliseconds since the epoch. Every run of the server begins with a
// "started" line, so a reader can tell the runs apart. A job submitted again
// with its id (a resumed job) is one entry: the later "submitted" takes over
// settings, digest and time, keeps the frames stored before within its range,
// and forgets earlier failures, cancelling and finishing: the job runs again.
//
// Every line is flushed as it is written; a submitted, cancelled or finished
// job is also synced to the disk. A write that fails sets errorString() and
// takes its partial bytes back, so the next line starts on a line of its own.
// The line is held, with every later one, and written in order by the next
// event or catchUp(): a full disk delays the journal but takes nothing from
// it. A journal that could not be opened is opened by the same retries.
//
// Reading stops at the first line that is not a JSON object of a known event
// with its fields of the right types, or that has no '\n' (a write cut short),
// and keeps every line before it. Events of unknown jobs are passed over, and
// so are stored or failed frames outside the job's range and failures of a
// frame already stored. Unknown extra fields are ignored.
//
// open() reads the file once and leaves it holding exactly the lines a
// reader takes: a damaged end (from the first damaged line on) is appended to
// the file named like the journal with ".damaged" added and cut off, so this
// run's lines are not hidden behind it. Read the journal before opening it to
// learn of the damage.
class JobJournal
{
public:
    struct Entry
    {
        QString jobID;
        JobModel::Settings settings;
        QString digest;
        qint64 submittedMs = 0;
        QSet<int> storedFrames;
        QMap<int, QStringList> failedFrames;   // a later "stored" of the frame removes it
        bool cancelled = false;
        bool finished = false;
        bool unfinished() const;               // !cancelled && !finished
    };
    struct Reading
    {
        QList<Entry> jobs;      // in order of submission
        int linesRead = 0;      // whole lines taken
        int damagedLine = 0;    // 1-based number of the first line that did not parse; 0 = none
        QString damage;         // what was wrong there, for the console
    };

    // One event with a job's settings or a few failure reasons; a line far
    // longer than this was not written by the journal.
    static constexpr int maxLineBytes = 64 * 1024;
    // A frame's event takes about 60 bytes, so this holds millions of frames;
    // it bounds the time and memory a restart spends on a runaway file.
    static constexpr qint64 maxReadBytes = 256LL * 1024 * 1024;
    // A reason is a line for the console; longer ones are cut so that a
    // frame's reasons fit a journal line.
    static constexpr int maxReasonChars = 1024;
    // Lines held while the journal cannot be written; as many as a reader
    // takes from the file.
    static constexpr qint64 maxHeldBytes = maxReadBytes;

    explicit JobJournal(const QString &path);
    QString path() const;
    // Opens for appending (creates the file and its folder) and writes the
    // "started" line; false when that failed, and the line is held.
    bool open();
    bool isOpen() const;
    // Writes the lines held back by failed writes; true when none is left.
    bool catchUp();
    // Lines of this run that are not in the file yet.
    int heldLines() const;
    // What went wrong in the last call; empty when it succeeded.
    QString errorString() const;
    void submitted(const JobModel::Job &job);
    void frameStored(const QString &jobID, int frame);
    void frameFailed(const QString &jobID, int frame, const QStringList &reasons);
    void cancelled(const QString &jobID, qint64 atMs);
    void finished(const QString &jobID, qint64 atMs);
    static Reading read(const QString &path);

private:
    enum class Durability { Flushed, Synced };

    struct HeldLine
    {
        QByteArray line;
        Durability durability;
    };

    bool openFile();
    bool setAsideDamagedEnd(qint64 keptBytes);
    void append(const QByteArray &line, Durability durability);
    bool write(const HeldLine &held);

    QString journalPath;
    QFile file;
    QString error;
    // The server has opened the journal for this run: lines that cannot be
    // written yet are held for it.
    bool taken = false;
    QList<HeldLine> held;
    qint64 heldBytes = 0;
    // Where a failed write left bytes that could not be taken back; the next
    // line cuts the file there first. -1 when the file ends on a whole line.
    qint64 tornFrom = -1;
};

#endif // JOBJOURNAL_H
