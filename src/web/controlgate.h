#ifndef CONTROLGATE_H
#define CONTROLGATE_H

#include <QByteArray>
#include <QString>

#include "web/requestproof.h"

class QHostAddress;

// Decides whether a request may control the farm (submit, cancel, retry):
// the status page shows the farm to anyone on the network, but only a program,
// not a page, may change it: without a farm key from the server's own
// machine only, with one from any host that proves the key on the request.
class ControlGate
{
public:
    // The header line every control request carries.
    static QByteArray header();
    void setFarmKey(const FarmKey &key);
    bool keyed() const;
    // `headerBlock` is the request line with its header lines, `method` and
    // `target` those of its request line, `proof` the value of its proof
    // header. False with `refusal`, one line for the user. With a key, the
    // body's SHA-256 the proof signed goes to `signedBodyDigest`.
    bool mayControl(const QHostAddress &peer, const QByteArray &headerBlock, const QByteArray &method,
                    const QByteArray &target, const QByteArray &proof, QByteArray &signedBodyDigest,
                    QString &refusal);

private:
    RequestProof proofs;
};

#endif // CONTROLGATE_H
