#ifndef STOPSIGNALS_H
#define STOPSIGNALS_H

#include <QObject>

class QSocketNotifier;

// SIGTERM (a service being stopped), SIGINT (Ctrl+C) and SIGHUP end the
// event loop as closing the window does, so the window's destructor still
// logs the unfinished jobs and ends the render thread. A second signal of the
// same kind ends the program at once.
class StopSignals : public QObject
{
    Q_OBJECT

public:
    explicit StopSignals(QObject *parent = nullptr);
    ~StopSignals() override;

private:
    static void onSignal(int number);
    void onNotified();

    QSocketNotifier *notifier = nullptr;
};

#endif // STOPSIGNALS_H
