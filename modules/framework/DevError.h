#pragma once

// Failures inside a plug-in travel as DevError (an error code of
// devplugin.h) up to the export, whose error boundary turns them into the
// function's result. Nothing else may leave an export.

#include <new>

#include "devplugin.h"

namespace corvel::plugin {

struct DevError {
  int code;
};

[[noreturn]] inline void Raise(int code) { throw DevError{code}; }

// Runs work(); 0 on a normal end, the raised code, or DEV_FUNCTION_FAIL for
// any other exception.
template <class Work>
int Guarded(Work&& work) noexcept {
  try {
    work();
    return DEV_OK;
  } catch (const DevError& e) {
    return e.code;
  } catch (...) {
    return DEV_FUNCTION_FAIL;
  }
}

}  // namespace corvel::plugin
