// The desktop bus thread's end (forms-internal).
#pragma once

namespace platform_detail {

// The bus thread ends once the jobs asked so far are done; a later job starts it again.
void StopBusThread();

}  // namespace platform_detail
