#ifndef CONSOLESTAMP_H
#define CONSOLESTAMP_H

#include <QString>

class QTime;

// The time of day that begins each line of the worker's console: two digits
// for each field, so that the lines of a console stay aligned.
class ConsoleStamp
{
public:
    // "09:05:07|"
    static QString of(const QTime &time);
};

#endif // CONSOLESTAMP_H
