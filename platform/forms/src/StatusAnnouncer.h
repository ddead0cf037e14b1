// What a status bar says, told to screen readers as it changes (forms-internal).
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>

namespace platform_detail {

class StatusMessage;

// Orca speaks a notification each time one shows, and nothing else that changes away
// from the focus: a label's change of name or text goes unsaid. Each status is therefore
// a notification of its own, whose text never changes (a screen reader reads it after
// the fact, when the status may have moved on), held by a status bar whose parent is
// the application, so that Orca says the text alone: no role (a notification in a
// status bar) and no window around it (the window is a dialog, whose name and status
// bar it would say first each time).
class StatusAnnouncer : public QObject {
public:
    // `bar`: the status bar whose name the announcer takes.
    explicit StatusAnnouncer(QWidget* bar);

    // Tells `text` once, while the program is the active one; a run of changes quicker
    // than speech is told in part: a burst whole, then the latest once a second.
    void Announce(const QString& text);

    QWidget* Bar() const { return bar_; }
    // The messages that a screen reader may still be reading, oldest first.
    const std::deque<StatusMessage*>& Messages() const { return messages_; }

private:
    void Refill();
    void Show(const QString& text);

    QWidget* bar_;
    std::deque<StatusMessage*> messages_;
    QString pending_;
    bool hasPending_ = false;
    double tokens_;
    QElapsedTimer since_;
    QTimer later_;
};

// One status told.
class StatusMessage : public QObject {
public:
    StatusMessage(StatusAnnouncer* owner, QString text) : QObject(owner), owner_(owner), text_(std::move(text)) {}
    const QString& Text() const { return text_; }
    StatusAnnouncer* Owner() const { return owner_; }

private:
    StatusAnnouncer* owner_;
    QString text_;
};

}  // namespace platform_detail
