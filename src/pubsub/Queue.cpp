#include "pubsub/Queue.h"
