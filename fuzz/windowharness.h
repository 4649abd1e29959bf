#ifndef WINDOWHARNESS_H
#define WINDOWHARNESS_H

#include <QApplication>
#include <QByteArray>
#include <QEvent>
#include <QHostAddress>

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "app/dialog.h"
#include "quietmessages.h"

// What the datagram targets share: one window that every input of a run goes
// to, as every datagram of a farm's night goes to the same program, and an
// input's first byte choosing its sender.
namespace WindowHarness {

// Made at the first call, deleted only as the process exits.
inline Dialog &window(char **argv)
{
    static QApplication *application = nullptr;
    static Dialog *dialog = nullptr;
    if (dialog)
        return *dialog;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    installQuietMessages();
    // Qt's own options are not looked for among the fuzzer's arguments.
    static int applicationArgc = 1;
    static char *applicationArgv[] = {argv[0], nullptr};
    application = new QApplication(applicationArgc, applicationArgv);
    dialog = new Dialog;
    // The window's threads (the status server's, the render engine's) end
    // with it, before the process tears down what they use.
    std::atexit([] {
        delete dialog;
        delete application;
    });
    return *dialog;
}

// 127.0.0.1 or 127.0.0.2, each as a plain IPv4 address or as Qt reports IPv4
// peers of sockets bound to Any (::ffff:a.b.c.d).
inline const QHostAddress &sender(uint8_t choice)
{
    static const QHostAddress senders[] = {
        QHostAddress(QStringLiteral("127.0.0.1")),
        QHostAddress(QStringLiteral("127.0.0.2")),
        QHostAddress(QStringLiteral("::ffff:127.0.0.1")),
        QHostAddress(QStringLiteral("::ffff:127.0.0.2")),
    };
    return senders[choice % 4];
}

// The datagram after the sender's byte; false for an input without one.
inline bool datagram(const uint8_t *data, size_t size, QByteArray &datagram)
{
    if (size == 0 || size > size_t(std::numeric_limits<int>::max()))
        return false;
    datagram = QByteArray::fromRawData(reinterpret_cast<const char *>(data + 1), int(size - 1));
    return true;
}

// Runs what the handler left queued: answers reach the window through
// queued signals, and outside a running event loop the objects handed to
// deleteLater() (a finished process, a closed socket) wait for this.
inline void settle()
{
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace WindowHarness

#endif // WINDOWHARNESS_H
