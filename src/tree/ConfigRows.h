#pragma once

// The rows of the configuration tables as the program holds them in memory:
// one struct per table row, zeroed before use, texts NUL-terminated. The
// text fields are a little wider than their columns, so every stored text
// fits.

#include <cstddef>
#include <string>

struct DeviceStruct {
  int DEV_NO;
  char DevName[110];
  char FullName[210];
  char MAC[60];
  char ConnStr[112];
  int IOType;
  char ModelName[112];
  int Refresh;
  int Timeout;
  int Port;
  int Sampling;
  int Active;
  int Simulate;
  int Heartbeat;
  int HWID;
  int EnChNumber;
  int ChLocked;
  int ProtocolVer;
  int IsUseOPCGW;
  int IsMIRRA;
  int SlotCnt;
  int SlotChannelCnt;
  int WriterId;
};

struct GroupStruct {
  int GRP_NO;
  char GrpName[110];
  char ModelName[110];
  char FullName[212];
  int GRP_NO2;
  int SlotIndex;
  int DEV_NO;
  int SlotType;
  int SlotID;
  int EnChNumber;
  int ChLocked;
};

struct TagStruct {
  int TAG_NO;
  char FullName[210];
  char TagName[110];
  char Description[110];
  char Unit[110];
  int DataType;
  int AccessRight;
  int ChIndex;
  int TagID;
  int ActiveTag;
  int IODirect;
  int GRP_NO;
  int DEV_NO;
  int Quality;
  int ChMode;
  int ChIOIndex;
  int SlotNo;
  int IsScaled;
};

// Copies text into a fixed field, cut to at most limit bytes (and always
// leaving room for the NUL) without splitting a UTF-8 character.
void CopyRowText(char* field, size_t fieldSize, const std::string& text, size_t limit);
template <size_t N>
void CopyRowText(char (&field)[N], const std::string& text, size_t limit = N - 1) {
  CopyRowText(field, N, text, limit);
}

// The length of text cut to at most limit bytes at a UTF-8 character boundary.
size_t CutUtf8Length(const std::string& text, size_t limit);
