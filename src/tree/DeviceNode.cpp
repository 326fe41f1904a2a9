#include "tree/DeviceNode.h"

#include "base/SharedDefs.h"
#include "platform/TimeUtil.h"
#include "tree/TagProcessThread.h"

void CDeviceNode::ConfirmReport() {
  if (GetQuality() != QUALITY_GOOD) return;
  PostConfirmation(m_reportClock, platform::GetSystemTimeAsFileTime());
}
