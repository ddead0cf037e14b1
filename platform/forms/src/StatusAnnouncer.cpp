// What a status bar says, told to screen readers as it changes.
#include "StatusAnnouncer.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QGuiApplication>
#include <QWidget>

#include <algorithm>

namespace platform_detail {
namespace {

// Kept for a screen reader that reads late; one removed before it is read is skipped.
constexpr std::size_t kKept = 16;
// A burst of this many changes is told whole; past it, one a second.
constexpr double kBurst = 8;
constexpr int kEveryMs = 1000;

// Keeps no list of its own: the children are read from Messages() at each call, so an index shifts
// down by one when the oldest message is dropped.
class AccessibleAnnouncer : public QAccessibleObject {
public:
    explicit AccessibleAnnouncer(StatusAnnouncer* announcer) : QAccessibleObject(announcer) {}
    StatusAnnouncer* Announcer() const { return static_cast<StatusAnnouncer*>(object()); }

    QAccessible::Role role() const override { return QAccessible::StatusBar; }
    QAccessible::State state() const override { return {}; }
    QString text(QAccessible::Text t) const override {
        return t == QAccessible::Name ? Announcer()->Bar()->accessibleName() : QString();
    }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(qApp); }
    int childCount() const override { return static_cast<int>(Announcer()->Messages().size()); }
    QAccessibleInterface* child(int index) const override {
        const auto& messages = Announcer()->Messages();
        if (index < 0 || index >= static_cast<int>(messages.size())) return nullptr;
        return QAccessible::queryAccessibleInterface(messages[static_cast<std::size_t>(index)]);
    }
    int indexOfChild(const QAccessibleInterface* c) const override {
        const auto& messages = Announcer()->Messages();
        // A null `c` searches for nullptr, which the deque never holds, and so gives -1.
        const auto at = std::find(messages.begin(), messages.end(), c ? c->object() : nullptr);
        return at == messages.end() ? -1 : static_cast<int>(at - messages.begin());
    }
};

class AccessibleMessage : public QAccessibleObject {
public:
    explicit AccessibleMessage(StatusMessage* message) : QAccessibleObject(message) {}
    StatusMessage* Message() const { return static_cast<StatusMessage*>(object()); }

    QAccessible::Role role() const override { return QAccessible::Notification; }
    QAccessible::State state() const override { return {}; }
    QString text(QAccessible::Text t) const override { return t == QAccessible::Name ? Message()->Text() : QString(); }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(Message()->Owner()); }
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
};

// Told apart by dynamic_cast because neither class declares Q_OBJECT, so the class name passed in
// could not identify them. Returning nullptr leaves any other object to Qt's remaining factories.
QAccessibleInterface* AnnouncerAccessible(const QString&, QObject* object) {
    if (auto* message = dynamic_cast<StatusMessage*>(object)) return new AccessibleMessage(message);
    if (auto* announcer = dynamic_cast<StatusAnnouncer*>(object)) return new AccessibleAnnouncer(announcer);
    return nullptr;
}

}  // namespace

StatusAnnouncer::StatusAnnouncer(QWidget* bar) : QObject(bar), bar_(bar), tokens_(kBurst) {
    // The static's initialiser installs the factory once for the process, however many announcers
    // are made.
    static const bool installed = (QAccessible::installFactory(AnnouncerAccessible), true);
    (void)installed;
    since_.start();
    later_.setSingleShot(true);
    connect(&later_, &QTimer::timeout, this, [this] {
        // Announce leaves the timer running when it drops the pending text, hence the check. If
        // the timer fires a little early, tokens_ dips below zero and the next wait grows by as
        // much.
        Refill();
        if (!hasPending_) return;
        hasPending_ = false;
        tokens_ -= 1;
        Show(pending_);
    });
}

void StatusAnnouncer::Refill() {
    // restart() returns the time since the last call and resets it, so no millisecond counts
    // twice: 250 ms add 0.25 of a token, and a long silence stops at kBurst.
    tokens_ = std::min(kBurst, tokens_ + static_cast<double>(since_.restart()) / kEveryMs);
}

void StatusAnnouncer::Announce(const QString& text) {
    // Nobody listens, or the user is in another program (which the desktop's own
    // notice of the end reaches).
    if (!QAccessible::isActive() || QGuiApplication::applicationState() != Qt::ApplicationActive) {
        hasPending_ = false;
        return;
    }
    Refill();
    // While a text is pending, a newer one must replace it even if a token is there; shown at
    // once, it would be followed by the older text.
    if (tokens_ >= 1 && !hasPending_) {
        tokens_ -= 1;
        Show(text);
        return;
    }
    // Told when the next one is due, unless another comes first.
    pending_ = text;
    hasPending_ = true;
    // With 0.25 of a token the wait is 0.75 * 1000 + 1 = 751 ms. A timer already running is not
    // restarted, or steady changes would put the announcement off for ever.
    if (!later_.isActive()) later_.start(static_cast<int>((1 - std::min(tokens_, 1.0)) * kEveryMs) + 1);
}

void StatusAnnouncer::Show(const QString& text) {
    // An empty status is not told, though its token is already spent; as the pending text, it
    // silences the one it replaced.
    if (text.isEmpty()) return;
    auto* message = new StatusMessage(this, text);
    messages_.push_back(message);
    while (messages_.size() > kKept) {
        delete messages_.front();
        messages_.pop_front();
    }
    // Sent once the message is in the deque, so that a reader asking for its place in the parent
    // finds it.
    QAccessibleEvent shown(message, QAccessible::ObjectShow);
    QAccessible::updateAccessibility(&shown);
}

}  // namespace platform_detail
