// A question that stands only as long as it is still to be asked (forms-private): the
// program's end asks whether to quit while a clean-up goes on, and the box goes by itself
// once that ends.
#pragma once

#include <forms/Hooks.h>

#include <functional>

namespace platform_detail {

// Asks `request` from the GUI thread (the message box hook first), the event loop going
// on meanwhile; the box goes once `open` turns false, checked a few times a second. The
// button pressed, or 0 when the box went unanswered.
int AskWhile(const MessageBoxRequest& request, const std::function<bool()>& open);

// Serves the event loop for about `ms` milliseconds, waiting for events rather than
// spinning.
void ServeEventsFor(int ms);

}  // namespace platform_detail
