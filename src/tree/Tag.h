#pragma once

// One tag of a node and, at the same time, one OPC item. The tag creates its
// item through the OPC layer, registers the item handle in the item map so
// that the layer's callbacks find it, sends the item's properties, and hands
// every value change to the publication thread, the only caller of the
// layer's update functions.
//
// A tag belongs to exactly one node, which holds it by std::shared_ptr (see
// Node.h); make it with CTAG::Create. The value and the item handle are
// guarded by the tag's mutex: read the value with GetValue, and the raw value
// with it with GetRawAndValue.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/LearnedAt.h"
#include "opcua/Toolkit.h"
#include "tree/RowField.h"

class CNODE;
class CDeviceNode;
class COPCItemMap;

// Tag numbers with a meaning of their own.
constexpr int TAGID_CONNECTION = 0;
constexpr int TAGID_NAME_TAG = 8800;
constexpr int TAGID_SLOT_STATUS_BASE = 9000;
constexpr int TAGID_NOT_WRITABLE = 9999;

// Channel type of a status channel: a write to it publishes nothing.
constexpr int CHTYPE_STATUS = 205;

// Item directions (m_nIODirect).
constexpr int IODIRECT_INPUT = 0;
constexpr int IODIRECT_OUTPUT = 1;
constexpr int IODIRECT_OTHER = 2;

// Quality override meaning "the node's quality".
constexpr int16_t QUALITY_USE_NODE = -1;

class CTAG : public std::enable_shared_from_this<CTAG> {
  struct Key {
    explicit Key() = default;
  };

 public:
  // A new tag on node (appended to its tag list, which owns it) with a zero
  // value of dataType. No item exists yet. itemMap may be null: the item is
  // then registered nowhere.
  static CTAG* Create(CNODE* node, CDeviceNode* device, int dataType, COPCItemMap* itemMap);
  CTAG(Key, CNODE* node, CDeviceNode* device, int dataType, COPCItemMap* itemMap);
  // Removes the item when the tag still has one.
  virtual ~CTAG();
  CTAG(const CTAG&) = delete;
  CTAG& operator=(const CTAG&) = delete;

  // ---- The item ----
  // Creates the item "<node full name>.<tag name>"; false when the item cap
  // refuses it (the tag then stays in its node without an item).
  bool CreateOpcItem(const std::string& tagName, const std::string& description, const std::string& unit,
                     int accessRight, int chIndex, int chIOIndex, int tagId);
  // Creates the item again under the stored full name (the writable flag is
  // fixed at creation). Not capped.
  void RecreateOpcItem();
  // Erases the map entry and removes the item; the node calls it before it
  // lets the tag go. Idempotent.
  void RemoveOpcItem();
  OpcItemHandle GetItemHandle() const;

  // ---- Setters ----
  void SetName(const std::string& name);
  void SetFullName(const std::string& fullName);
  void SetAccessRight(int accessRight);
  void SetDescription(const std::string& text, bool useAlias);
  void SetEUUnits(const std::string& text);
  void SetDescriptionAndUnit(const std::string& description, const std::string& unit);
  void SetTimeZone(int index);
  // Stores the channel type and sets the unit that goes with it, except for
  // the tags whose unit is their device's own (KeepsItsUnit). scaleHandle:
  // the plug-in handle for the scale unit (0 = the device's own).
  void SetChannelType(int code, bool wantScaledUnit, int scaleHandle);
  void RefreshUnit(int scaleHandle);
  bool GetChannelTypeUnit(std::string& unit) const;
  void SetDataType(int code);
  void SetDirect(int tagId);

  // ---- Value and quality ----
  // What leaves the tag (a publication, a read's answer) is what its item
  // shows: the value of its word, a quality and the time of the item's last
  // change, in value or in quality, taken together under the tag's lock.
  //
  // Times. A word of the device goes out with the device's time of the word;
  // a value a client wrote with the server's time when its request went to
  // the device; a change of quality with the time it was recognized: the
  // frame that said so, or the moment the server decided it (a device given
  // up, a write refused). Within small disorder an item's time never goes
  // back: a change whose time is not in a later millisecond than the one the
  // item shows goes out at the start of the next millisecond, so that each
  // change keeps a time of its own also where times are kept to the
  // millisecond. A device's clock that was set back is not disorder: a
  // change earlier than the item's time by more than kClockSetBackBound,
  // while the item's time is that far ahead of its device's clock
  // (ItemClockNow), goes out with its own time, and the item's later changes
  // follow the clock from there. Nothing goes out when neither value nor
  // quality changed.
  //
  // The setters that take a LearnedAt store a word of the device: a report
  // (the time the server read it) or a value a client wrote (the time its
  // request went to the device). A word older than the one the tag holds
  // is refused, the check and the store being one step under the tag's
  // lock; they return whether the tag took the word. A refused word changes
  // nothing: not the value, nor its time, nor what was published.
  //
  // Quality: the effective quality is the device's while the device is lost
  // (not good or uncertain; the connection tag excepted, which tells the
  // loss by its value), else the override, else the node's (device or group)
  // quality. Every publication goes out with it, but a refused write's answer.

  // override: a quality word, or 0xFFFF / -1 for the node's quality. at: when
  // the change was recognized. Publishes the tag when its effective quality
  // differs from the one its item shows, or when its value was stored
  // without being published.
  void SetQuality(int qualityOverride, const FILETIME& at);
  // Publishes the tag as SetQuality does, the override unchanged: after a
  // change of its node's or device's quality, or of a value stored without
  // being published, recognized at at.
  void PublishStatus(const FILETIME& at);
  // Values the server was given outside the device's words (a copy, a
  // dialog): stamped with the device's stored time when it is known, else
  // with the server's time.
  void SetValue(const VARIANT& value);
  bool SetValueWithTime(const VARIANT& value, const FILETIME& time, LearnedAt learnedAt);
  bool SetRawValue(uint32_t raw, const FILETIME& time, LearnedAt learnedAt);
  // Stores a raw value and the value made from it in one step and publishes
  // the value with time: GetRawAndValue sees the old pair or the new one.
  bool SetRawAndValue(int32_t raw, const VARIANT& value, const FILETIME& time, LearnedAt learnedAt);
  // The raw value and a copy of the value, as one pair.
  void GetRawAndValue(int32_t& raw, VARIANT& out) const;
  // The raw value alone (a worker comparing a report with it).
  int32_t GetRawValue() const { return m_nRawValue.load(); }
  // The channel type the device reported, and the quality it gives: bad
  // (override 0) when disabled, else the node's; recognized at at.
  bool SetReportedChannelType(int code, bool disabled, const FILETIME& at);
  int GetReportedChannelType() const { return m_byReportedType; }
  void GetValue(VARIANT& out) const;  // a copy
  // A copy of the value and the time of the word that set it, as one pair;
  // false (time untouched) when the value has no time.
  bool GetWord(VARIANT& value, FILETIME& time) const;
  // What the item shows: a copy of the value, the quality and the time it
  // last went out with (a read's answer); false (quality and time untouched)
  // before the item was first made.
  bool GetShown(VARIANT& value, uint16_t& quality, FILETIME& time) const;
  uint16_t GetEffectiveQuality() const;
  // The clock of the item now: its device's (DeviceClockAt), the server's
  // without a device. The time of a change the server makes itself.
  FILETIME ItemClockNow() const;
  // Stores raw and value as an integer without publishing (connection
  // state); a changed value goes out with the next status publication, with
  // at, the time of the change.
  void SetIntegerValue(int32_t value, const FILETIME& at);
  // Stores a value without publishing it, stamped as SetValue stamps: one
  // the server was given outside the device's reports (a dialog)...
  void StoreValue(const VARIANT& value);
  // ...or a word of the device at time (its clock) that is published on its
  // own way (SetQuality).
  bool StoreValue(const VARIANT& value, const FILETIME& time, LearnedAt learnedAt);
  // Stores the value a client wrote once the device has taken it and
  // publishes it in the same step; sentAt is when the write's request went
  // to the device, and time that moment on the server's clock. A report the
  // server read since stands instead. The raw value the device reported
  // before no longer stands for the value: the device's next report counts
  // as a change whatever it holds (HoldsReportedRaw).
  bool StoreWrittenValue(const VARIANT& value, const FILETIME& time, LearnedAt sentAt);
  // True when the tag's value is the one made from raw as the device last
  // reported it; false after a client's write, until the next report.
  bool HoldsReportedRaw(int32_t raw) const;
  // Whether a report read at readAt that holds raw changes the tag, so that
  // the worker makes its value and stores it: false when the tag holds a
  // newer word, and false when it holds the value of raw as reported
  // (HoldsReportedRaw), the report then being the tag's newest word.
  bool ReportChanges(int32_t raw, LearnedAt readAt);
  // Publishes value with quality and time in place of the tag's word (a
  // refused write's answer to the item), the tag keeping its word: the next
  // status publication puts the word back on the item, whatever the
  // quality.
  void PublishInstead(const VARIANT& value, uint16_t quality, const FILETIME& time);

  // ---- Plain accessors ----
  void SetDeleteMark(int mark) { m_nDeleteMark = mark; }
  int GetDeleteMark() const { return m_nDeleteMark; }
  void SetLogicOnText(const std::string& text);
  void SetLogicOffText(const std::string& text);
  std::string GetLogicOnText() const;
  std::string GetLogicOffText() const;

  // ---- Texts (any thread: a worker sets them while a callback or a save
  // reads them) ----
  std::string GetTagName() const;
  // The name a name-tag device knows the tag by, which every request for the
  // tag carries. The tag's own name is its item's, cleaned and kept apart
  // from its neighbours' (see the name-tag protocol); "" until the device
  // has named the tag (one loaded from the configuration).
  void SetDeviceTagName(const std::string& name);
  std::string GetDeviceTagName() const;
  std::string GetFullName() const;
  std::string GetDescription() const;
  std::string GetUnit() const;

  // Fills an OPCTAG row (any struct with the row's field names).
  template <class Row>
  void SetTagStruct(Row& record, int devNo, int grpNo) const;

  // A copy of this tag on node with a new item named name (this tag's name
  // when empty); null when the item cap refuses it.
  CTAG* CopyTo(CNODE* node, const std::string& name);

  // Fields, in the order of the tag record. A tag is listed in its node
  // before its item and texts are made, and the save, the OPC callbacks and
  // the workers read it on their own threads: the scalars are atomic, the
  // texts private under m_textMutex.
  VARIANT m_vValue;  // guarded by the tag's mutex: use GetValue
  COPCItemMap* m_pItemMap;
  std::atomic<int16_t> m_nQuality{QUALITY_USE_NODE};  // quality override
  CNODE* m_pNode;
  std::atomic<int> m_nDataType;
  std::atomic<int> m_nAccessRight{0};
  std::atomic<int> m_nChIndex{0};
  std::atomic<int16_t> m_nTagID{-1};
  CDeviceNode* m_pDevice;
  std::atomic<uint8_t> m_bActiveTag{0};
  std::atomic<int> m_nIODirect{0};
  std::atomic<uint8_t> m_byChMode{255};
  std::atomic<int> m_nChIOIndex{0};
  std::atomic<int> m_nSlotNo{0};
  std::atomic<int> m_nTimeZone{0};
  std::atomic<uint8_t> m_bIsScaled{0};
  std::atomic<uint8_t> m_byReportedType{255};
  std::atomic<int> m_nDeleteMark{0};

 private:
  // True for the tags whose unit no channel type changes: the tags of a
  // name-tag device other than its connection tag.
  bool KeepsItsUnit() const;
  // The device's alias text of this tag's channel, trimmed ("" when none).
  std::string DeviceAliasText() const;
  // The clock of the device's last good report, for the item (null without
  // a device).
  std::shared_ptr<const ConfirmedClock> DeviceReportClock() const;
  std::string UnitForChannelType(int code, bool wantScaledUnit, int scaleHandle) const;
  void SendTextProperty(uint32_t id, const char* name, const std::string& text);
  void SendTimeZoneProperty();
  // Publishes the value with quality at the time given, or in the next
  // millisecond after the item's time when that is not later; the caller
  // holds m_hMutex.
  void PublishLocked(uint16_t quality, const FILETIME& time);
  void PublishStatusLocked(const FILETIME& at);
  // Records what the item shows from now on: quality, at time or in the
  // next millisecond (NextItemTimeLocked); the caller holds m_hMutex and
  // puts it on the item.
  void ShowLocked(uint16_t quality, const FILETIME& time);
  // time, or the start of the millisecond after the item's time when time
  // is not in a later millisecond, unless the device's clock was set back
  // (see above).
  FILETIME NextItemTimeLocked(const FILETIME& time) const;
  // Takes learnedAt as the time of the word the tag holds unless that is
  // newer; the caller holds m_hMutex and stores the word on true.
  bool TakeWordLocked(LearnedAt learnedAt);
  // Stores the word's time; the caller holds m_hMutex and has stored its
  // value.
  void StampLocked(const FILETIME& time);
  // The device's stored time when known, else the server's time.
  FILETIME DeviceTimeOrNow() const;
  // Marks the stored value as not yet on the item, to go out at time.
  void HoldUnpublishedLocked(const FILETIME& time);
  // Gives the value the variant type of m_nDataType when it has another
  // (after a retype, before a raw value is stored in it).
  void FollowDataTypeLocked();
  // Creates the item with the value, quality and time given, inserts its
  // handle and, when the tag went out meanwhile, puts what it shows now on
  // the new item. The caller holds no lock.
  void MakeItem(const std::string& fullName, bool writable);

  OpcItemHandle m_hItem = 0;  // guarded by m_hMutex
  // The raw value the device last reported, stored only together with the
  // value made from it (SetRawAndValue, SetRawValue, SetIntegerValue) under
  // m_hMutex; atomic so that a worker may compare it without the mutex.
  std::atomic<int32_t> m_nRawValue{0};
  // Set when a client's write replaced the value made from m_nRawValue;
  // written under m_hMutex with the value.
  std::atomic<bool> m_bValueWritten{false};
  // When the server learned the device's word the value holds (the newest
  // it was given); under m_hMutex.
  LearnedAt m_learnedAt = kLearnedNever;
  // The time of the word that set the value (valid when m_bWordTimed) and
  // whether any value was stored since the tag was made: under m_hMutex with
  // the value.
  FILETIME m_wordTime{0, 0};
  bool m_bWordTimed = false;
  bool m_bHoldsValue = false;
  // What the item shows: its quality and time (valid once m_bShown), and
  // whether the value stored since has not gone out (m_bUnpublished), to go
  // out at m_pendingTime when that is set (a stored word), else at the time
  // of the publication that takes it. Under m_hMutex.
  uint16_t m_shownQuality = 0xC0;  // an item is made Good
  FILETIME m_shownTime{0, 0};
  bool m_bShown = false;
  bool m_bUnpublished = false;
  FILETIME m_pendingTime{0, 0};
  bool m_bPendingTimed = false;
  std::atomic<bool> m_bTimeZoneSet{false};
  mutable std::mutex m_hMutex;

  mutable std::mutex m_textMutex;
  std::string m_strTagName;
  std::string m_strDeviceTagName;
  std::string m_strDescription;
  std::string m_strUnit;
  std::string m_strFullName;
  std::string m_strLogicOn;
  std::string m_strLogicOff;
};

template <class Row>
void CTAG::SetTagStruct(Row& record, int devNo, int grpNo) const {
  CopyRowField(record.FullName, GetFullName());
  CopyRowField(record.TagName, GetTagName());
  CopyRowField(record.Description, GetDescription());
  CopyRowField(record.Unit, GetUnit());
  record.DataType = m_nDataType;
  record.AccessRight = m_nAccessRight;
  record.ChIndex = m_nChIndex;
  record.TagID = m_nTagID;
  record.ActiveTag = m_bActiveTag;
  record.IODirect = m_nIODirect;
  record.GRP_NO = grpNo;
  record.DEV_NO = devNo;
  record.Quality = m_nQuality.load();
  record.ChMode = m_byChMode;
  record.ChIOIndex = m_nChIOIndex;
  record.SlotNo = m_nSlotNo;
  record.IsScaled = m_bIsScaled;
}
