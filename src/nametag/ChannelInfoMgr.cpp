/*
 * Loads the channel catalogue from an INI file. The constructor reads General/GroupCount and then
 * one GroupN section per group into a locked list. Channels are built per id by GetChannel, which
 * reads the Unit of the ChannelN section. One process-wide instance sits behind a mutex:
 * GetInstance creates it on the first call and ReleaseInstance deletes it. The destructor clears
 * both containers. The two local helpers apply the profile-string rules to every value read.
 */
#include "ChannelInfoMgr.h"

#include <cctype>

#include "base/Globals.h"
#include "base/SharedDefs.h"
#include "platform/IniFile.h"

namespace RTU_PROTOCOL {

namespace {

// Guards both the creation in GetInstance and the deletion in ReleaseInstance, so two threads
// never build two instances.
std::mutex gInstanceMutex;
CChannelInfoMgrImp* gInstance = nullptr;

// Decimal text: leading white space skipped, stops at the first non-digit,
// empty gives 0 (the profile-string rule of the file).
unsigned long ReadDecimal(const platform::IniFile& ini, const std::string& section, const char* key) {
  const std::string text = ini.ReadString(section, key, "");
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  unsigned long value = 0;
  // Example: "  42x" gives 42, and "-5" gives 0 because '-' ends the digits at once.
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
    value = value * 10 + static_cast<unsigned long>(text[i] - '0');
  return value;
}

// Values are read into 260-byte buffers: at most 259 characters.
std::string ReadText(const platform::IniFile& ini, const std::string& section, const char* key) {
  std::string text = ini.ReadString(section, key, "");
  // Keeps a longer value at its first 259 characters, the most a 260-byte buffer with its
  // terminator holds.
  if (text.size() > 259) text.resize(259);
  return text;
}

}  // namespace

const CChannelInfoMgr::ChannelGroup& CChannelInfoMgr::NeutralGroup() {
  // Built once on first call, which is thread-safe for a function-local static. AccessRight 0
  // makes it read only, and Quality 1 lets tags follow their node.
  static const CChannelInfoMgrImp::ChannelGroupImp neutral = [] {
    CChannelInfoMgrImp::ChannelGroupImp g;
    g.AccessRight = 0;
    g.Quality = 1;
    return g;
  }();
  return neutral;
}

CChannelInfoMgrImp::CChannelInfoMgrImp(const std::string& path) : m_strPath(path) { LoadGroups(); }

CChannelInfoMgrImp::~CChannelInfoMgrImp() {
  m_Groups.Clear(true);
  m_Channels.Clear(true);
}

std::string CChannelInfoMgrImp::DefaultPath() { return HomeFile("DeviceInfo/Channel.ini"); }

CChannelInfoMgrImp* CChannelInfoMgrImp::GetInstance() {
  std::lock_guard lock(gInstanceMutex);
  if (gInstance == nullptr) gInstance = new CChannelInfoMgrImp(DefaultPath());
  return gInstance;
}

void CChannelInfoMgrImp::ReleaseInstance() {
  std::lock_guard lock(gInstanceMutex);
  delete gInstance;
  gInstance = nullptr;
}

void CChannelInfoMgrImp::LoadGroups() {
  platform::IniFile ini;
  // A file that cannot be loaded leaves the list empty, so GetGroupCount returns 0 and FindGroup
  // returns null.
  if (!ini.Load(m_strPath)) return;
  const unsigned long count = ReadDecimal(ini, "General", "GroupCount");
  m_Groups.Lock();
  // Sections are numbered from 1, so GroupCount 3 reads Group1..Group3. The 10000 bound caps a
  // huge count, and a missing section still adds a group with zero ids and empty texts.
  for (unsigned long i = 1; i <= count && i <= 10000; ++i) {
    const std::string section = StringFormat("Group%lu", i);
    auto* g = new ChannelGroupImp;
    g->SubtypeBeginID = static_cast<uint32_t>(ReadDecimal(ini, section, "SubtypeBeginID"));
    g->SubtypeEndID = static_cast<uint32_t>(ReadDecimal(ini, section, "SubtypeEndID"));
    g->TypeID = static_cast<uint8_t>(ReadDecimal(ini, section, "TypeID"));
    g->TagName = ReadText(ini, section, "TagName");
    g->TagDesc = ReadText(ini, section, "TagDesc");
    g->ValueType = static_cast<uint8_t>(ReadDecimal(ini, section, "ValueType"));
    g->AccessRight = static_cast<uint8_t>(ReadDecimal(ini, section, "AccessRight"));
    g->Quality = static_cast<uint8_t>(ReadDecimal(ini, section, "Quality"));
    m_Groups.Add(g);
  }
  m_Groups.Unlock();
}

int CChannelInfoMgrImp::GetGroupCount() { return static_cast<int>(m_Groups.GetCount()); }

CChannelInfoMgr::ChannelGroup* CChannelInfoMgrImp::FindGroup(uint32_t subtypeId) {
  m_Groups.Lock();
  ChannelGroup* found = nullptr;
  // Stops at the first null from GetAt. With overlapping ranges 100..199 and 150..250, id 160
  // matches the first group.
  for (size_t i = 0; ChannelGroupImp* g = m_Groups.GetAt(i); ++i) {
    if (g->SubtypeBeginID <= subtypeId && subtypeId <= g->SubtypeEndID) {
      found = g;
      break;
    }
  }
  m_Groups.Unlock();
  return found;
}

CChannelInfoMgr::Channel* CChannelInfoMgrImp::GetChannel(int channelId) {
  // Goes through uint32_t so a negative id maps to a large key, e.g. -1 becomes 4294967295.
  const unsigned long key = static_cast<unsigned long>(static_cast<uint32_t>(channelId));
  return m_Channels.FindOrInsert(key, [&] {
    auto* c = new ChannelImp;
    c->ChannelId = static_cast<uint32_t>(key);
    platform::IniFile ini;
    // Opens the file again for this one channel. When it fails to load, Unit stays empty but the
    // channel is still returned.
    if (ini.Load(m_strPath)) c->Unit = ReadText(ini, StringFormat("Channel%lu", key), "Unit");
    return c;
  });
}

}  // namespace RTU_PROTOCOL
