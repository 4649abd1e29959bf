/*
 * Keeps the digest the next call is to carry apart from the one the last call did carry, with the
 * time that one began. Only making a call moves the first into the second, so a new scene cannot
 * agree with a mark before that.
 */
#include "server/calldigest.h"

namespace {
// 30 characters that no MD5 hex digest can equal ('-' is no hex digit).
const char noSceneYet[] = "--no-scene-file-dropped-yet---";
} // namespace

CallDigest::CallDigest(qint64 answerSettleMs)
    : latestScene(QString::fromLatin1(noSceneYet))
    , settleMs(answerSettleMs)
{
}

QString CallDigest::scene() const
{
    return latestScene;
}

void CallDigest::setScene(const QString &digest)
{
    latestScene = digest;
}

void CallDigest::follow(const QString &digest, qint64 nowMs)
{
    if (digest != latestScene && nowMs - withoutSceneMs >= settleMs)
        latestScene = digest;
}

void CallDigest::sentWithoutScene(qint64 nowMs)
{
    withoutSceneMs = nowMs;
}

QByteArray CallDigest::call(qint64 nowMs)
{
    // Repeated calls of one scene keep the first time, so settling is counted from the change.
    if (latestScene != called) {
        called = latestScene;
        calledSinceMs = nowMs;
    }
    return QByteArrayLiteral("#") + latestScene.toUtf8();
}

bool CallDigest::markAgrees(const QString &digest, qint64 nowMs) const
{
    return digest == called && nowMs - calledSinceMs >= settleMs;
}
