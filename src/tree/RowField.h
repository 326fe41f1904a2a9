#pragma once

#include <cstddef>
#include <cstring>
#include <string>

// Copies text into a fixed row field, cut so that the terminating NUL fits.
template <size_t N>
void CopyRowField(char (&field)[N], const std::string& text) {
  size_t n = text.size() < N - 1 ? text.size() : N - 1;
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}
