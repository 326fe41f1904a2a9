#pragma once

// The headers nearly every test program reads, compiled once per tree and
// reused by each of them (CORVEL_TESTS_PRECOMPILED). Nothing of the program's
// own goes here: a change to it would rebuild every test.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
