// Storing accepted results, completing jobs and making their video.
#include "app/dialog.h"

#include "transport/result.h"
#include "ui_dialog.h"

void Dialog::saveResultOnHarddisk(Result &result)
{
    Q_UNUSED(result);
}

void Dialog::checkResultComplete(Result &result)
{
    Q_UNUSED(result);
}

void Dialog::packToVideo(Result &result)
{
    Q_UNUSED(result);
}
