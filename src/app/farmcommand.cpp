/*
 * Carries out one command-line request as a single exchange with the server and turns the reply
 * into printed text and an exit code. The request decides which ControlClient call is made; the
 * reply then passes the checks on its status before its body is printed. A job list is also
 * checked as JSON and formatted by jobLines(), while other answers are printed as one trimmed
 * text.
 */
#include "app/farmcommand.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "common/farmports.h"
#include "web/controlclient.h"

namespace {
const char programName[] = "brenvik-renderfarm";
// Neither the server nor its answer: nothing was done.
const int failureExitCode = 1;

int fail(QTextStream &err, const QString &why)
{
    err << programName << ": " << why << '\n';
    err.flush();
    return failureExitCode;
}
} // namespace

int FarmCommand::run(const StartOptions &options, QTextStream &out, QTextStream &err)
{
    const QString host = options.server.isSet() ? options.server.host : QStringLiteral("127.0.0.1");
    // The port has its own default: a server given with port 0 keeps its host and gets the status
    // page's port.
    const quint16 port = options.server.port == 0 ? FarmPorts::statusPage : options.server.port;
    ControlClient client(host, port, options.farmKey);
    ControlClient::Reply reply;
    switch (options.request) {
    case StartOptions::Request::None:
        return 0;
    case StartOptions::Request::Jobs:
        reply = client.get(QByteArrayLiteral("/status.json"));
        break;
    case StartOptions::Request::Submit:
        reply = client.submit(options.control, options.submitScene);
        break;
    case StartOptions::Request::Cancel:
    case StartOptions::Request::RetryFailed:
        reply = client.post(options.control);
        break;
    }
    // Status 0 carries its reason in reply.error, not in the body. It must be caught before the
    // test for 200, which would report it as a refusal.
    if (reply.status == 0)
        return fail(err, reply.error);
    const QString line = QString::fromUtf8(reply.body).trimmed();
    if (reply.status != 200)
        return fail(err, QStringLiteral("the server refused (%1): %2").arg(reply.status).arg(line));
    if (options.request == StartOptions::Request::Jobs) {
        // jobLines() turns unreadable JSON into "No jobs.", so without this test a broken answer
        // would look like an idle farm.
        if (QJsonDocument::fromJson(reply.body).isNull())
            return fail(err, QStringLiteral("the server's job list cannot be read"));
        out << jobLines(reply.body);
    } else {
        out << line << '\n';
    }
    out.flush();
    return 0;
}

QString FarmCommand::jobLines(const QByteArray &statusJson)
{
    const QJsonArray jobs = QJsonDocument::fromJson(statusJson).object().value(QStringLiteral("jobs")).toArray();
    if (jobs.isEmpty())
        return QStringLiteral("No jobs.\n");
    QString text;
    for (const QJsonValue &value : jobs) {
        const QJsonObject job = value.toObject();
        const auto number = [&job](const char *name) { return job.value(QLatin1String(name)).toInt(); };
        // The first arg() fills %1 and %2, the later ones %3 to %7 in order: "12/40 stored, 1
        // failed, 3 out, 24 waiting".
        text += QStringLiteral("%1  %2  %3/%4 stored, %5 failed, %6 out, %7 waiting")
                    .arg(job.value(QStringLiteral("id")).toString(), job.value(QStringLiteral("state")).toString())
                    .arg(number("stored"))
                    .arg(number("total"))
                    .arg(number("failed"))
                    .arg(number("out"))
                    .arg(number("waiting"));
        const QJsonValue eta = job.value(QStringLiteral("etaSeconds"));
        // A missing or null estimate adds nothing; 89.6 is shown as 90.
        if (eta.isDouble())
            text += QStringLiteral(", about %1 s left").arg(qRound64(eta.toDouble()));
        const QJsonValue reason = job.value(QStringLiteral("waitReason"));
        if (reason.isString())
            text += QStringLiteral(" (") + reason.toString() + QLatin1Char(')');
        text += QLatin1Char('\n');
    }
    return text;
}
