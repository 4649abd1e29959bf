#ifndef BLENDERRENDERENGINE_H
#define BLENDERRENDERENGINE_H

#include <QByteArray>
#include <QObject>
#include <QPixmap>
#include <QProcess>
#include <QString>

#include "transport/result.h"
#include "transport/task_client.h"

// Renders one task at a time with Blender; lives on a thread of its own.
class BlenderRenderEngine : public QObject
{
    Q_OBJECT

public:
    explicit BlenderRenderEngine(QObject *parent = nullptr);
    ~BlenderRenderEngine() override;

    QString getBlenderPath() const;

public slots:
    void open(Task_Client &task);
    void setBlenderPath(QString path);

    void onEngineStarted();
    void onEngineBytesWritten(qint64 bytes);
    void onEngineError(QProcess::ProcessError error);
    void onEngineFinished();
    void onEngineAboutToClose();
    void onEngineReadChannelFinished();
    void onEngineReadyRead();
    void onEngineDestroyed();
    void onSetFileCached(bool cached);

signals:
    void updateClientGUIThumbnail(QPixmap image);
    void updateClientGUIConsole(const QString &message);
    void updateClientRenderStatus(quint8 percent);
    void sendResultBack(Result result);

private:
    friend class BlenderRenderEngineTestAccess;

    void saveTaskFile();
    void renderTaskFile();
    void quit();
    void displayLogMessage(QString message, bool error = false);
    void loadRenderedImage();
    void createResult();

    void removeEarlierImages(const QString &framePrefix);
    void scanSavedFiles(const QByteArray &chunk);
    void scanProgress(const QByteArray &chunk);
    void takeStereoPath(const QString &path, const char *side, QString &target, bool &saved, QString &message);

    Task_Client task;
    QProcess *blenderProcess = nullptr;
    QString blenderPath = QStringLiteral("blender");
    QString taskDirectory;
    QString taskFilename;
    QString imagePath;
    QString leftImagePath;
    QString rightImagePath;
    bool fileCached = false;
    bool renderError = false;
    bool renderWarning = false;
    bool leftSaved = false;
    bool rightSaved = false;
};

#endif // BLENDERRENDERENGINE_H
