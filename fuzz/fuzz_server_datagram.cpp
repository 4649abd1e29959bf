// One datagram to the server's UDP port through the handler of a window in
// Server mode, the only mode in which that port is open. The first byte
// chooses the sender (see windowharness.h); the rest is the datagram.
#include <QByteArray>
#include <QHostAddress>

#include <cstdint>

#include "app/dialog.h"
#include "ui_dialog.h"
#include "windowharness.h"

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
Dialog *dialog = nullptr;
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***argv)
{
    dialog = &WindowHarness::window(*argv);
    DialogTestAccess::startServer(*dialog);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArray datagram;
    if (!WindowHarness::datagram(data, size, datagram))
        return 0;
    DialogTestAccess::handleServerDatagram(*dialog, datagram, WindowHarness::sender(data[0]));
    WindowHarness::settle();
    return 0;
}
