#include "transport/result.h"

#include <QDataStream>

Result::Result() = default;

QDataStream &operator<<(QDataStream &out, const Result &result)
{
    Q_UNUSED(result);
    return out;
}

QDataStream &operator>>(QDataStream &in, Result &result)
{
    Q_UNUSED(result);
    return in;
}
