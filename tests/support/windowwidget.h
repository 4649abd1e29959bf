#ifndef WINDOWWIDGET_H
#define WINDOWWIDGET_H

#include <QLatin1String>
#include <QPlainTextEdit>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <QtGlobal>

// A widget of the window by its object name (src/app/dialog.ui), as a person
// finds it by its place. A name the window lacks is a test written against
// another form: the run ends there.
template <typename Widget>
Widget *windowWidget(const QWidget &window, const char *objectName)
{
    Widget *found = window.findChild<Widget *>(QLatin1String(objectName));
    if (!found)
        qFatal("the window has no %s named %s", Widget::staticMetaObject.className(), objectName);
    return found;
}

// The server's console as the window shows it.
inline QString serverConsoleText(const QWidget &window)
{
    return windowWidget<QPlainTextEdit>(window, "txtConsole")->toPlainText();
}

inline QStringList serverConsoleLines(const QWidget &window)
{
    return serverConsoleText(window).split(QLatin1Char('\n'));
}

#endif // WINDOWWIDGET_H
