#ifndef HEADLESSCONSOLE_H
#define HEADLESSCONSOLE_H

#include <QObject>
#include <QString>

class QIODevice;
class QTextDocument;
class QWidget;

// The window's voice when nobody sees it: every line of the server console
// and of the worker console, the window title (which names the mode) and any
// message box go to `output` as plain text, each line with its time stamp.
// Message boxes are answered at once, since nobody could close them.
class HeadlessConsole : public QObject
{
    Q_OBJECT

public:
    HeadlessConsole(QWidget &window, QIODevice &output);
    ~HeadlessConsole() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void follow(QTextDocument *document, const QString &source);
    void print(const QString &source, const QString &text);
    void printTitle();

    QWidget &window;
    QIODevice &output;
    // Qt announces some title changes twice.
    QString printedTitle;
};

#endif // HEADLESSCONSOLE_H
