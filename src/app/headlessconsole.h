#ifndef HEADLESSCONSOLE_H
#define HEADLESSCONSOLE_H

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

class QIODevice;

// The consoles of a machine without a window: every line of the server and
// of the worker, and each change of mode, go to `output` as plain text, one
// line each with its time stamp and where it comes from ("2024-05-31
// 23:59:58 server| text"). When `output` is the stream the journal gave this
// service, the journal stamps each line and the console leaves its own out.
//
// An idle farm repeats its calls and answers every few seconds, which would
// fill a journal: a server or worker line printed once is, when it comes
// again, counted instead, and printed once with its count when the minute is
// over ("text (×24 in the last minute)"). A line that did not come again in
// the last minute is printed as soon as it comes back; the window's consoles
// keep every line.
class HeadlessConsole : public QObject
{
    Q_OBJECT

public:
    static const int repeatWindowMs = 60000;
    // Lines of a minute that are told apart; a flood of distinct lines beyond
    // them is printed line by line.
    static const int trackedLinesLimit = 1000;

    explicit HeadlessConsole(QIODevice &output, QObject *parent = nullptr);
    ~HeadlessConsole() override;

    void printServer(const QString &text);
    void printWorker(const QString &text);
    // The worker's lines that the window shows formatted.
    void printWorkerHtml(const QString &html);
    // Printed when it differs from the last one printed.
    void printMode(const QString &title);
    // Ends the minute: the repeats counted since are printed with their count.
    void flushRepeats();
    void setRepeatWindow(int ms);

private:
    struct Repeat
    {
        QString source;
        QString text;
        int count = 0;
    };

    void print(const QString &source, const QString &text, bool folded);
    QByteArray stamped(const QString &source, const QString &line) const;
    void write(const QByteArray &lines);

    QIODevice &output;
    const bool ownStamps;
    QString printedTitle;
    QHash<QString, Repeat> repeats;
    // The keys of `repeats` in the order their lines were first printed.
    QStringList repeatOrder;
    QTimer repeatTimer;
};

#endif // HEADLESSCONSOLE_H
