/*
 * Records job events as JSON lines in an append-only file and rebuilds the list of jobs from such
 * a file. For writing, the event methods build a line with lineOf and pass it to append, which
 * queues it; catchUp then opens the file if needed and writes the queue from the front. For
 * reading, scan cuts the file into lines, Fields checks their values and Replay applies them to
 * the entries. Both paths meet in openFile, which scans an existing file to find where its good
 * lines end. open() has to come before the events, because append refuses lines until then.
 */
#include "scheduling/jobjournal.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <limits>
#include <unistd.h>

namespace {

// The damaged end of a journal is copied aside in pieces of this size, so the
// copy never holds the whole file.
constexpr qint64 copyChunkBytes = 1024 * 1024;
// Times are written as JSON numbers, which are exact up to 2^53.
constexpr qint64 maxExactInteger = qint64(1) << 53;
// An unknown event name is quoted in the damage text up to this length.
constexpr int quotedNameChars = 40;

// These names are part of the file format: lineOf writes them and Replay::take compares against
// them. After a rename, reading an existing journal would stop at the first line that has the old
// name.
const QLatin1String eventKey("event");
const QLatin1String startedEvent("started");
const QLatin1String submittedEvent("submitted");
const QLatin1String storedEvent("stored");
const QLatin1String failedEvent("failed");
const QLatin1String cancelledEvent("cancelled");
const QLatin1String finishedEvent("finished");

// Call this directly after the failed system call, since a later call may overwrite errno.
QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// A value as compact JSON text, the way QJsonDocument writes it inside an
// array.
QByteArray jsonText(const QJsonValue &value)
{
    // The array is needed because a JSON document holds an array or object at its top. The number
    // 7 becomes "[7]", and taking 3 - 2 = 1 byte from position 1 leaves "7".
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

using Field = QPair<QLatin1String, QJsonValue>;

// The event name first, then the fields in the order given: a person reading
// the file sees what happened at the start of each line.
QByteArray lineOf(QLatin1String event, std::initializer_list<Field> fields)
{
    // Event and field names go in unescaped, so they must need no JSON escaping. Values pass
    // through jsonText, which escapes a line break inside a text; the '\n' added at the end is
    // therefore the only one in the line.
    QByteArray line = "{\"" + QByteArray(eventKey.data()) + "\":" + jsonText(QString(event));
    for (const Field &field : fields)
        line += ",\"" + QByteArray(field.first.data(), field.first.size()) + "\":" + jsonText(field.second);
    return line + "}\n";
}

// Reads the fields of one line; the first field that is missing or of the
// wrong type is remembered as the line's damage.
class Fields
{
public:
    explicit Fields(const QJsonObject &object)
        : object(object)
    {
    }

    // Callers may read several fields and ask once afterwards, because a reader that fails still
    // returns a usable empty, zero or false value. Those values must not be used before this was
    // found empty.
    QString problem() const { return firstProblem; }

    QString text(QLatin1String name, bool mayBeEmpty = true)
    {
        const QJsonValue value = object.value(name);
        if (!value.isString() || (!mayBeEmpty && value.toString().isEmpty())) {
            fail(name, mayBeEmpty ? QStringLiteral("a text") : QStringLiteral("a text that is not empty"));
            return QString();
        }
        return value.toString();
    }

    qint64 integer(QLatin1String name, qint64 min, qint64 max)
    {
        const QJsonValue value = object.value(name);
        const double number = value.toDouble();
        if (!value.isDouble() || std::trunc(number) != number || number < double(min) || number > double(max)) {
            fail(name, QStringLiteral("a whole number from %1 to %2").arg(min).arg(max));
            return 0;
        }
        return qint64(number);
    }

    int integer(QLatin1String name)
    {
        return int(integer(name, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    }

    qint64 time(QLatin1String name) { return integer(name, 0, maxExactInteger); }

    bool flag(QLatin1String name)
    {
        const QJsonValue value = object.value(name);
        if (!value.isBool())
            fail(name, QStringLiteral("true or false"));
        return value.toBool();
    }

    QStringList texts(QLatin1String name)
    {
        const QJsonValue value = object.value(name);
        QStringList list;
        bool allTexts = value.isArray();
        // toArray gives an empty array for a value of another type, so the loop is skipped and
        // allTexts stays false. An empty list passes; ["a", 5] does not.
        for (const QJsonValue &item : value.toArray()) {
            allTexts = allTexts && item.isString();
            list << item.toString();
        }
        if (!allTexts)
            fail(name, QStringLiteral("a list of texts"));
        return list;
    }

private:
    void fail(QLatin1String name, const QString &expected)
    {
        // Later failures leave the text alone, so it names the first bad field in the order of the
        // reads, not in the order of the line.
        if (firstProblem.isEmpty())
            firstProblem = QStringLiteral("\"%1\" is missing or not %2").arg(name, expected);
    }

    // Held by value, since Replay::take constructs this from a temporary object that a reference
    // would outlive.
    const QJsonObject object;
    QString firstProblem;
};

// Builds the entries from the lines in the order they were written.
class Replay
{
public:
    // The damage of the line, or an empty text when it was taken.
    QString take(const QByteArray &text)
    {
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
        if (parseError.error != QJsonParseError::NoError)
            return QStringLiteral("not JSON (%1 at byte %2)").arg(parseError.errorString()).arg(parseError.offset + 1);
        if (!document.isObject())
            return QStringLiteral("not a JSON object");

        Fields fields(document.object());
        const QString event = fields.text(eventKey);
        if (!fields.problem().isEmpty())
            return fields.problem();

        // This event belongs to no job, so its time is checked but no entry changes.
        if (event == startedEvent) {
            fields.time(QLatin1String("at"));
            return fields.problem();
        }
        if (event == submittedEvent)
            return takeSubmitted(fields);

        // A bad job id is not reported here; it stays in fields until the branch below asks for
        // the problem. With an unknown event name, the name is reported instead.
        const QString jobID = fields.text(QLatin1String("job"), false);
        if (event == storedEvent) {
            const int frame = fields.integer(QLatin1String("frame"));
            if (!fields.problem().isEmpty())
                return fields.problem();
            if (JobJournal::Entry *entry = frameOwner(jobID, frame)) {
                // Together with the check in the failed branch this keeps a frame out of both sets
                // at once: failed then stored leaves it stored, and stored then failed leaves it
                // stored too.
                entry->storedFrames.insert(frame);
                entry->failedFrames.remove(frame);
            }
        } else if (event == failedEvent) {
            const int frame = fields.integer(QLatin1String("frame"));
            const QStringList reasons = fields.texts(QLatin1String("reasons"));
            if (!fields.problem().isEmpty())
                return fields.problem();
            JobJournal::Entry *entry = frameOwner(jobID, frame);
            // A second failure of the same frame replaces the reasons of the first.
            if (entry && !entry->storedFrames.contains(frame))
                entry->failedFrames.insert(frame, reasons);
        } else if (event == cancelledEvent || event == finishedEvent) {
            fields.time(QLatin1String("at"));
            if (!fields.problem().isEmpty())
                return fields.problem();
            // The conditional picks the member to set. Neither flag is cleared by the other event,
            // only by a later submitted line for the same job.
            if (JobJournal::Entry *entry = find(jobID))
                (event == cancelledEvent ? entry->cancelled : entry->finished) = true;
        } else {
            return QStringLiteral("unknown event \"%1\"").arg(event.left(quotedNameChars));
        }
        return QString();
    }

    QList<JobJournal::Entry> jobs() const { return entries; }

private:
    QString takeSubmitted(Fields &fields)
    {
        const QString jobID = fields.text(QLatin1String("job"), false);
        JobModel::Settings settings;
        settings.scenePath = fields.text(QLatin1String("scene"));
        const QString digest = fields.text(QLatin1String("digest"));
        settings.startFrame = fields.integer(QLatin1String("start"));
        settings.endFrame = fields.integer(QLatin1String("end"));
        settings.priority = short(fields.integer(QLatin1String("priority"), std::numeric_limits<short>::min(),
                                                 std::numeric_limits<short>::max()));
        settings.cpu = fields.flag(QLatin1String("cpu"));
        settings.stereo3D = fields.flag(QLatin1String("stereo"));
        settings.video = fields.flag(QLatin1String("video"));
        const qint64 submittedMs = fields.time(QLatin1String("at"));
        // Up to here only local values were filled, so a damaged line leaves an existing entry as
        // it was and adds no new one.
        if (!fields.problem().isEmpty())
            return fields.problem();

        JobJournal::Entry *entry = find(jobID);
        if (!entry) {
            // The size before the append is the position the new entry gets: 0 for the first job,
            // 1 for the second. Swapping these two steps would make the index point one past the
            // entry.
            index.insert(jobID, entries.size());
            entries.append(JobJournal::Entry());
            entry = &entries.last();
            entry->jobID = jobID;
        }
        entry->settings = settings;
        entry->digest = digest;
        entry->submittedMs = submittedMs;
        entry->failedFrames.clear();
        entry->cancelled = false;
        entry->finished = false;
        // Frames stored under the earlier settings stay if the new range still covers them: with
        // 3, 7 and 12 stored and a new range of 5 to 10, only 7 remains. erase returns the next
        // position, so the iterator is advanced only when nothing was erased.
        for (auto frame = entry->storedFrames.begin(); frame != entry->storedFrames.end();) {
            if (*frame < settings.startFrame || *frame > settings.endFrame)
                frame = entry->storedFrames.erase(frame);
            else
                ++frame;
        }
        return QString();
    }

    // The pointer leads into the entries list and may dangle once another entry is appended, so
    // use it within the handling of one line.
    JobJournal::Entry *find(const QString &jobID)
    {
        const auto found = index.constFind(jobID);
        return found == index.constEnd() ? nullptr : &entries[found.value()];
    }

    // Both ends of the range count: for 1 to 250, frame 250 has an owner and 251 has none. The
    // range is that of the latest submitted line read so far.
    JobJournal::Entry *frameOwner(const QString &jobID, int frame)
    {
        JobJournal::Entry *entry = find(jobID);
        if (!entry || frame < entry->settings.startFrame || frame > entry->settings.endFrame)
            return nullptr;
        return entry;
    }

    QList<JobJournal::Entry> entries;
    // Maps a job id to its position in entries. Positions stay valid because entries are only
    // appended, never removed or reordered; a job submitted again keeps its place.
    QHash<QString, int> index;
};

// Carries what openFile needs beyond the reading: where to cut the file, and whether reading
// failed, in which case nothing may be cut.
struct Scan
{
    JobJournal::Reading reading;
    // Bytes of the whole lines taken, from the start of the file.
    qint64 takenBytes = 0;
    // Empty unless the file could not be read (not the same as damage).
    QString readError;
};

Scan scan(const QString &path)
{
    Scan result;
    QFile file(path);
    // A journal that does not exist yet reads as an empty one, without damage or error.
    if (!file.exists())
        return result;
    if (!file.open(QIODevice::ReadOnly)) {
        result.readError = file.errorString();
        result.reading.damagedLine = 1;
        result.reading.damage = QStringLiteral("the journal cannot be read: %1").arg(result.readError);
        return result;
    }

    JobJournal::Reading &reading = result.reading;
    Replay replay;
    int number = 0;
    while (!file.atEnd()) {
        ++number;
        // At most one byte beyond the limit, enough to tell a line too long.
        const QByteArray line = file.readLine(JobJournal::maxLineBytes + 2);
        // Tested before the line is looked at: a failed read may return a short piece, which would
        // otherwise pass for a damaged line and be cut off by openFile.
        if (file.error() != QFileDevice::NoError) {
            result.readError = file.errorString();
            reading.damagedLine = number;
            reading.damage = QStringLiteral("the journal cannot be read: %1").arg(result.readError);
            break;
        }
        QString damage;
        // The length comes first, because a piece of an overlong line has no '\n' and would be
        // reported as cut short. The line end counts towards the limit, as it does in append:
        // 65536 bytes with the '\n' are taken, 65537 are not.
        if (line.size() > JobJournal::maxLineBytes)
            damage = QStringLiteral("longer than %1 bytes").arg(JobJournal::maxLineBytes);
        else if (!line.endsWith('\n'))
            damage = QStringLiteral("cut short without an end of line (a write was interrupted)");
        else if (result.takenBytes + line.size() > JobJournal::maxReadBytes)
            damage = QStringLiteral("beyond the first %1 MiB of the journal, which is all that is read")
                         .arg(JobJournal::maxReadBytes / (1024 * 1024));
        else
            damage = replay.take(line.left(line.size() - 1));
        if (!damage.isEmpty()) {
            reading.damagedLine = number;
            reading.damage = damage;
            break;
        }
        // Grows only for lines taken, so at a stop it is the offset where the damaged line begins:
        // after lines of 40 and 50 bytes it is 90.
        result.takenBytes += line.size();
        ++reading.linesRead;
    }
    // Reached after damage or a read error as well, so the jobs from the lines before it are still
    // returned.
    reading.jobs = replay.jobs();
    return result;
}

// A new file's name is durable only once its folder is synced. Returns what
// went wrong, or an empty text.
QString syncFolder(const QString &folder)
{
    const int descriptor = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QString problem;
    // The error text is built before the descriptor is closed, as close may change errno.
    if (descriptor < 0 || ::fsync(descriptor) != 0)
        problem = QStringLiteral("cannot sync the folder %1: %2").arg(folder, systemError());
    if (descriptor >= 0)
        ::close(descriptor);
    return problem;
}

QString cutReason(const QString &reason)
{
    if (reason.size() <= JobJournal::maxReasonChars)
        return reason;
    int length = JobJournal::maxReasonChars;
    // The limit counts UTF-16 units. If unit 1024 is the first half of a surrogate pair, the cut
    // moves to 1023 so that no half character is written.
    if (reason.at(length - 1).isHighSurrogate())
        --length;
    return reason.left(length);
}

} // namespace

bool JobJournal::Entry::unfinished() const
{
    return !cancelled && !finished;
}

JobJournal::JobJournal(const QString &path)
    : journalPath(path)
{
}

QString JobJournal::path() const
{
    return journalPath;
}

bool JobJournal::open()
{
    if (!taken) {
        // Must be set before append, which refuses lines without it. From then on a failed open
        // keeps the started line at the head of the queue, and calling open again only retries
        // instead of adding a second one.
        taken = true;
        append(lineOf(startedEvent, {{QLatin1String("at"), QDateTime::currentMSecsSinceEpoch()}}), Durability::Synced);
    } else {
        catchUp();
    }
    return error.isEmpty();
}

// The folder, a damaged end set aside and the file opened for appending.
bool JobJournal::openFile()
{
    const QFileInfo info(journalPath);
    if (!QDir().mkpath(info.absolutePath())) {
        error = QStringLiteral("cannot make the folder %1").arg(info.absolutePath());
        return false;
    }
    const bool existed = info.exists();
    if (existed) {
        const Scan found = scan(journalPath);
        // Comes before the damage check, because a read error sets damagedLine too. In the other
        // order, a journal that could not be opened for reading would be treated as damaged from
        // byte 0.
        if (!found.readError.isEmpty()) {
            error = found.reading.damage;
            return false;
        }
        if (found.reading.damagedLine > 0 && !setAsideDamagedEnd(found.takenBytes))
            return false;
    }

    file.setFileName(journalPath);
    // Unbuffered, so a line goes to the system within write() itself and a full disk shows in its
    // result, not in some later flush.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
        error = QStringLiteral("cannot open %1: %2").arg(journalPath, file.errorString());
        return false;
    }
    tornFrom = -1;
    if (!existed)
        error = syncFolder(info.absolutePath());
    // Because catchUp cleared the error before calling, it is set here only if the folder sync
    // failed. Closing the file makes the next catchUp come through openFile again.
    if (!error.isEmpty()) {
        file.close();
        return false;
    }
    return true;
}

bool JobJournal::isOpen() const
{
    return file.isOpen();
}

bool JobJournal::catchUp()
{
    error.clear();
    if (held.isEmpty())
        return true;
    if (!file.isOpen() && !openFile())
        return false;
    while (!held.isEmpty()) {
        // A line leaves the queue only after it was written. A failure keeps it at the front with
        // the later ones behind it, so the file keeps the order of the events.
        if (!write(held.first()))
            return false;
        heldBytes -= held.first().line.size();
        held.removeFirst();
    }
    return true;
}

int JobJournal::heldLines() const
{
    return held.size();
}

QString JobJournal::errorString() const
{
    return error;
}

// Synced because the reader passes over events of a job it does not know: without this line, the
// frames stored later would be lost as well. The names and types must match takeSubmitted, which
// requires every one of these fields.
void JobJournal::submitted(const JobModel::Job &job)
{
    const JobModel::Settings &settings = job.settings;
    append(lineOf(submittedEvent, {{QLatin1String("job"), job.id},
                                   {QLatin1String("scene"), settings.scenePath},
                                   {QLatin1String("digest"), job.digest},
                                   {QLatin1String("start"), settings.startFrame},
                                   {QLatin1String("end"), settings.endFrame},
                                   {QLatin1String("priority"), settings.priority},
                                   {QLatin1String("cpu"), settings.cpu},
                                   {QLatin1String("stereo"), settings.stereo3D},
                                   {QLatin1String("video"), settings.video},
                                   {QLatin1String("at"), job.submittedMs}}),
           Durability::Synced);
}

// Not synced on its own, so a power failure may take the latest of these lines. The next synced
// event covers them too, since fsync applies to the whole file.
void JobJournal::frameStored(const QString &jobID, int frame)
{
    append(lineOf(storedEvent, {{QLatin1String("job"), jobID}, {QLatin1String("frame"), frame}}),
           Durability::Flushed);
}

void JobJournal::frameFailed(const QString &jobID, int frame, const QStringList &reasons)
{
    QStringList kept;
    for (const QString &reason : reasons)
        kept << cutReason(reason);
    QByteArray line;
    for (;;) {
        line = lineOf(failedEvent, {{QLatin1String("job"), jobID},
                                    {QLatin1String("frame"), frame},
                                    {QLatin1String("reasons"), QJsonArray::fromStringList(kept)}});
        // Cutting each reason does not bound their number, so reasons are dropped from the end
        // until the line fits. With a short job id, 100 plain reasons of 1024 characters take 1027
        // bytes each in the line, and 63 of them remain. An empty list ends the loop; append then
        // judges the size.
        if (line.size() <= maxLineBytes || kept.isEmpty())
            break;
        kept.removeLast();
    }
    append(line, Durability::Flushed);
}

// Synced, because without this line on disk the job would read as unfinished after a restart.
void JobJournal::cancelled(const QString &jobID, qint64 atMs)
{
    append(lineOf(cancelledEvent, {{QLatin1String("job"), jobID}, {QLatin1String("at"), atMs}}),
           Durability::Synced);
}

void JobJournal::finished(const QString &jobID, qint64 atMs)
{
    append(lineOf(finishedEvent, {{QLatin1String("job"), jobID}, {QLatin1String("at"), atMs}}),
           Durability::Synced);
}

// Needs no open journal and leaves the file unchanged; cutting off a damaged end happens only in
// openFile.
JobJournal::Reading JobJournal::read(const QString &path)
{
    return scan(path).reading;
}

// The bytes from the first damaged line on go to the side file before they
// are cut from the journal, so nothing is lost that a person could still
// make sense of.
bool JobJournal::setAsideDamagedEnd(qint64 keptBytes)
{
    const QString asidePath = journalPath + QStringLiteral(".damaged");
    QFile damaged(journalPath);
    QFile aside(asidePath);
    // Copying starts at the first byte not taken: with 90 bytes kept of 120, the last 30 go aside.
    if (!damaged.open(QIODevice::ReadOnly) || !damaged.seek(keptBytes)) {
        error = QStringLiteral("cannot read the damaged end of %1: %2").arg(journalPath, damaged.errorString());
        return false;
    }
    if (!aside.open(QIODevice::WriteOnly | QIODevice::Append)) {
        error = QStringLiteral("cannot open %1: %2").arg(asidePath, aside.errorString());
        return false;
    }
    while (!damaged.atEnd()) {
        const QByteArray piece = damaged.read(copyChunkBytes);
        // An empty piece can also mean the end of the file, so only the error state tells a failed
        // read.
        if (piece.isEmpty() && damaged.error() != QFileDevice::NoError) {
            error = QStringLiteral("cannot read the damaged end of %1: %2").arg(journalPath, damaged.errorString());
            return false;
        }
        if (aside.write(piece) != piece.size()) {
            error = QStringLiteral("cannot write %1: %2").arg(asidePath, aside.errorString());
            return false;
        }
    }
    // flush hands the buffered bytes to the system and fsync puts them on the disk. Both must
    // succeed before the journal is cut, or a power failure could destroy the only copy.
    if (!aside.flush() || ::fsync(aside.handle()) != 0) {
        error = QStringLiteral("cannot sync %1: %2").arg(asidePath, aside.errorString());
        return false;
    }
    if (!QFile::resize(journalPath, keptBytes)) {
        error = QStringLiteral("cannot cut the damaged end of %1").arg(journalPath);
        return false;
    }
    return true;
}

void JobJournal::append(const QByteArray &line, Durability durability)
{
    error.clear();
    if (!taken) {
        error = QStringLiteral("the journal %1 is not open").arg(journalPath);
        return;
    }
    // A longer line would count as damage for the reader, which stops there, and would hide every
    // line after it. Refusing it loses one event only.
    if (line.size() > maxLineBytes) {
        error = QStringLiteral("an event of %1 bytes does not fit a journal line").arg(line.size());
        return;
    }
    if (heldBytes + line.size() > maxHeldBytes) {
        error = QStringLiteral("the journal %1 has not been written for %2 MiB of events: this one is lost")
                    .arg(journalPath)
                    .arg(maxHeldBytes / (1024 * 1024));
        return;
    }
    // New lines join behind those still held, even when the file could be written again by now.
    // catchUp resets the error and sets it anew if writing fails, which is how the event methods
    // report.
    held.append({line, durability});
    heldBytes += line.size();
    catchUp();
}

// false when the line is not in the file; a line written but not synced
// counts as written, so that it is never written twice.
bool JobJournal::write(const HeldLine &line)
{
    // Left in place, the torn bytes would run together with the next line, and the reader would
    // stop at the joined text. While they cannot be cut, nothing more is written.
    if (tornFrom >= 0) {
        if (!file.resize(tornFrom)) {
            error = QStringLiteral("cannot take back a partly written line: %1").arg(file.errorString());
            file.unsetError();
            return false;
        }
        tornFrom = -1;
    }
    const qint64 before = file.size();
    if (file.write(line.line) != line.line.size()) {
        error = QStringLiteral("cannot write to %1: %2").arg(journalPath, file.errorString());
        file.unsetError();
        // If 30 bytes of an 80-byte line reach a file of 500, its size is 530 and it is cut back
        // to 500. Should that fail too, 500 is remembered in tornFrom for the next call.
        if (file.size() != before && !file.resize(before)) {
            tornFrom = before;
            file.unsetError();
        }
        return false;
    }
    // A failed sync sets the error but still returns true, so catchUp drops the line from the
    // queue and goes on. Callers learn of it from errorString(), not from the result of catchUp.
    if (line.durability == Durability::Synced && ::fsync(file.handle()) != 0)
        error = QStringLiteral("cannot sync %1: %2").arg(journalPath, systemError());
    return true;
}
