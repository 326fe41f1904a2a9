#pragma once
// Until the net folder exists: the same header at its present place.
#include "devices/IConnectionSender.h"
