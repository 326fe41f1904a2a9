#pragma once

// The two kinds of exchange on a name-tag connection.
//
// CReadMsg: a message the device sent. The dispatcher makes one for the
// received frame and runs LogReceive, HandleFrame (size check, Execute,
// acknowledgement) and AfterAck. The frame belongs to the dispatcher.
//
// CWriteMsg: a request the server sends. Write builds and sends the frame;
// a waiting request then blocks until the device's acknowledgement arrives
// (handed over by the thread that dispatches the device's frames), the
// socket time-out passes or the connection goes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "RtuDevice.h"
#include "RtuDeviceState.h"
#include "RtuFrame.h"
#include "net/IConnectionSender.h"

namespace RTU_PROTOCOL {

using ConnectionPtr = std::shared_ptr<IConnectionSender>;

class CBaseMsg {
 public:
  CBaseMsg(ConnectionPtr connection, IRtuDevice* device, uint16_t code)
      : m_pDevice(device), m_pConnection(std::move(connection)), m_wFunctionCode(code) {}
  virtual ~CBaseMsg() = default;
  CBaseMsg(const CBaseMsg&) = delete;
  CBaseMsg& operator=(const CBaseMsg&) = delete;

  uint16_t GetFunctionCode() const { return m_wFunctionCode; }

 protected:
  // Hands a whole frame to the connection's send slot. false: no
  // connection, busy slot or failed send.
  bool SendFrame(const std::vector<uint8_t>& frame) const;
  std::string DeviceDescription() const;

  IRtuDevice* m_pDevice;
  ConnectionPtr m_pConnection;
  uint16_t m_wFunctionCode;
};

class CReadMsg : public CBaseMsg {
 public:
  // frame holds length bytes (the whole frame, CRC included) and outlives
  // the message's dispatch; readAt is when the server read it.
  CReadMsg(ConnectionPtr connection, IRtuDevice* device, const uint8_t* frame, int length, LearnedAt readAt,
           uint16_t code);

  virtual HRESULT LogReceive();
  virtual HRESULT AfterAck() { return S_OK; }
  virtual HRESULT Process();
  virtual HRESULT CheckSize();
  // Walks the payload and sets the expected payload size.
  virtual HRESULT CheckBufferSize() = 0;
  virtual HRESULT Execute() = 0;
  virtual HRESULT Reply();
  // Builds the acknowledgement payload (after which Reply frames it).
  virtual HRESULT SendAck(std::vector<uint8_t>& payload) = 0;
  virtual IRtuDevice* GetDevice() { return m_pDevice; }

  HRESULT HandleFrame();
  // Frames and sends a payload with the saved header and the ack code.
  HRESULT SendAck(const uint8_t* payload, size_t count);
  bool IsWrongBufferSize(int expected);
  HRESULT SendWrongBufferAck();
  HRESULT PostTreeRefresh(IRtuDevice* device);

  const HEADER& GetHeader() const { return m_Header; }
  uint16_t GetAckCode() const { return m_wAckCode; }

 protected:
  const uint8_t* GetPayload() const { return m_pFrame + kHeaderSize; }
  // A reader over the payload only (the CRC is not part of it).
  CByteReader PayloadReader() const;
  const uint8_t* PayloadEnd() const;
  // Frames without a bound device get no size check; Device Info overrides.
  virtual bool ChecksSizeWithoutDevice() const { return false; }

  HEADER m_Header;
  const uint8_t* m_pFrame;
  int m_nFrameLength;
  // When the server read the frame: the time of the device's word in it,
  // whenever the message gives it to the tags.
  LearnedAt m_readAt;
  uint16_t m_wAckCode = FC_ACK;
  int m_nExpectedSize = 0;
};

// The size-failure result of Process (the frame is answered by 9998).
constexpr HRESULT RTU_E_WRONG_SIZE = static_cast<HRESULT>(0x80040998);

class CWriteMsg : public CBaseMsg {
 public:
  CWriteMsg(ConnectionPtr connection, IRtuDevice* device, uint16_t code, bool wait);
  ~CWriteMsg() override;

  // Builds the request payload; E_FAIL sends nothing.
  virtual HRESULT Parse(std::vector<uint8_t>& payload) = 0;
  // Reads the acknowledgement payload after the echoed code, within
  // [data, end).
  virtual HRESULT ReceiveAck(const uint8_t* data, const uint8_t* end) = 0;

  // Sends the request; a waiting request returns once its acknowledgement
  // has been handled (0 when accepted), on time-out or on disconnect
  // (E_FAIL).
  HRESULT Write();
  // Puts the request on the device's pending list (requests 10005, 11006,
  // 11007); it leaves the list when Write ends or the object goes.
  void RegisterPending(CPendingWrites& list);
  // The dispatching thread hands over the acknowledgement. A waiting request
  // gets a copy; one that does not wait keeps the pointer and its owner
  // calls HandleAck on the same thread.
  void SetAckEvent(const uint8_t* frame, size_t size);
  HRESULT HandleAck();

  uint16_t GetSequence() const { return m_Header.sequence; }
  bool IsWaiting() const { return m_bWait; }
  std::shared_ptr<CAckExchange> GetExchange() const { return m_exchange; }

  // How long a waiting request waits (the socket time-out by default).
  static void SetAckTimeoutOverride(int milliseconds);

 protected:
  HRESULT HandleAckFrame(const uint8_t* frame, size_t size);

  bool m_bWait;
  HEADER m_Header;
  std::shared_ptr<CAckExchange> m_exchange;
  CPendingWrites* m_pPendingList = nullptr;
  const uint8_t* m_pAckFrame = nullptr;
  size_t m_nAckSize = 0;
};

}  // namespace RTU_PROTOCOL
