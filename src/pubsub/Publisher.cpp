#include "pubsub/Publisher.h"
