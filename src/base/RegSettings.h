#pragma once

// Integer and text values of the program's settings key, kept in the
// settings store under HKEY_LOCAL_MACHINE. The key path is passed whole
// (callers pass gRegKeySystem). Reading never creates the key and returns the
// default when the key or value is missing; writing creates the key.

#include <string>

int RegReadInt(const std::string& keyPath, const std::string& name, int def);
std::string RegReadString(const std::string& keyPath, const std::string& name, const std::string& def);
void RegWriteInt(const std::string& keyPath, const std::string& name, int value);
void RegWriteString(const std::string& keyPath, const std::string& name, const std::string& value);
