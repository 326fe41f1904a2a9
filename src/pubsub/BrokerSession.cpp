#include "pubsub/BrokerSession.h"
