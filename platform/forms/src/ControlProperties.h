// Reading a form resource's property values into the controls (forms-internal).
#pragma once

#include <platform/FormResource.h>

#include <functional>
#include <optional>
#include <string>

namespace platform_detail {

inline std::optional<int> AsInt(const ResValue& v) {
    if (v.kind != ResValue::Integer) return std::nullopt;
    return static_cast<int>(v.integer);
}
inline std::optional<bool> AsBool(const ResValue& v) {
    if (v.kind != ResValue::Boolean) return std::nullopt;
    return v.boolean;
}
inline std::optional<std::string> AsString(const ResValue& v) {
    if (v.kind != ResValue::String) return std::nullopt;
    return v.text;
}

// Sets the property when the value has its type; false tells the loader it has not.
template <class T>
bool Assign(std::optional<T> value, const std::function<void(const T&)>& set) {
    if (!value) return false;
    set(*value);
    return true;
}

}  // namespace platform_detail
