#pragma once

// RapidJSON, as every part of the publisher and its tests include it.
// RapidJSON 1.1.0 (Debian 12) adds an offset to a null pointer when one of
// its stacks is first used (later releases fixed it); harmless, but the
// undefined-behaviour sanitizer stops the program there, so its functions
// are compiled without that one check.

#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("pointer-overflow"))), apply_to = function)
#endif
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#if defined(__clang__)
#pragma clang attribute pop
#endif
