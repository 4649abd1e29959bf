#ifndef WEBSOCKETRUNNABLE_H
#define WEBSOCKETRUNNABLE_H

#include <QRunnable>
#include <QString>

// Answers one HTTP connection of the status server, on a pool thread.
class WebSocketRunnable : public QRunnable
{
public:
    explicit WebSocketRunnable(int socketDescriptor);

    void run() override;

    QString jobName = QStringLiteral("- none -");
    QString currentRenderThumbnail;
    QString currentRenderTime = QStringLiteral("--:--:--");
    QString remainingRenderTime = QStringLiteral("--:--:--");
    QString remainingRenderTimeTALVE = QStringLiteral("--:--:--");
    QString renderNodes = QStringLiteral("?");
    QString framesRendered = QStringLiteral("-");
    QString framesTotal = QStringLiteral("-");

private:
    int socketDescriptor;
};

#endif // WEBSOCKETRUNNABLE_H
