#ifndef REQUESTPROOF_H
#define REQUESTPROOF_H

#include <QByteArray>
#include <QString>

#include "common/farmkey.h"
#include "common/replaymemory.h"

// The farm key's proof on a request that controls the farm, one header line:
//
//   X-Brenvik-Proof: TIME NONCE BODY MAC
//
// TIME is the sender's clock in milliseconds since the Unix epoch (decimal),
// NONCE 16 random bytes and BODY the SHA-256 of the request's body, MAC
// HMAC-SHA-256 under the key of
//
//   "TKH1/H/" METHOD "\n" TARGET "\n" TIME "\n" NONCE "\n" BODY
//
// with METHOD and TARGET as on the request line and the other fields as in
// the header; NONCE, BODY and MAC are written in lowercase hex. The label
// starts no other tag of the farm, so a proof is good for this request alone.
// The body is signed by its digest: the server checks the body as it streams
// to the disk, and decides on the header before any of it is read.
class RequestProof
{
public:
    static constexpr int nonceBytes = 16;
    // Proofs seen within the time window, to refuse a repeat.
    static constexpr int rememberedProofs = 8192;

    enum class Verdict { Accepted, Missing, Unreadable, Forged, OutOfWindow, Repeated };

    explicit RequestProof(const FarmKey &key = FarmKey());

    bool keyed() const;
    // The header line for a request whose body has the SHA-256 `bodyDigest`.
    QByteArray header(const QByteArray &method, const QByteArray &target, const QByteArray &bodyDigest) const;
    QByteArray header(const QByteArray &method, const QByteArray &target, const QByteArray &bodyDigest, qint64 nowMs,
                      const QByteArray &nonce) const;
    // `proof` is the header's value. Accepted, the body's SHA-256 it signed
    // goes to `bodyDigest`.
    Verdict check(const QByteArray &method, const QByteArray &target, const QByteArray &proof, qint64 nowMs,
                  QByteArray &bodyDigest);
    static QString describe(Verdict verdict);
    static QByteArray headerName();
    // What a request without a body signs.
    static QByteArray emptyBodyDigest();

private:
    QByteArray mac(const QByteArray &method, const QByteArray &target, const QByteArray &time, const QByteArray &nonce,
                   const QByteArray &body) const;

    FarmKey key;
    ReplayMemory seen;
};

#endif // REQUESTPROOF_H
