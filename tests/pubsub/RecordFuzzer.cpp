// libFuzzer target of the queue's records: any bytes are decoded as both
// kinds of record; a record that is taken must be written again as the same
// bytes (a NaN may come back as another NaN: then the same JSON), must read
// back again, and goes through the JSON encoder, which must give JSON that
// parses whatever the names and values hold.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pubsub/Encoding.h"
#include "pubsub/RapidJson.h"
#include "pubsub/Record.h"

namespace {

using namespace pubsub;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckJson(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str(), text.size());
  Check(!doc.HasParseError() && doc.IsObject());
}

bool HasNaN(const DataMessage& message) {
  for (const DataSetMessage& dsm : message.messages) {
    for (const Field& field : dsm.fields) {
      const opcua::Variant& v = field.value.value;
      if ((v.type == opcua::BuiltinType::Float || v.type == opcua::BuiltinType::Double) &&
          std::isnan(opcua::ScalarDouble(v.scalar)))
        return true;
    }
  }
  return false;
}

const PublisherIdentity kIdentity{"fuzz", "opcua"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  DataMessage message;
  if (DecodeRecord(bytes, message)) {
    const std::string again = EncodeRecord(message);
    DataMessage back;
    Check(DecodeRecord(again, back));
    Check(EncodeRecord(back) == again);
    Check(again == bytes || HasNaN(message));
    if (!HasNaN(message)) Check(back == message);
    const std::string json = EncodeDataMessage(kIdentity, "id", message);
    Check(json == EncodeDataMessage(kIdentity, "id", back));
    CheckJson(json);
    for (const DataSetMessage& dsm : message.messages) {
      for (const Field& field : dsm.fields) {
        DateTimeText(field.value.sourceTimestamp);
        StatusSymbol(field.value.status);
      }
    }
    TopicLevel(message.writerName);
  }

  MetaDataMessage meta;
  if (DecodeRecord(bytes, meta)) {
    const std::string again = EncodeRecord(meta);
    Check(again == bytes);
    MetaDataMessage back;
    Check(DecodeRecord(again, back) && back == meta);
    CheckJson(EncodeMetaDataMessage(kIdentity, "id", meta));
    CheckJson(EncodeStatusMessage(PublisherIdentity{meta.writerName, "p"}, meta.writerName, PubSubState::Error));
  }
  return 0;
}
