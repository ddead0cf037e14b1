// A drop-down list that screen readers name by what it chooses (forms-internal).
#pragma once

#include <QComboBox>

namespace platform_detail {

// On Linux the toolkit names a list by its current item and leaves the name to a label
// relation that screen readers do not follow: this list's name is its accessible name
// (its label's), and the item is its value.
class NamedList : public QComboBox {
public:
    explicit NamedList(QWidget* parent = nullptr);
};

}  // namespace platform_detail
