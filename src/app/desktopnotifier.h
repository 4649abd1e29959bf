#ifndef DESKTOPNOTIFIER_H
#define DESKTOPNOTIFIER_H

#include <QObject>
#include <QString>

class QThreadPool;

// Tells the person at the desktop, through its notification service
// (org.freedesktop.Notifications on the session bus), that something they
// wait for has happened. A desktop without a session bus or without the
// service shows nothing. The bus is reached off the caller's thread, and no
// answer is waited for.
class DesktopNotifier : public QObject
{
    Q_OBJECT

public:
    explicit DesktopNotifier(QObject *parent = nullptr);

    void notify(const QString &summary, const QString &body);

private:
    // One thread: notifications go out in order, and a bus that hangs holds
    // no more than that thread.
    QThreadPool *sender = nullptr;
};

#endif // DESKTOPNOTIFIER_H
