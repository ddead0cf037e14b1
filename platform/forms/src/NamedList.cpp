// A drop-down list that screen readers name by what it chooses.
#include "NamedList.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>

namespace platform_detail {
namespace {

class AccessibleNamedList : public QAccessibleWidget {
public:
    explicit AccessibleNamedList(QComboBox* combo) : QAccessibleWidget(combo, QAccessible::ComboBox) {}
    QString text(QAccessible::Text t) const override {
        auto* combo = static_cast<QComboBox*>(widget());
        if (t == QAccessible::Name) return combo->accessibleName();
        if (t == QAccessible::Value) return combo->currentText();
        return QAccessibleWidget::text(t);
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
}

}  // namespace platform_detail
