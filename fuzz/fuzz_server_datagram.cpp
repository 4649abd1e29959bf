// One datagram to the server's UDP port through the handler of a started
// server engine, as every datagram of a farm's night goes to the same
// running server. The first byte chooses the sender (see windowharness.h);
// the rest is the datagram.
#include <QByteArray>
#include <QCoreApplication>
#include <QHostAddress>

#include <cstdint>
#include <cstdlib>

#include "quietmessages.h"
#include "server/serverengine.h"
#include "windowharness.h"

namespace {
ServerEngine *engine = nullptr;
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***argv)
{
    installQuietMessages();
    // Qt's own options are not looked for among the fuzzer's arguments.
    static int applicationArgc = 1;
    static char *applicationArgv[] = {(*argv)[0], nullptr};
    static QCoreApplication *application = new QCoreApplication(applicationArgc, applicationArgv);
    engine = new ServerEngine;
    engine->start();
    // The engine's threads (the status server's, the scene reader's) end
    // with it, before the process tears down what they use.
    std::atexit([] {
        delete engine;
        delete application;
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArray datagram;
    if (!WindowHarness::datagram(data, size, datagram))
        return 0;
    engine->handleDatagram(datagram, WindowHarness::sender(data[0]));
    WindowHarness::settle();
    return 0;
}
