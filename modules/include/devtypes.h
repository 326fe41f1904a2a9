/*
 * Basic types shared by the server and the device plug-ins: the VARIANT that
 * carries a tag value across the plug-in interface, and the two time structs.
 *
 * The VARIANT keeps the classic type codes so that stored configurations and
 * plug-ins agree on them. A VT_BSTR string is an 8-bit, NUL-terminated text
 * allocated with malloc and owned by the VARIANT: VariantClear frees it,
 * VariantCopy duplicates it. Every VARIANT must be cleared by its owner.
 */
#ifndef CORVEL_DEVTYPES_H
#define CORVEL_DEVTYPES_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint16_t VARTYPE;

enum VARENUM {
  VT_EMPTY = 0,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_BSTR = 8,
  VT_BOOL = 11,
  VT_UI2 = 18,
  VT_UI4 = 19
};

typedef struct VARIANT {
  VARTYPE vt;
  uint16_t reserved1;
  uint16_t reserved2;
  uint16_t reserved3;
  union {
    int16_t iVal;     /* VT_I2 */
    int32_t lVal;     /* VT_I4 */
    float fltVal;     /* VT_R4 */
    double dblVal;    /* VT_R8 */
    char* bstrVal;    /* VT_BSTR, owned */
    int16_t boolVal;  /* VT_BOOL: 0 false, non-zero true */
    uint16_t uiVal;   /* VT_UI2 */
    uint32_t ulVal;   /* VT_UI4 */
    uint64_t raw;     /* the whole 8-byte value field */
  };
} VARIANT;

/* 100-nanosecond ticks since 1601-01-01 00:00 UTC. */
typedef struct FILETIME {
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
} FILETIME;

typedef struct SYSTEMTIME {
  uint16_t wYear;
  uint16_t wMonth;
  uint16_t wDayOfWeek;
  uint16_t wDay;
  uint16_t wHour;
  uint16_t wMinute;
  uint16_t wSecond;
  uint16_t wMilliseconds;
} SYSTEMTIME;

typedef int32_t HRESULT;
#define S_OK ((HRESULT)0)
#define E_FAIL ((HRESULT)0x80004005)

static inline void VariantInit(VARIANT* v) { memset(v, 0, sizeof(*v)); }

static inline void VariantClear(VARIANT* v) {
  if (v->vt == VT_BSTR) free(v->bstrVal);
  memset(v, 0, sizeof(*v));
}

/* Duplicates src into dst (dst is cleared first). Returns 0, or -1 when a
 * string could not be allocated (dst is then empty). */
static inline int VariantCopy(VARIANT* dst, const VARIANT* src) {
  if (dst == src) return 0;
  VariantClear(dst);
  *dst = *src;
  if (src->vt == VT_BSTR && src->bstrVal != NULL) {
    size_t n = strlen(src->bstrVal) + 1;
    dst->bstrVal = (char*)malloc(n);
    if (dst->bstrVal == NULL) {
      VariantInit(dst);
      return -1;
    }
    memcpy(dst->bstrVal, src->bstrVal, n);
  }
  return 0;
}

/* Makes v a VT_BSTR holding a copy of text (NULL counts as ""). */
static inline int VariantSetString(VARIANT* v, const char* text) {
  VariantClear(v);
  if (text == NULL) text = "";
  size_t n = strlen(text) + 1;
  char* copy = (char*)malloc(n);
  if (copy == NULL) return -1;
  memcpy(copy, text, n);
  v->vt = VT_BSTR;
  v->bstrVal = copy;
  return 0;
}

#ifdef __cplusplus
}
#endif

#endif
