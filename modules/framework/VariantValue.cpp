/*
 * Converts the VARIANT values a host passes to output writes into the boolean or double the
 * outputs need. A null value, an unhandled type or a text that cannot be read raises
 * DEV_ILLEGAL_DATA_VALUE. Texts in both converters go through ParseNumber.
 */
#include "VariantValue.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>

#include "DevError.h"

namespace corvel::plugin {
namespace {

bool ParseNumber(const char* text, double& out) {
  if (text == nullptr) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtod(text, &end);
  // Fails when strtod found no number at the start of the text or the value is out of double
  // range; errno is cleared first so an earlier ERANGE cannot reject a good number.
  if (end == text || errno == ERANGE) return false;
  while (*end == ' ' || *end == '\t') ++end;
  // Trailing spaces and tabs are allowed but nothing else, so "12 " gives 12 while "12x" fails.
  return *end == '\0';
}

}  // namespace

bool VariantToBool(const VARIANT* value) {
  if (value == nullptr) Raise(DEV_ILLEGAL_DATA_VALUE);
  switch (value->vt) {
    case VT_BOOL:
      return value->boolVal != 0;
    case VT_I2:
      return value->iVal != 0;
    case VT_I4:
      return value->lVal != 0;
    case VT_UI2:
      return value->uiVal != 0;
    case VT_UI4:
      return value->ulVal != 0;
    case VT_R4:
      return value->fltVal != 0.0f;
    case VT_R8:
      return value->dblVal != 0.0;
    case VT_BSTR: {
      const char* text = value->bstrVal;
      // The words are tested before numbers; any other text such as "2" goes through ParseNumber
      // and is true when non-zero.
      if (text != nullptr && strcasecmp(text, "true") == 0) return true;
      if (text != nullptr && strcasecmp(text, "false") == 0) return false;
      double number = 0;
      if (ParseNumber(text, number)) return number != 0.0;
      break;
    }
    default:
      break;
  }
  // Reached for a null text, an unreadable text and every variant type not listed above.
  Raise(DEV_ILLEGAL_DATA_VALUE);
}

double VariantToDouble(const VARIANT* value) {
  if (value == nullptr) Raise(DEV_ILLEGAL_DATA_VALUE);
  switch (value->vt) {
    case VT_R8:
      return value->dblVal;
    case VT_R4:
      return value->fltVal;
    case VT_I2:
      return value->iVal;
    case VT_I4:
      return value->lVal;
    case VT_UI2:
      return value->uiVal;
    case VT_UI4:
      return value->ulVal;
    case VT_BOOL:
      return value->boolVal != 0 ? 1.0 : 0.0;
    case VT_BSTR: {
      double number = 0;
      if (ParseNumber(value->bstrVal, number)) return number;
      break;
    }
    default:
      break;
  }
  Raise(DEV_ILLEGAL_DATA_VALUE);
}

}  // namespace corvel::plugin
