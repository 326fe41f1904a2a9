#pragma once

// The channel catalogue, DeviceInfo/Channel.ini in the home folder: groups
// of subtype ids (kind, description, access right, quality rule) and the
// units of single channels. Read once, on first use; units are read on
// first request and kept. Any thread.

#include <cstdint>
#include <mutex>
#include <string>

#include "ThreadContainer.h"

namespace RTU_PROTOCOL {

class CChannelInfoMgr {
 public:
  class ChannelGroup {
   public:
    virtual ~ChannelGroup() = default;
    virtual bool IsValidTypeID() const = 0;
    uint32_t SubtypeBeginID = 0;
    uint32_t SubtypeEndID = 0;
    uint8_t TypeID = 0;
    std::string TagName;
    std::string TagDesc;
    uint8_t ValueType = 0;
    uint8_t AccessRight = 0;
    // 0: tags of the group are bad; otherwise they follow their node.
    uint8_t Quality = 1;
  };
  class Channel {
   public:
    virtual ~Channel() = default;
    uint32_t ChannelId = 0;
    std::string Unit;
  };

  virtual ~CChannelInfoMgr() = default;
  virtual int GetGroupCount() = 0;
  // The first group in file order whose range holds the id; null when none.
  virtual ChannelGroup* FindGroup(uint32_t subtypeId) = 0;
  // Never null.
  virtual Channel* GetChannel(int channelId) = 0;

  // What a channel whose subtype is in no group gets: read only, following
  // its node's quality, no description.
  static const ChannelGroup& NeutralGroup();
};

class CChannelInfoMgrImp : public CChannelInfoMgr {
 public:
  class ChannelGroupImp : public ChannelGroup {
   public:
    bool IsValidTypeID() const override { return TypeID >= 1 && TypeID <= 4; }
  };
  class ChannelImp : public Channel {};

  // Reads the groups of the file at path (a missing file: no groups).
  explicit CChannelInfoMgrImp(const std::string& path);
  ~CChannelInfoMgrImp() override;

  int GetGroupCount() override;
  ChannelGroup* FindGroup(uint32_t subtypeId) override;
  Channel* GetChannel(int channelId) override;

  // The process's catalogue (home folder), made on first use.
  static CChannelInfoMgrImp* GetInstance();
  static void ReleaseInstance();
  // The catalogue's path in the home folder.
  static std::string DefaultPath();

 private:
  void LoadGroups();

  CThreadList<ChannelGroupImp> m_Groups;
  CThreadMap<unsigned long, ChannelImp> m_Channels;
  std::string m_strPath;
};

}  // namespace RTU_PROTOCOL
