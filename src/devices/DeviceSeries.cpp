#include "DeviceSeries.h"

#include "IODevList.h"

void RegisterBuiltInSeries(CIODEVLIST& /*devList*/) {
  // No series class is part of this build yet: the list refuses every
  // series kind with a log line until one registers here.
}
