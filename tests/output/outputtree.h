#ifndef OUTPUTTREE_H
#define OUTPUTTREE_H

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringList>

// The output tree the server writes beside the test executable: scene
// directories named per test run, removed again after each test, and the
// thumbnail folder left as it was found.
class OutputTree
{
public:
    static QString appDir() { return QCoreApplication::applicationDirPath(); }

    void rememberHtdocs() { htdocsWasThere = QDir(appDir()).exists(QStringLiteral("htdocs")); }

    QString scene(const QString &prefix, const QString &tag)
    {
        scenes << QStringLiteral("%1-%2-%3.blend").arg(prefix).arg(QCoreApplication::applicationPid()).arg(tag);
        return scenes.last();
    }

    void removeScenes()
    {
        for (const QString &name : qAsConst(scenes))
            QDir(appDir() + QLatin1Char('/') + name).removeRecursively();
        scenes.clear();
    }

    void restoreHtdocs() const
    {
        if (htdocsWasThere)
            QFile::remove(appDir() + QStringLiteral("/htdocs/images/thumb.jpg"));
        else
            QDir(appDir() + QStringLiteral("/htdocs")).removeRecursively();
    }

private:
    bool htdocsWasThere = false;
    QStringList scenes;
};

#endif // OUTPUTTREE_H
