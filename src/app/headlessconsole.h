#ifndef HEADLESSCONSOLE_H
#define HEADLESSCONSOLE_H

#include <QObject>
#include <QString>

class QIODevice;

// The consoles of a machine without a window: every line of the server and
// of the worker, and each change of mode, go to `output` as plain text, one
// line each with its time stamp and where it comes from ("2024-05-31
// 23:59:58 server| text").
class HeadlessConsole : public QObject
{
    Q_OBJECT

public:
    explicit HeadlessConsole(QIODevice &output, QObject *parent = nullptr);

    void printServer(const QString &text);
    void printWorker(const QString &text);
    // The worker's lines that the window shows formatted.
    void printWorkerHtml(const QString &html);
    // Printed when it differs from the last one printed.
    void printMode(const QString &title);

private:
    void print(const QString &source, const QString &text);

    QIODevice &output;
    QString printedTitle;
};

#endif // HEADLESSCONSOLE_H
