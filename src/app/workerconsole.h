#ifndef WORKERCONSOLE_H
#define WORKERCONSOLE_H

#include <QObject>
#include <QStringList>
#include <QTimer>

class QTextEdit;

// The Client tab's console. A worker writes some fifty lines a frame
// (Blender's progress, the task's transfer, the result); a rich-text view
// that lays out each line on its own costs the window's thread about half a
// millisecond a line, which a worker with Blender kept loaded paid on every
// frame before it could take the next task. Lines are stamped when they come
// and laid out together, a batch at most every flushIntervalMs.
class WorkerConsole : public QObject
{
    Q_OBJECT

public:
    static constexpr int flushIntervalMs = 50;
    // Lines dropped at once from a full console.
    static constexpr int trimLines = 1000;
    // A flood of lines (any host may make a worker write one) is laid out
    // as it comes, not held.
    static constexpr int batchLimit = 500;

    WorkerConsole(QTextEdit *view, int lineLimit, QObject *parent = nullptr);

    // Shown as text, whatever markup it holds.
    void appendText(const QString &text);
    // The program's own markup (the engine's coloured lines).
    void appendHtml(const QString &html);
    // The program's own notes on its state, without the time stamp.
    void appendUnstampedText(const QString &text);

private:
    // Lays out what waits now.
    void flush();
    void add(const QString &html);
    void trim();

    QTextEdit *view;
    int lineLimit;
    QStringList pending;
    QTimer flushTimer;
};

#endif // WORKERCONSOLE_H
