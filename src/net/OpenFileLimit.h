#pragma once

// The process's open-file limit. Every connection of the listeners holds a
// descriptor, and the usual soft limit (1024) is used up by a few hundred
// idle connections on each port; the hard limit is what the system allows.

#include <string>

// Raises the soft limit to the hard limit. Returns the soft limit in force
// afterwards; error says why it could not be raised (empty when it was, or
// when it was there already).
long RaiseOpenFileLimit(std::string& error);
