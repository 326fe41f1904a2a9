#include "pubsub/Record.h"
