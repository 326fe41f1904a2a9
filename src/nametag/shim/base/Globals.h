#pragma once
// Until the base folder exists: the same header at its present place.
#include "tree/Globals.h"
