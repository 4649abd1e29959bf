#ifndef WARMBLENDER_H
#define WARMBLENDER_H

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTimer>

#include <memory>

class QTemporaryDir;

// One Blender process that keeps the worker's scene loaded and renders a frame
// per command, so that the tasks of one scene pay Blender's start and the
// scene's load once. Started as a spare, it loads no scene but waits, warmed
// up, to be told one, so that a new scene does not pay Blender's start
// either. It lives on the render engine's thread.
class WarmBlender : public QObject
{
    Q_OBJECT

public:
    // What the loaded process was started for; any change needs a new one.
    struct Setup
    {
        QString blenderPath;
        QString scenePath;
        bool allowScripts = false;
        bool gpu = false;
        // The content of the scene file the process loaded.
        QByteArray sceneDigest;

        bool operator==(const Setup &other) const;
    };

    // A loaded process nobody has used for this long is ended, so that a
    // workstation gets Blender's memory back while the farm is quiet.
    static constexpr int idleLimitMs = 5 * 60 * 1000;
    // A loaded process must take a command, and a spare the scene to open,
    // within this time, or it is taken as hung.
    static constexpr int answerLimitMs = 30000;
    // Output without a line end is passed on once it is this long.
    static constexpr int longestLine = 1 << 20;

    explicit WarmBlender(QObject *parent = nullptr);
    ~WarmBlender() override;

    // The digest of the scene file's content, read again only when the file
    // has changed on disk: the server sends a scene until it learns that the
    // worker holds it, and the same bytes stored again are the same scene.
    QByteArray digestOf(const QString &path);

    void setIdleLimitMs(int ms);
    bool holds(const Setup &setup) const;
    // Starts a process for `setup`; false when it could not be prepared.
    bool start(const Setup &setup);
    // Starts a spare for the Blender and options of `setup`; its scene is ignored.
    bool startSpare(const Setup &setup);
    // A running spare started for the Blender and options of `setup`.
    bool fits(const Setup &setup) const;
    // Ends this process and takes over the process of `spare`, which fits
    // `setup`, telling it to load the scene; false (the spare untouched)
    // when it cannot.
    bool takeOver(WarmBlender &spare, const Setup &setup);
    // Hands the process one frame; false when it cannot take it.
    bool render(int frame, const QString &outputPattern);
    // Ends the process and forgets it; no signal follows.
    void stop();
    bool isRunning() const;
    // The frame in hand has been taken by the process.
    bool frameBegun() const;
    QString commandLine() const;
    qint64 processId() const;

signals:
    void started();
    // Blender's console text of the frame in hand, markers taken out.
    void output(const QByteArray &text);
    // The process is done with the frame in hand, rendered or not: the
    // picture on disk tells, as after a Blender of its own.
    void frameEnded();
    // The process ended, sat idle too long or took no command in time; it has
    // been stopped. `frameUntouched`: a frame in hand was never begun and was
    // not stopped from outside, so another Blender may render it.
    void lost(const QString &why, bool frameUntouched);

private:
    void onReadyRead();
    void onFinished();
    void onErrorOccurred(QProcess::ProcessError error);
    void takeLines(const QByteArray &lines);
    void sendCommand();
    void lose(const QString &why, bool stoppedFromOutside = false);
    bool launch(const Setup &setup, bool spare);
    void listen();

    QProcess *process = nullptr;
    std::unique_ptr<QTemporaryDir> scriptDirectory;
    Setup current;
    QString command;
    QByteArray token;
    QByteArray pending;
    QByteArray digestedStamp;
    QByteArray digest;
    QByteArray waitingCommand;
    bool ready = false;
    bool spare = false;
    // What the process prints is the scene's, not a spare's warm-up.
    bool sceneOutput = false;
    bool rendering = false;
    bool begun = false;
    QTimer idleTimer{this};
    QTimer answerTimer{this};
};

#endif // WARMBLENDER_H
