#ifndef FARMHOSTS_H
#define FARMHOSTS_H

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

#include <signal.h>

// The farm that farm.py built for this run, as the programs on its server
// host read it: the hosts from farm.json, the scenes, the hosts' consoles.
struct Host
{
    QString name;
    QString address;
    QString dir;
};

inline QString runDir()
{
    return qEnvironmentVariable("FARM_RUN_DIR");
}

inline QString scene(const QString &name)
{
    return runDir() + QStringLiteral("/scenes/") + name;
}

// One host's entry of farm.json as it stands (its namespace, address, folder
// and what else farm.py wrote); empty when there is none.
inline QJsonObject hostEntry(const QString &name)
{
    QFile state(runDir() + QStringLiteral("/farm.json"));
    if (!state.open(QIODevice::ReadOnly))
        return QJsonObject();
    const QJsonObject farm = QJsonDocument::fromJson(state.readAll()).object();
    return farm.value(QStringLiteral("hosts")).toObject().value(name).toObject();
}

inline QMap<QString, Host> readHosts()
{
    QFile state(runDir() + QStringLiteral("/farm.json"));
    QMap<QString, Host> hosts;
    if (!state.open(QIODevice::ReadOnly))
        return hosts;
    const QJsonObject all = QJsonDocument::fromJson(state.readAll()).object().value(QStringLiteral("hosts")).toObject();
    for (auto it = all.begin(); it != all.end(); ++it) {
        const QJsonObject host = it.value().toObject();
        hosts.insert(it.key(), {it.key(), host.value(QStringLiteral("address")).toString(),
                                host.value(QStringLiteral("dir")).toString()});
    }
    return hosts;
}

inline QString lastLines(const QString &path, int count)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("(no %1)").arg(path);
    const QStringList lines = QString::fromLocal8Bit(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return lines.mid(qMax(0, lines.size() - count)).join(QLatin1Char('\n'));
}

inline bool alive(qint64 pid)
{
    return pid > 0 && QFile::exists(QStringLiteral("/proc/%1/stat").arg(pid)) && ::kill(pid, 0) == 0;
}

#endif // FARMHOSTS_H
