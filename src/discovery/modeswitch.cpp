/*
 * Keeps the machine's current mode and turns each choice into calls on the two role callbacks,
 * followed by modeChanged. The finder's signals feed the same choose methods: a server found leads
 * to chooseClient(), an undecided wait to another chooseAutoSelect(). Both handlers check the mode
 * first, so a signal that comes after a person's choice changes nothing.
 */
#include "discovery/modeswitch.h"

ModeSwitch::ModeSwitch(const AutoSelect::Settings &settings, Role server, Role worker,
                       std::function<bool()> serverRunning, QObject *parent)
    : QObject(parent)
    , finder(new AutoSelect(settings, this))
    , server(std::move(server))
    , worker(std::move(worker))
{
    finder->setServerRunningCheck(std::move(serverRunning));
    connect(finder, &AutoSelect::serverFound, this, &ModeSwitch::takeServerAnswer);
    // Still undecided after the wait: the next cycle.
    connect(finder, &AutoSelect::queryWaitEnded, this, [this] {
        if (current == Mode::AutoSelect)
            chooseAutoSelect();
    });
}

QString ModeSwitch::titlePrefix(Mode mode)
{
    switch (mode) {
    case Mode::Server:
        return QStringLiteral("[Server] ");
    case Mode::Client:
        return QStringLiteral("[Client] ");
    case Mode::AutoSelect:
        break;
    }
    return QStringLiteral("[Auto Select] ");
}

AutoSelect &ModeSwitch::autoSelect()
{
    return *finder;
}

ModeSwitch::Mode ModeSwitch::mode() const
{
    return current;
}

void ModeSwitch::begin()
{
    worker(false);
    server(false);
    finder->startPriorityPhase();
}

void ModeSwitch::chooseServer()
{
    server(true);
    worker(false);
    enter(Mode::Server);
}

void ModeSwitch::chooseClient()
{
    finder->hold();
    server(false);
    worker(true);
    enter(Mode::Client);
}

void ModeSwitch::chooseAutoSelect()
{
    worker(false);
    server(false);
    enter(Mode::AutoSelect);
    // The mode is set before the search restarts, so an answer to the new search passes the check
    // in takeServerAnswer().
    finder->restart();
}

void ModeSwitch::takeServerAnswer()
{
    // An answer may arrive after the mode has changed.
    if (current != Mode::AutoSelect || finder->searching())
        return;
    chooseClient();
}

void ModeSwitch::enter(Mode next)
{
    current = next;
    emit modeChanged(next);
}
