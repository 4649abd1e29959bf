// One datagram to the server's UDP port through the handler of a window in
// Server mode, the only mode in which that port is open. The first byte chooses the sender: 127.0.0.1 or 127.0.0.2, each as a plain IPv4
// address or as Qt reports IPv4 peers of sockets bound to Any (::ffff:a.b.c.d).
// The rest is the datagram.
#include <QApplication>
#include <QByteArray>
#include <QHostAddress>

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "app/dialog.h"
#include "quietmessages.h"
#include "ui_dialog.h"

class DialogTestAccess
{
public:
    static void handleServerDatagram(Dialog &dialog, const QByteArray &data, const QHostAddress &from)
    {
        dialog.handleServerDatagram(data, from);
    }
    static void startServer(Dialog &dialog) { dialog.ui->rb_Server->setChecked(true); }
};

namespace {
// Made once and never destroyed: every input goes to the same window, as
// every datagram of a run does.
QApplication *application = nullptr;
Dialog *dialog = nullptr;
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    installQuietMessages();
    // Qt's own options are not looked for among the fuzzer's arguments.
    static int applicationArgc = 1;
    static char *applicationArgv[] = {(*argv)[0], nullptr};
    application = new QApplication(applicationArgc, applicationArgv);
    dialog = new Dialog;
    DialogTestAccess::startServer(*dialog);
    // The window's threads (the status server's, the render engine's) end
    // with it, before the process tears down what they use.
    std::atexit([] {
        delete dialog;
        delete application;
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > size_t(std::numeric_limits<int>::max()))
        return 0;
    static const QHostAddress senders[] = {
        QHostAddress(QStringLiteral("127.0.0.1")),
        QHostAddress(QStringLiteral("127.0.0.2")),
        QHostAddress(QStringLiteral("::ffff:127.0.0.1")),
        QHostAddress(QStringLiteral("::ffff:127.0.0.2")),
    };
    const QHostAddress &sender = senders[data[0] % 4];
    const QByteArray datagram = QByteArray::fromRawData(reinterpret_cast<const char *>(data + 1), int(size - 1));
    DialogTestAccess::handleServerDatagram(*dialog, datagram, sender);
    // The handler's answers reach the window through queued signals.
    QCoreApplication::processEvents();
    return 0;
}
