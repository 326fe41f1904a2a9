#include "pubsub/Encoding.h"
