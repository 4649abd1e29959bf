#include "web/controlgate.h"

#include <QHostAddress>

namespace {
// Browsers send no such header from a form or a plain link, so a page from
// elsewhere cannot make a browser on the server's machine control the farm.
const char controlHeader[] = "\r\nx-brenvik-control: 1\r\n";
} // namespace

QByteArray ControlGate::header()
{
    return QByteArrayLiteral("X-Brenvik-Control: 1\r\n");
}

bool ControlGate::mayControl(const QHostAddress &peer, const QByteArray &headerBlock, QString &refusal)
{
    // An IPv4 peer of a dual-stack socket arrives as ::ffff:127.0.0.1.
    bool mapped = false;
    const QHostAddress v4(peer.toIPv4Address(&mapped));
    if (!peer.isLoopback() && !(mapped && v4.isLoopback())) {
        refusal = QStringLiteral("jobs are taken from the server's own machine only");
        return false;
    }
    if (!headerBlock.toLower().contains(controlHeader)) {
        refusal = QStringLiteral("the request lacks the header %1").arg(QString::fromLatin1(header().trimmed()));
        return false;
    }
    return true;
}
