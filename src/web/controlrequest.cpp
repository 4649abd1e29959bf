/*
 * Translates between a control request's fields and the target on the request line, in both
 * directions. Reading splits the path from the query, clears the output, then checks one setting
 * after another and stops at the first bad one with its reason. Writing builds a path and query
 * that the reading side takes apart again. Both share the path constants and the priority table,
 * so a change to either alters both directions at once.
 */
#include "web/controlrequest.h"

#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

#include <iterator>
#include <utility>

namespace {
const char submitPath[] = "/submit";
const char cancelPath[] = "/cancel";
const char retryFailedPath[] = "/retry-failed";
// The index is the priority's number: 0 high, 1 normal, 2 low. Reordering the names would change
// what a stored number means.
const char *const priorityNames[] = {"high", "normal", "low"};
// A file name on every file system the farm's machines use.
const int sceneNameLimit = 255;

bool flag(const QUrlQuery &query, const QString &name)
{
    return query.queryItemValue(name) == QLatin1String("1");
}

// "1-24" gives 1 and 24. "7" has one part and "-5-10" three, so both are refused, and "5-" fails
// because its second part is no number. The caller checks which of the two is larger.
bool readFrames(const QString &text, int &start, int &end)
{
    const QStringList parts = text.split(QLatin1Char('-'));
    if (parts.size() != 2)
        return false;
    bool startRead = false;
    bool endRead = false;
    start = parts.at(0).toInt(&startRead);
    end = parts.at(1).toInt(&endRead);
    return startRead && endRead && start >= 0 && end >= 0;
}

// The name becomes a file in the data folder and the folder of the job's
// frames: one plain name, nothing that leads elsewhere.
bool plainFileName(const QString &name)
{
    return !name.isEmpty() && name.size() <= sceneNameLimit && !name.contains(QLatin1Char('/'))
           && !name.contains(QChar(0)) && !name.startsWith(QLatin1Char('.'));
}
} // namespace

bool ControlRequest::isControlPath(const QByteArray &path)
{
    return path == submitPath || path == cancelPath || path == retryFailedPath;
}

bool ControlRequest::fromTarget(const QByteArray &target, ControlRequest &request, QString &refusal)
{
    // Without a '?' the whole target is the path and the query is empty, so the settings read as
    // absent.
    const int queryStart = target.indexOf('?');
    const QByteArray path = queryStart < 0 ? target : target.left(queryStart);
    const QUrlQuery query(QString::fromUtf8(queryStart < 0 ? QByteArray() : target.mid(queryStart + 1)));
    // Settings left over from an earlier use must not survive; what the query leaves out keeps its
    // default. After a refusal the request may be partly filled.
    request = ControlRequest();
    if (path == cancelPath || path == retryFailedPath) {
        request.action = path == cancelPath ? Action::Cancel : Action::RetryFailed;
        request.jobID = query.queryItemValue(QStringLiteral("job"), QUrl::FullyDecoded);
        if (request.jobID.isEmpty()) {
            refusal = QStringLiteral("no job named");
            return false;
        }
        return true;
    }
    if (path != submitPath) {
        refusal = QStringLiteral("no such request");
        return false;
    }
    // Decoded fully before the check, so that "a%2Fb" is seen as "a/b" and refused.
    request.sceneName = query.queryItemValue(QStringLiteral("scene"), QUrl::FullyDecoded);
    if (!plainFileName(request.sceneName)) {
        refusal = QStringLiteral("the scene needs a plain file name");
        return false;
    }
    if (!readFrames(query.queryItemValue(QStringLiteral("frames")), request.startFrame, request.endFrame)) {
        refusal = QStringLiteral("frames must be given as START-END, two frame numbers");
        return false;
    }
    if (request.endFrame < request.startFrame) {
        refusal = QStringLiteral("the end frame %1 lies before the start frame %2")
                      .arg(request.endFrame)
                      .arg(request.startFrame);
        return false;
    }
    const QString priority = query.queryItemValue(QStringLiteral("priority"));
    // A missing priority means normal; an unknown name gives -1, caught below.
    request.priority = priority.isEmpty() ? 1 : priorityOf(priority);
    if (request.priority < 0) {
        refusal = QStringLiteral("unknown priority '%1': choose high, normal or low").arg(priority);
        return false;
    }
    request.gpu = flag(query, QStringLiteral("gpu"));
    request.stereo = flag(query, QStringLiteral("stereo"));
    request.video = flag(query, QStringLiteral("video"));
    return true;
}

QByteArray ControlRequest::target() const
{
    QUrlQuery query;
    const auto add = [&query](const char *name, const QString &value) {
        // Encoded before it enters the query: the '&' of a scene called "a&b.blend" becomes %26
        // and does not start another setting.
        query.addQueryItem(QString::fromLatin1(name), QString::fromUtf8(QUrl::toPercentEncoding(value)));
    };
    switch (action) {
    case Action::Cancel:
    case Action::RetryFailed:
        add("job", jobID);
        return QByteArray(action == Action::Cancel ? cancelPath : retryFailedPath) + '?'
               + query.query(QUrl::FullyEncoded).toUtf8();
    case Action::Submit:
        break;
    }
    add("scene", sceneName);
    add("frames", QStringLiteral("%1-%2").arg(startFrame).arg(endFrame));
    add("priority", priorityName(priority));
    for (const auto &option : {std::make_pair("gpu", gpu), std::make_pair("stereo", stereo),
                               std::make_pair("video", video)}) {
        // A switch that is off is left out, since fromTarget reads a missing one as false.
        if (option.second)
            add(option.first, QStringLiteral("1"));
    }
    return QByteArray(submitPath) + '?' + query.query(QUrl::FullyEncoded).toUtf8();
}

short ControlRequest::priorityOf(const QString &name)
{
    for (short priority = 0; priority < short(std::size(priorityNames)); ++priority) {
        if (name == QLatin1String(priorityNames[priority]))
            return priority;
    }
    return -1;
}

QString ControlRequest::priorityName(short priority)
{
    // A number outside the table gives an empty name instead of an access past its end.
    if (priority < 0 || priority >= short(std::size(priorityNames)))
        return QString();
    return QString::fromLatin1(priorityNames[priority]);
}
