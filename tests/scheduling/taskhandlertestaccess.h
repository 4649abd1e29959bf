/*
 * Hands tests mutable references to a TaskHandler's four queues, so a change made through one
 * reaches the handler itself; a reference lasts only as long as its handler.
 */
#ifndef TASKHANDLERTESTACCESS_H
#define TASKHANDLERTESTACCESS_H

#include "scheduling/taskhandler.h"

class TaskHandlerTestAccess
{
public:
    static QList<TaskHandler::taskStc> &cpuHigh(TaskHandler &h) { return h.cpuHighQueue; }
    static QList<TaskHandler::taskStc> &cpuLow(TaskHandler &h) { return h.cpuLowQueue; }
    static QList<TaskHandler::taskStc> &gpuHigh(TaskHandler &h) { return h.gpuHighQueue; }
    static QList<TaskHandler::taskStc> &gpuLow(TaskHandler &h) { return h.gpuLowQueue; }
};

#endif // TASKHANDLERTESTACCESS_H
