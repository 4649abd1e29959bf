/*
 * Formats a time as fixed-width text; an invalid time gives just the bar.
 */
#include "worker/consolestamp.h"

#include <QTime>

QString ConsoleStamp::of(const QTime &time)
{
    return time.toString(QStringLiteral("hh:mm:ss")) + QLatin1Char('|');
}
