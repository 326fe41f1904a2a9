#include "pubsub/Settings.h"
