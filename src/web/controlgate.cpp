#include "web/controlgate.h"

#include <QDateTime>
#include <QHostAddress>

namespace {
// Browsers send no such header from a form or a plain link, so a page from
// elsewhere cannot make a browser on the server's machine control the farm.
const char controlHeader[] = "\r\nx-brenvik-control: 1\r\n";

bool isLoopback(const QHostAddress &peer)
{
    // An IPv4 peer of a dual-stack socket arrives as ::ffff:127.0.0.1.
    bool mapped = false;
    const QHostAddress v4(peer.toIPv4Address(&mapped));
    return peer.isLoopback() || (mapped && v4.isLoopback());
}
} // namespace

QByteArray ControlGate::header()
{
    return QByteArrayLiteral("X-Brenvik-Control: 1\r\n");
}

void ControlGate::setFarmKey(const FarmKey &key)
{
    proofs = RequestProof(key);
}

bool ControlGate::keyed() const
{
    return proofs.keyed();
}

bool ControlGate::mayControl(const QHostAddress &peer, const QByteArray &headerBlock, const QByteArray &method,
                             const QByteArray &target, const QByteArray &proof, QByteArray &signedBodyDigest,
                             QString &refusal)
{
    if (proofs.keyed()) {
        const RequestProof::Verdict verdict =
            proofs.check(method, target, proof, QDateTime::currentMSecsSinceEpoch(), signedBodyDigest);
        if (verdict != RequestProof::Verdict::Accepted) {
            refusal = RequestProof::describe(verdict);
            return false;
        }
    } else if (!isLoopback(peer)) {
        refusal = QStringLiteral("jobs are taken from the server's own machine only");
        return false;
    }
    if (!headerBlock.toLower().contains(controlHeader)) {
        refusal = QStringLiteral("the request lacks the header %1").arg(QString::fromLatin1(header().trimmed()));
        return false;
    }
    return true;
}
