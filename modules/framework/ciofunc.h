#pragma once

// CIOFUNC: the channel-level operations of one plug-in connection over the
// model's register map (texts, clock, server name, heartbeat unit, time
// zone, unit texts, output coils) and the raw Modbus pass-through. Register
// map addresses are protocol addresses; each operation adds 1 before handing
// them to CModbus.

#include <cstdint>
#include <memory>

#include "ModelDescriptor.h"
#include "modbus.h"

namespace corvel::plugin {

constexpr int kTextBytes = 16;  // 8 registers, high byte first

class CIOFUNC {
 public:
  CIOFUNC(const ModelDescriptor& model, std::unique_ptr<CModbus> modbus);
  virtual ~CIOFUNC();
  CIOFUNC(const CIOFUNC&) = delete;
  CIOFUNC& operator=(const CIOFUNC&) = delete;

  virtual bool IsConnected() const;
  virtual void Connect();
  virtual void Disconnect();

  // Channel texts into rows of DEV_ALIAS_ROW bytes (16 written per row).
  void GetAliasText(TextKind kind, int side, uint16_t first, uint16_t count, char* rows);
  void GetSystemTime(uint16_t* sixWords);
  void GetServerName(char* buffer60);
  void GetHeartbeatTimeUnit(int16_t* unit);
  void GetTimeZoneIndex(int16_t* index);
  void GetScaleUnitName(int channel, char* buffer16);
  void SetCreateTagOK();
  void SetDOValue(uint8_t channel, uint8_t value);
  void SetPulseValue(uint8_t channel, uint8_t value);

  // Register access at protocol addresses, for the model's own operations.
  uint16_t ReadHolding(uint16_t address);
  uint32_t ReadFirmwareVersion(uint16_t address);
  void WriteHolding(uint16_t address, uint16_t value);
  void WriteHoldings(uint16_t address, uint16_t count, const uint16_t* words);

  CModbus& Modbus() { return *m_pModbus; }
  const ModelDescriptor& Model() const { return m_model; }

 private:
  void ReadText(uint16_t address, uint16_t registers, uint8_t* out);

  const ModelDescriptor& m_model;
  std::unique_ptr<CModbus> m_pModbus;
};

}  // namespace corvel::plugin
