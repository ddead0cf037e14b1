// Path and text helpers of the storage part.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace storage {

bool StartsWith(std::string_view s, std::string_view prefix);
std::string Trim(std::string_view s);
std::vector<std::string> SplitOn(std::string_view s, char sep);
std::string BaseName(std::string_view path);
// True when `path` is `dir` or lies below it ("/media" holds "/media/u", not "/mediax").
bool IsUnder(std::string_view path, std::string_view dir);

std::optional<std::string> RealPath(const std::string& path);
bool IsDirectory(const std::string& path);
// Lexically drops ".", ".." and repeated slashes of an absolute path.
std::string NormalizeLexically(const std::string& path);
// Absolute path with the symlinks of its longest existing ancestor resolved: works for
// a file not created yet, and for a drive directory whose disk is out.
std::string CanonicalPath(const std::string& path);

}  // namespace storage
