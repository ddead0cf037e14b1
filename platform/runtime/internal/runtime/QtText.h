// Text conversions between the layer's UTF-8 strings and Qt (for the layer's parts).
#pragma once

#include <QString>
#include <string>

namespace platform_detail {
inline QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }
inline std::string S(const QString& s) { return s.toUtf8().toStdString(); }
}  // namespace platform_detail
