#ifndef DESKTOPNOTIFIER_H
#define DESKTOPNOTIFIER_H

#include <QObject>
#include <QString>

// Tells the person at the desktop, through its notification service
// (org.freedesktop.Notifications on the session bus), that something they
// wait for has happened. A desktop without a session bus or without the
// service shows nothing, and the window never waits for the answer.
class DesktopNotifier : public QObject
{
    Q_OBJECT

public:
    explicit DesktopNotifier(QObject *parent = nullptr);

    void notify(const QString &summary, const QString &body);
};

#endif // DESKTOPNOTIFIER_H
