// One datagram to the worker's UDP port through the handler of a window in
// Client mode, down to the line the worker's console shows. The first byte
// chooses the sender (see windowharness.h); the rest is the datagram. A stop
// order from the learned server runs "killall blender": the target runs in a
// process namespace of its own.
#include <QByteArray>
#include <QRadioButton>
#include <QTextEdit>

#include <cstdint>

#include "app/dialog.h"
#include "common/farmports.h"
#include "discovery/udpmanager.h"
#include "worker/client.h"
#include "windowharness.h"

namespace {
Dialog *dialog = nullptr;
UdpManager *worker = nullptr;
QTextEdit *workerConsole = nullptr;
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***argv)
{
    dialog = &WindowHarness::window(*argv);
    dialog->findChild<QRadioButton *>(QStringLiteral("rb_Client"))->setChecked(true);
    worker = dialog->worker().findChild<UdpManager *>();
    workerConsole = dialog->findChild<QTextEdit *>(QStringLiteral("txtConsoleClient"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArray datagram;
    if (!WindowHarness::datagram(data, size, datagram))
        return 0;
    worker->handleDatagram(datagram, WindowHarness::sender(data[0]), FarmPorts::serverUdp);
    WindowHarness::settle();
    // Under the sanitizers a console at its line limit makes every line cost
    // tens of times more; the limit itself is tested with the window.
    workerConsole->clear();
    return 0;
}
