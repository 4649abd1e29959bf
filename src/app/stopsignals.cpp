/*
 * Turns stop signals into a normal end of the event loop. The handler writes a byte to a pipe, the
 * notifier wakes the loop, and onNotified() calls quit() outside the handler. The pipe is static
 * because a handler has no object to reach it through.
 */
#include "app/stopsignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {
// A handler may only write to a descriptor; the event loop reads the other
// end.
int signalPipe[2] = {-1, -1};
const int stopSignalNumbers[] = {SIGTERM, SIGINT, SIGHUP};
} // namespace

StopSignals::StopSignals(QObject *parent)
    : QObject(parent)
{
    // If no pipe can be made, no handler is installed and the signals keep their previous effect.
    if (signalPipe[0] < 0 && pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &StopSignals::onNotified);
    struct sigaction action {};
    action.sa_handler = &StopSignals::onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (const int number : stopSignalNumbers)
        sigaction(number, &action, nullptr);
}

StopSignals::~StopSignals()
{
    for (const int number : stopSignalNumbers)
        signal(number, SIG_DFL);
}

void StopSignals::onSignal(int number)
{
    const char byte = static_cast<char>(number);
    const ssize_t written = write(signalPipe[1], &byte, 1);
    static_cast<void>(written);
}

void StopSignals::onNotified()
{
    char bytes[16];
    while (read(signalPipe[0], bytes, sizeof bytes) > 0) {
    }
    QCoreApplication::quit();
}
