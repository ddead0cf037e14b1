// A drop-down list that screen readers name by what it chooses.
#include "NamedList.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>

#include <algorithm>

namespace platform_detail {
namespace {

// The chosen entry is the list's value and its text (screen readers read either), and
// the entry's tooltip (where a drive is on the system) its description.
class AccessibleNamedList : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit AccessibleNamedList(QComboBox* combo) : QAccessibleWidget(combo, QAccessible::ComboBox) {}
    void* interface_cast(QAccessible::InterfaceType t) override {
        if (t == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(t);
    }
    QString text(QAccessible::Text t) const override {
        auto* combo = static_cast<QComboBox*>(widget());
        if (t == QAccessible::Name) return combo->accessibleName();
        if (t == QAccessible::Value) return Current();
        if (t == QAccessible::Description) {
            const QString place = combo->currentData(Qt::ToolTipRole).toString();
            return place.isEmpty() ? QAccessibleWidget::text(t) : place;
        }
        return QAccessibleWidget::text(t);
    }

    // The text interface, read-only: the chosen entry, or what the empty list says.
    QString Current() const {
        auto* combo = static_cast<QComboBox*>(widget());
        return combo->currentIndex() < 0 ? combo->placeholderText() : combo->currentText();
    }
    void selection(int, int* start, int* end) const override { *start = *end = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    QString text(int start, int end) const override {
        const QString all = Current();
        start = std::clamp(start, 0, static_cast<int>(all.size()));
        end = end < 0 ? static_cast<int>(all.size()) : std::clamp(end, start, static_cast<int>(all.size()));
        return all.mid(start, end - start);
    }
    int characterCount() const override { return static_cast<int>(Current().size()); }
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int, int* start, int* end) const override {
        *start = 0;
        *end = characterCount();
        return {};
    }

    int childCount() const override { return 1; }
    QAccessibleInterface* child(int index) const override {
        return index == 0 ? QAccessible::queryAccessibleInterface(static_cast<QComboBox*>(widget())->view()) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* c) const override {
        return c && c->object() == static_cast<QComboBox*>(widget())->view() ? 0 : -1;
    }
    QStringList actionNames() const override { return {showMenuAction()}; }
    void doAction(const QString& action) override {
        if (action == showMenuAction()) static_cast<QComboBox*>(widget())->showPopup();
    }
};

QAccessibleInterface* NamedListAccessible(const QString&, QObject* object) {
    if (auto* list = dynamic_cast<NamedList*>(object)) return new AccessibleNamedList(list);
    return nullptr;
}

}  // namespace

NamedList::NamedList(QWidget* parent) : QComboBox(parent) {
    static const bool installed = (QAccessible::installFactory(NamedListAccessible), true);
    (void)installed;
    // An arrow key on the closed list changes the entry without a word from Orca: the
    // toolkit's selection change on the list holds no entry that Orca can read, and it
    // ignores a change of name or value on a list that has the focus. The entry taking
    // the focus is what it speaks, as when the list is open.
    connect(this, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index < 0 || !hasFocus() || view()->isVisible() || !QAccessible::isActive()) return;
        QAccessibleInterface* entries = QAccessible::queryAccessibleInterface(view());
        QAccessibleInterface* entry = entries ? entries->child(index) : nullptr;
        if (!entry) return;
        QAccessibleEvent focus(entry, QAccessible::Focus);
        QAccessible::updateAccessibility(&focus);
    });
}

}  // namespace platform_detail
