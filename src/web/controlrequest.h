#ifndef CONTROLREQUEST_H
#define CONTROLREQUEST_H

#include <QByteArray>
#include <QMetaType>
#include <QString>

// What the command line asks of a running server over its status port: a new
// job (POST /submit, the scene as the body), or a job cancelled or its failed
// frames sent again (POST /cancel, POST /retry-failed). The settings travel in
// the query, so that the body is the scene alone. Both ends read and write
// the targets here.
struct ControlRequest
{
    enum class Action { Submit, Cancel, RetryFailed };

    Action action = Action::Submit;
    // Cancel and RetryFailed.
    QString jobID;
    // Submit: the scene's file name as the user had it, and where the server
    // keeps its bytes once they have arrived.
    QString sceneName;
    QString scenePath;
    int startFrame = 0;
    int endFrame = 0;
    // The queues' priorities: high, normal, low.
    short priority = 1;
    bool gpu = false;
    bool stereo = false;
    bool video = false;

    // Whether `path` (without its query) is one a POST controls the farm with.
    static bool isControlPath(const QByteArray &path);
    // The request from a POST's target ("/submit?frames=1-24&..."); false with
    // `refusal`, one line for the user, when it asks for something impossible.
    static bool fromTarget(const QByteArray &target, ControlRequest &request, QString &refusal);
    QByteArray target() const;

    // "high", "normal" or "low"; -1 for any other name.
    static short priorityOf(const QString &name);
    static QString priorityName(short priority);
};

Q_DECLARE_METATYPE(ControlRequest)

#endif // CONTROLREQUEST_H
