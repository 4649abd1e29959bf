/*
 * Gives Task_Client stream operators that write and read nothing, leaving the stream as it was.
 */
#include "transport/task_client.h"

#include <QDataStream>

Task_Client::Task_Client() = default;

QDataStream &operator<<(QDataStream &out, const Task_Client &task)
{
    Q_UNUSED(task);
    return out;
}

QDataStream &operator>>(QDataStream &in, Task_Client &task)
{
    Q_UNUSED(task);
    return in;
}
