// libFuzzer target for everything that decodes bytes from a client: the
// connection protocol and secure channel (raw stream, or request chunks
// wrapped with valid headers so that the fuzzer reaches the reassembly), and
// the request decoder of every service.

#include <cstddef>
#include <cstdint>
#include <string>

#include "opcua/Binary.h"
#include "opcua/SecureChannel.h"
#include "opcua/Services.h"
#include "opcua/Structures.h"

namespace {

using namespace opcua;

std::string Frame(const char* type, char chunkType, const std::string& rest) {
  std::string out(type, 3);
  out.push_back(chunkType);
  Encoder e(out);
  e.U32(static_cast<uint32_t>(8 + rest.size()));
  return out + rest;
}

std::string Hello() {
  std::string rest;
  Encoder e(rest);
  e.U32(0);
  e.U32(8192);
  e.U32(8192);
  e.U32(0);
  e.U32(0);
  e.Text("opc.tcp://fuzz");
  return Frame("HEL", 'F', rest);
}

std::string Open() {
  OpenSecureChannelRequest request;
  std::string rest;
  Encoder e(rest);
  e.U32(0);
  e.Text(kSecurityPolicyNone);
  e.Bytes("");
  e.Bytes("");
  e.U32(1);
  e.U32(1);
  e.Raw(EncodeMessage(request));
  return Frame("OPN", 'F', rest);
}

struct Channel {
  std::string written;
  SecureChannel channel;
  Channel()
      : channel(
            TransportLimits{}, [this](std::string&& bytes) { written += bytes; },
            [](uint32_t, std::string&& message) { DecodeRequest(message); }) {}
  bool Feed(const std::string& bytes) {
    return channel.OnBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
};

// The channel id and token the server gave in its OpenSecureChannel answer.
void ReadToken(const std::string& written, uint32_t& channelId, uint32_t& tokenId) {
  size_t open = written.find("OPNF");
  if (open == std::string::npos) return;
  Decoder d(std::string_view(written).substr(open + 8));
  channelId = d.U32();
  std::string skip;
  d.Text(skip);
  d.Text(skip);
  d.Text(skip);
  d.U32();
  d.U32();
  NodeId type;
  Decode(d, type);
  OpenSecureChannelResponse response;
  Decode(d, response);
  tokenId = response.securityToken.tokenId;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t mode = data[0] % 3;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (mode) {
    case 0: {  // a raw stream from the first byte on
      Channel c;
      c.Feed(input);
      break;
    }
    case 1: {  // request chunks: [chunk type][length][body] ...
      Channel c;
      if (!c.Feed(Hello() + Open())) break;
      uint32_t channelId = 0, tokenId = 0;
      ReadToken(c.written, channelId, tokenId);
      uint32_t sequence = 2;
      size_t pos = 0;
      while (pos + 3 <= input.size()) {
        static const char kTypes[] = {'F', 'C', 'A', 'X'};
        char chunkType = kTypes[static_cast<uint8_t>(input[pos]) % 4];
        size_t length = static_cast<uint8_t>(input[pos + 1]) | static_cast<uint8_t>(input[pos + 2]) << 8;
        pos += 3;
        length = std::min(length, input.size() - pos);
        std::string rest;
        Encoder e(rest);
        e.U32(channelId);
        e.U32(tokenId);
        e.U32(sequence++);
        e.U32(7);
        rest.append(input, pos, length);
        pos += length;
        if (!c.Feed(Frame("MSG", chunkType, rest))) break;
      }
      break;
    }
    default:  // one request message
      DecodeRequest(input);
      break;
  }
  return 0;
}
