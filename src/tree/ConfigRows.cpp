#include "tree/ConfigRows.h"

#include <cstring>

size_t CutUtf8Length(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text.size();
  size_t n = limit;
  // Step back over continuation bytes so that no character is split.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

void CopyRowText(char* field, size_t fieldSize, const std::string& text, size_t limit) {
  if (fieldSize == 0) return;
  if (limit > fieldSize - 1) limit = fieldSize - 1;
  size_t n = CutUtf8Length(text, limit);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}
