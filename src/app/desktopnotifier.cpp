#include "app/desktopnotifier.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QFileInfo>
#include <QStringList>
#include <QThreadPool>
#include <QVariantMap>

#include "common/diagnostics.h"

namespace {
const QString notificationService = QStringLiteral("org.freedesktop.Notifications");
const QString notificationPath = QStringLiteral("/org/freedesktop/Notifications");
// The name and icon of the installed desktop entry.
const QString applicationName = QStringLiteral("Brenvik Renderfarm");
const QString desktopEntry = QStringLiteral("brenvik-renderfarm");
const QString connectionName = QStringLiteral("desktop notifications");
// The service's own default for how long a notification stays.
const int serviceExpiry = -1;

// The session bus as libdbus finds it, read anew each time; without one,
// libdbus would try to launch a bus of its own.
QString sessionBusAddress()
{
    const QString named = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (!named.isEmpty())
        return named;
    const QString runtimeDirectory = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const QString socket = runtimeDirectory + QStringLiteral("/bus");
    return !runtimeDirectory.isEmpty() && QFileInfo::exists(socket) ? QStringLiteral("unix:path=") + socket : QString();
}
} // namespace

DesktopNotifier::DesktopNotifier(QObject *parent)
    : QObject(parent)
    , sender(new QThreadPool(this))
{
    sender->setMaxThreadCount(1);
}

void DesktopNotifier::notify(const QString &summary, const QString &body)
{
    const QString address = sessionBusAddress();
    if (address.isEmpty())
        return;
    QDBusMessage call =
        QDBusMessage::createMethodCall(notificationService, notificationPath, notificationService, QStringLiteral("Notify"));
    const QVariantMap hints{{QStringLiteral("desktop-entry"), desktopEntry}};
    // Most services read the body as markup; texts from the network (scene
    // names, the workers' reasons) must not become any.
    call << applicationName << uint(0) << desktopEntry << summary << body.toHtmlEscaped() << QStringList() << hints
         << serviceExpiry;
    sender->start([address, call] {
        // A connection of its own, to the address of now: libdbus settles the
        // session bus's address once, and Qt keeps a shared connection that
        // failed unconnected for good.
        QDBusConnection bus = QDBusConnection::connectToBus(address, connectionName);
        if (!bus.isConnected()) {
            qCDebug(farmDiagnostics).noquote() << "no desktop notification:" << bus.lastError().message();
            QDBusConnection::disconnectFromBus(connectionName);
            return;
        }
        bus.call(call, QDBus::NoBlock);
    });
}
