// Job submission, the dispatch hub and the resend of overdue tasks.
#include "app/dialog.h"

#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>

#include "ui_dialog.h"

void Dialog::dragEnterEvent(QDragEnterEvent *event)
{
    Q_UNUSED(event);
}

void Dialog::dragMoveEvent(QDragMoveEvent *event)
{
    Q_UNUSED(event);
}

void Dialog::dragLeaveEvent(QDragLeaveEvent *event)
{
    Q_UNUSED(event);
}

void Dialog::dropEvent(QDropEvent *event)
{
    Q_UNUSED(event);
}

void Dialog::spinboxStart(int startFrameChange)
{
    Q_UNUSED(startFrameChange);
}

void Dialog::spinboxEnd(int endFrameChange)
{
    Q_UNUSED(endFrameChange);
}

short Dialog::getJobPrio()
{
    return 0;
}

void Dialog::render_btn_clicked()
{
}

void Dialog::theJobHub()
{
}

void Dialog::getConnectionFeedback(QString feedbackCn)
{
    Q_UNUSED(feedbackCn);
}

void Dialog::taskRenderTimeManager(int renderTime)
{
    Q_UNUSED(renderTime);
}

void Dialog::checkOverdueTasks()
{
}

void Dialog::resendTask(QString taskID)
{
    Q_UNUSED(taskID);
}
