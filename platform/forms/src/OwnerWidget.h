// The toolkit window behind a form's handle (forms-internal).
#pragma once

#include <platform/Types.h>

class QWidget;

namespace platform_detail {

// The window of the form with this handle, or null (no owner, or not a form). GUI thread.
QWidget* OwnerWidget(HWND owner);

}  // namespace platform_detail
