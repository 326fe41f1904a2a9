#pragma once

#include <cstdarg>
#include <string>

namespace platform {

std::string Trim(const std::string& text);
std::string ToLower(std::string text);
bool EqualsNoCase(const std::string& a, const std::string& b);

// printf into a string of any length.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* format, va_list args);

}  // namespace platform
