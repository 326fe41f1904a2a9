/*
 * Supplies the per-record hooks for Delete Tag, where each record is one prefixed tag name.
 * RecordSize measures a record for the list base class, and ApplyRecord deletes the matching tag
 * from the device node.
 */
#include "DelNameTag.h"

#include "base/SharedDefs.h"

namespace RTU_PROTOCOL {

bool CDelNameTag::RecordSize(const uint8_t* start, size_t& size) {
  CByteReader r(start, PayloadEnd());
  if (!r.SkipText()) return false;
  size = static_cast<size_t>(r.position() - start);
  return true;
}

uint8_t CDelNameTag::ApplyRecord(const uint8_t* start) {
  CByteReader r(start, PayloadEnd());
  std::string name;
  // Status 128 covers an unreadable name, an unknown tag and a failed deletion alike.
  if (!r.Text(name)) return STATUS_128;
  DebugPrint("[CDelNameTag::DelTag] begin - %s", name.c_str());
  RtuTag tag = FindNameTag(*m_pDevice, name);
  if (tag == nullptr) {
    DebugPrint("[CDelNameTag::DelTag] fail - Can't find the tag");
    return STATUS_128;
  }
  return m_pDevice->DeleteTag(m_pDevice->DeviceNode(), tag) ? STATUS_OK : STATUS_128;
}

}  // namespace RTU_PROTOCOL
