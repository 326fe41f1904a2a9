#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace platform {

std::string Trim(std::string_view text);
std::string ToLower(std::string text);
bool EqualsNoCase(std::string_view a, std::string_view b);

// printf into a string of any length.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* format, va_list args);

}  // namespace platform
