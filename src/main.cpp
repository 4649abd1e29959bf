#include <QApplication>

#include "app/dialog.h"

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    int exitCode = 0;
    {
        Dialog dialog;
        dialog.setWindowFlags(Qt::WindowCloseButtonHint);
        dialog.show();
        exitCode = application.exec();
    }
    return exitCode;
}
