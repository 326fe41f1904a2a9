#pragma once

// The name-tag protocol state a device keeps between frames: its protocol
// mode, the add-tag exchange in progress, the Update Tag being applied, the
// dialog's tag-name query and the server requests waiting for their
// acknowledgement.
//
// A waiting request and the thread that receives its acknowledgement meet
// in a CAckExchange: the receiving thread hands over a copy of the
// acknowledgement and goes on at once; the requester waits with a time
// limit, and a disconnect cancels it. The exchange is shared, so either side
// may give up first without the other touching freed memory.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace RTU_PROTOCOL {

class CAddTagMsg;
class CUpdateTagMsg;

class CAckExchange {
 public:
  enum class Outcome { kAcknowledged, kCancelled, kTimedOut };

  CAckExchange(uint16_t sequence, uint16_t code) : m_sequence(sequence), m_code(code) {}
  uint16_t GetSequence() const { return m_sequence; }
  uint16_t GetFunctionCode() const { return m_code; }

  // Hands over a copy of the acknowledgement frame; false when the
  // requester already had its answer or gave up.
  bool Deliver(const uint8_t* frame, size_t size);
  void Cancel();
  // Waits for the acknowledgement at most timeout.
  Outcome Wait(std::chrono::milliseconds timeout, std::vector<uint8_t>& frame);

 private:
  enum class State { kWaiting, kAcknowledged, kCancelled, kDone };
  const uint16_t m_sequence;
  const uint16_t m_code;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  State m_state = State::kWaiting;
  std::vector<uint8_t> m_frame;
};

// The requests of one device that wait for an acknowledgement, by sequence
// number. Any thread.
class CPendingWrites {
 public:
  void Add(std::shared_ptr<CAckExchange> exchange);
  // The first request sent with that sequence, taken off the list.
  std::shared_ptr<CAckExchange> Take(uint16_t sequence);
  void Remove(const CAckExchange* exchange);
  // The connection is gone: every waiting request fails now.
  void CancelAll();
  size_t Count();

 private:
  std::mutex m_mutex;
  std::list<std::shared_ptr<CAckExchange>> m_list;
};

class CRtuDeviceState {
 public:
  CRtuDeviceState();
  ~CRtuDeviceState();

  // Protocol mode from Device Info: 0 name-tag messages, 1 slot and channel
  // messages.
  void SetProtocolMode(uint8_t mode) { m_protocolMode = mode; }
  uint8_t GetProtocolMode() const { return m_protocolMode; }

  // The Add Tag whose follow-up requests are in progress, owned here. A new
  // one replaces (and ends) an unfinished one. Worker thread only.
  CAddTagMsg* GetAddTagMsg() const { return m_pAddTag.get(); }
  void SetAddTagMsg(std::unique_ptr<CAddTagMsg> msg);
  void DeleteAddTagMsg();
  // Gives up ownership without deleting (the dispatcher still runs it).
  CAddTagMsg* ReleaseAddTagMsg() { return m_pAddTag.release(); }

  // The Update Tag being applied (not owned). Worker thread only.
  CUpdateTagMsg* GetUpdateTagMsg() const { return m_pUpdateTag; }
  void SetUpdateTagMsg(CUpdateTagMsg* msg) { m_pUpdateTag = msg; }

  // The exchange of the dialog's tag-name query, while one runs.
  void SetNameQuery(std::shared_ptr<CAckExchange> exchange);
  std::shared_ptr<CAckExchange> TakeNameQuery();

  CPendingWrites& PendingWrites() { return m_pending; }

  // The connection is gone: waiting requests fail at once.
  void CancelRequests();

 private:
  std::atomic<uint8_t> m_protocolMode{0};
  std::unique_ptr<CAddTagMsg> m_pAddTag;
  CUpdateTagMsg* m_pUpdateTag = nullptr;
  std::mutex m_queryMutex;
  std::shared_ptr<CAckExchange> m_nameQuery;
  CPendingWrites m_pending;
};

}  // namespace RTU_PROTOCOL
