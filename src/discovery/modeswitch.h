#ifndef MODESWITCH_H
#define MODESWITCH_H

#include <QObject>

#include <functional>

#include "discovery/autoselect.h"

// Which part of the farm this machine plays: the server, a worker, or
// neither yet while Auto Select looks for a running server. A person's choice
// and Auto Select's outcome both come here; the roles it is given start and
// stop as the mode changes, and whoever shows the mode follows modeChanged.
class ModeSwitch : public QObject
{
    Q_OBJECT

public:
    enum class Mode { AutoSelect, Server, Client };
    Q_ENUM(Mode)

    // Starts (true) or stops (false) a role; stopping a stopped one is
    // harmless.
    using Role = std::function<void(bool run)>;

    ModeSwitch(const AutoSelect::Settings &settings, Role server, Role worker,
               std::function<bool()> serverRunning, QObject *parent = nullptr);

    // "[Server] ", "[Client] " or "[Auto Select] ": how a title names the mode.
    static QString titlePrefix(Mode mode);

    AutoSelect &autoSelect();
    Mode mode() const;

    // Auto Select's first priority phase; a machine starts in Auto Select.
    void begin();
    void chooseServer();
    void chooseClient();
    void chooseAutoSelect();

signals:
    void modeChanged(ModeSwitch::Mode mode);

private:
    // A server answered the query: a machine still in Auto Select becomes a
    // worker, unless a priority phase runs again.
    void takeServerAnswer();
    void enter(Mode next);

    AutoSelect *finder = nullptr;
    Role server;
    Role worker;
    Mode current = Mode::AutoSelect;
};

#endif // MODESWITCH_H
