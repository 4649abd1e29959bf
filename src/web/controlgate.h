#ifndef CONTROLGATE_H
#define CONTROLGATE_H

#include <QByteArray>
#include <QString>

class QHostAddress;

// Decides whether a request may control the farm (submit, cancel, retry):
// the status page shows the farm to anyone on the network, but only the
// server's own machine may change it, and only from a program, not a page.
class ControlGate
{
public:
    // The header line every control request carries.
    static QByteArray header();
    // `headerBlock` is the request line with its header lines, for a proof
    // a request may carry. False with `refusal`, one line for the user.
    static bool mayControl(const QHostAddress &peer, const QByteArray &headerBlock, QString &refusal);
};

#endif // CONTROLGATE_H
