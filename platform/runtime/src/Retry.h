// A system call repeated while a signal interrupts it (layer-internal).
#pragma once

#include <cerrno>

namespace platform_detail {

// Runs `call` until it returns anything but -1 with EINTR; errno is the call's own.
template <class Call>
auto RetryOnInterrupt(Call call) {
    decltype(call()) rc;
    do rc = call();
    while (rc == -1 && errno == EINTR);
    return rc;
}

}  // namespace platform_detail
