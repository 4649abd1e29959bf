#ifndef HEADLESSNODE_H
#define HEADLESSNODE_H

#include <QObject>

#include "app/commandline.h"
#include "app/headlessconsole.h"
#include "discovery/modeswitch.h"
#include "server/serverengine.h"
#include "worker/client.h"

class QIODevice;

// A farm machine without a window or a display (--headless): the server
// engine, the worker and the mode switch, started as the options ask, with
// their consoles printed to `output`. It builds no widget.
class HeadlessNode : public QObject
{
    Q_OBJECT

public:
    HeadlessNode(const StartOptions &options, QIODevice &output, QObject *parent = nullptr);

    ServerEngine &server();
    Client &worker();
    ModeSwitch &modes();

private:
    HeadlessConsole console;
    ServerEngine serverEngine;
    Client client;
    ModeSwitch *modeSwitch = nullptr;
};

#endif // HEADLESSNODE_H
