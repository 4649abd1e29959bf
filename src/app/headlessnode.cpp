/*
 * Runs the server engine and the worker in one process under a mode switch, which starts and stops
 * both through the callbacks it is given. Their console signals and the mode changes all end in
 * one HeadlessConsole. The constructor does the whole setup: connections first, so that no early
 * line is lost, then settings, the switch's begin(), the named server and the chosen mode.
 */
#include "app/headlessnode.h"

#include "common/apppaths.h"

HeadlessNode::HeadlessNode(const StartOptions &options, QIODevice &output, QObject *parent)
    : QObject(parent)
    , console(output)
{
    modeSwitch = new ModeSwitch(
        AutoSelect::Settings(), [this](bool run) { run ? serverEngine.start() : serverEngine.stop(); },
        [this](bool run) { run ? client.start() : client.stop(); }, [this] { return serverEngine.isRunning(); },
        this);
    // The console is declared before the engine and the worker, so it is destroyed after them and
    // can print their last lines.
    connect(&serverEngine, &ServerEngine::consoleLine, &console, &HeadlessConsole::printServer);
    connect(&client, &Client::updateClientConsole, &console, &HeadlessConsole::printWorker);
    connect(&client, &Client::updateClientGUIConsole, &console, &HeadlessConsole::printWorker);
    connect(&client, &Client::updateClientGUIConsoleHtml, &console, &HeadlessConsole::printWorkerHtml);
    connect(modeSwitch, &ModeSwitch::modeChanged, &console, [this](ModeSwitch::Mode mode) {
        console.printMode(ModeSwitch::titlePrefix(mode) + CommandLine::programTitle());
    });

    console.printMode(CommandLine::programTitle());
    const QString dataDirectory = AppPaths::dataDirectory();
    console.printServer(QStringLiteral("Frames, thumbnail and server log are written to: ") + dataDirectory);
    console.printWorker(QStringLiteral("Received scenes and Blender's images are kept in: ") + dataDirectory);

    // The worker's settings come before its start, so that it never answers
    // a server as the kind of worker it is not meant to be.
    client.setGpuWorker(options.gpu);
    if (!options.blenderPath.isEmpty())
        client.setBlenderPath(options.blenderPath);
    // Server, worker and automatic selection get the same key before begin(). Only the key's path
    // is printed, not the key.
    if (options.farmKey.isSet()) {
        serverEngine.setFarmKey(options.farmKey);
        client.setFarmKey(options.farmKey);
        modeSwitch->autoSelect().setFarmKey(options.farmKey);
        console.printServer(QStringLiteral("Farm key in use: ") + options.farmKeyPath);
    }
    client.setWarmBlender(!options.coldBlender);
    modeSwitch->begin();
    if (options.server.isSet())
        client.nameServer(options.server);
    switch (options.mode) {
    case StartOptions::Mode::Server:
        modeSwitch->chooseServer();
        // Resuming is asked for only in server mode, after the switch has been told to choose the
        // server.
        if (options.resume)
            serverEngine.resume();
        break;
    case StartOptions::Mode::Client:
        modeSwitch->chooseClient();
        break;
    // No side is chosen here: the mode is left to what begin() set going.
    case StartOptions::Mode::AutoSelect:
        break;
    }
}

ServerEngine &HeadlessNode::server()
{
    return serverEngine;
}

Client &HeadlessNode::worker()
{
    return client;
}

ModeSwitch &HeadlessNode::modes()
{
    return *modeSwitch;
}
