#ifndef REFUSALNOTICE_H
#define REFUSALNOTICE_H

#include <QHash>
#include <QString>

// Says when a refusal is worth a console line: once per host and minute, so
// that a host without the farm key, calling every few seconds, or a flood of
// forged datagrams cannot fill the console.
class RefusalNotice
{
public:
    static constexpr qint64 intervalMs = 60000;
    // Far more hosts than a LAN has; past that, a flood of forged senders
    // gets no lines until the minute is over.
    static constexpr int hostsLimit = 1024;

    bool due(const QString &host, qint64 nowMs);

private:
    QHash<QString, qint64> lastNoticeMs;
};

#endif // REFUSALNOTICE_H
