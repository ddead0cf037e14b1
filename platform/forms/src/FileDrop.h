// A file dropped from a file manager (forms-internal).
#pragma once

#include <optional>
#include <string>

class QMimeData;
class TEdit;

namespace platform_detail {

// The path of the one local file that `data` carries (text/uri-list), byte for byte;
// nullopt for anything else (text, several files, a remote address).
std::optional<std::string> DroppedFile(const QMimeData* data);

// Puts the dropped file's path into `edit`, as if the user had chosen it; false when
// `data` is not one local file or the edit is disabled.
bool DropFileInto(TEdit* edit, const QMimeData* data);

}  // namespace platform_detail
