#ifndef BLENDERRENDERENGINE_H
#define BLENDERRENDERENGINE_H

#include <QByteArray>
#include <QObject>
#include <QImage>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>

#include "records/result.h"
#include "records/task_client.h"
#include "render/warmblender.h"


// Renders one task at a time with Blender; lives on a thread of its own.
class BlenderRenderEngine : public QObject
{
    Q_OBJECT

public:
    // What a task from the network brought for its scene.
    enum class ReceivedScene {
        // No scene: the held file is rendered if it is the server's current one.
        None,
        // The worker endpoint has just stored the task's scene as the held file.
        OnDisk,
        // A scene was announced but did not arrive whole: nothing is rendered.
        Lost,
    };

    explicit BlenderRenderEngine(QObject *parent = nullptr);
    ~BlenderRenderEngine() override;

    QString getBlenderPath() const;
    bool scriptsAllowed() const;
    bool warmAllowed() const;
    // The loaded Blender's and the spare's process, 0 for none.
    qint64 warmProcessId() const;
    qint64 spareProcessId() const;

public slots:
    void open(Task_Client &task);
    void openReceived(Task_Client &task, BlenderRenderEngine::ReceivedScene scene);
    // Ends the task in hand without an answer: Blender is stopped and reaped.
    void abandonTask();
    void setBlenderPath(QString path);
    void setScriptsAllowed(bool allowed);
    // Frames of a held scene go to one Blender that stays loaded; off, every
    // frame gets a Blender of its own.
    void setWarmAllowed(bool allowed);
    void setGpuWorker(bool gpu);
    void setWarmIdleLimitMs(int ms);
    // The server ordered every Blender of this worker to stop.
    void stopBlenderOrdered();
    // With warm Blender allowed, a spare Blender is started ahead for the
    // next scene to come, unless one fits already.
    void prepareSpare();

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
    void updateClientGUIThumbnail(QImage image);
    // A plain-text line.
    void updateClientGUIConsole(const QString &message);
    // A line of the engine's own markup, any outside text in it escaped.
    void updateClientGUIConsoleHtml(const QString &html);
    void updateClientRenderStatus(quint8 percent);
    void sendResultBack(Result result);
    // Once per task, when it has left the engine (finished, failed or abandoned).
    void taskEnded();

private:
    friend class BlenderRenderEngineTestAccess;

    void clearRunState();
    void saveTaskFile();
    void renderTaskFile();
    void quit();
    void displayLogMessage(QString message, bool error = false);
    void displayLogHtml(const QString &html);
    void loadRenderedImage();
    void createResult();
    // A task Blender never rendered is answered as a failed render, so that
    // the server counts it against this worker at once; one the worker could
    // not even begin (no scene for it) as a refusal.
    void answerFailed(const QString &reason, Result::Refusal refusal = Result::Refusal::None);
    void noteBlenderErrors(const QByteArray &chunk);
    void takeChunk(const QByteArray &chunk);

    void startColdBlender();
    bool renderWarm(const QString &scenePath, const QString &outputPattern, bool spareAllowed = true);
    bool startWarm(const WarmBlender::Setup &setup, bool spareAllowed);
    bool takeSpare(const WarmBlender::Setup &setup);
    void refreshSpare();
    void onSpareLost(const QString &why);
    void stopSpare();
    void onWarmOutput(const QByteArray &text);
    void onWarmFrameEnded();
    void onWarmLost(const QString &why, bool frameUntouched);
    void stopWarm();

    void stopBlender();
    void endTask();
    void removeEarlierImages(const QString &framePrefix);
    void scanSavedFiles(const QByteArray &chunk);
    void scanProgress(const QByteArray &chunk);
    void takeStereoPath(const QString &path, const char *side, QString &target, bool &saved, QString &message);

    Task_Client task;
    QProcess *blenderProcess = nullptr;
    QString blenderPath = QStringLiteral("blender");
    bool allowScripts = false;
    bool allowWarm = true;
    bool gpuWorker = false;
    WarmBlender *warm = nullptr;
    // Blender started ahead, warmed up and without a scene, for the next one.
    WarmBlender *spare = nullptr;
    // The spare is to be kept running; it is not after a stop, a stop order,
    // the idle limit or its end, until the next task or a call with a scene
    // this worker does not hold.
    bool spareWanted = false;
    // Why the last spare ended, until one is started or stopped again.
    QString spareLostWhy;
    QTimer spareTimer{this};
    // The task in hand is with the warm Blender.
    bool warmTask = false;
    // ... which came from the spare and has not begun the frame yet.
    bool warmFromSpare = false;
    QString warmScenePath;
    QString warmOutputPattern;
    QStringList coldArguments;
    ReceivedScene receivedScene = ReceivedScene::None;
    bool taskInHand = false;
    // The server has its one answer for the task in hand.
    bool answered = false;
    // Blender's own "Error:" lines of the current run.
    QString blenderErrors;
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
