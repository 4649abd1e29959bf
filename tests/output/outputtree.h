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

    // A scene file of that name in `folder`, its bytes telling it from the
    // test's other scenes; its frames are stored in a folder of this run's.
    QString writeScene(const QString &folder, const QString &prefix, const QString &tag)
    {
        const QString path = folder + QLatin1Char('/') + scene(prefix, tag);
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write("scene " + tag.toUtf8());
        return path;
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
