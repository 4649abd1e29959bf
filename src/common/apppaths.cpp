/*
 * Builds paths by joining names onto one of two roots: the executable's folder for what ships with
 * the program, and a data folder for what it writes. The data folder is worked out on first use
 * and cached, so a permission change during a run moves nothing.
 */
#include "common/apppaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

QString AppPaths::programDirectory()
{
    return QCoreApplication::applicationDirPath();
}

QString AppPaths::asset(const QString &fileName)
{
    return programDirectory() + QStringLiteral("/assets/") + fileName;
}

QString AppPaths::htdocsDirectory()
{
    return programDirectory() + QStringLiteral("/htdocs");
}

QString AppPaths::dataDirectory()
{
    // Decided once: every writer of one run must agree on the folder.
    static const QString directory = dataDirectoryFor(programDirectory());
    return directory;
}

QString AppPaths::dataFile(const QString &relativePath)
{
    return dataDirectory() + QLatin1Char('/') + relativePath;
}

QString AppPaths::dataDirectoryFor(const QString &programDirectory)
{
    if (QFileInfo(programDirectory).isWritable())
        return programDirectory;
    const QString userData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // mkpath makes missing parents too, so this one call also creates userData itself.
    QDir().mkpath(userData + QStringLiteral("/assets"));
    return userData;
}
