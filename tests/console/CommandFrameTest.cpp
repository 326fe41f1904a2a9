// The console's frame of the commands, without the window: who may send a
// command (a login, the operator role), how large its body may be (64 KiB,
// an import's file 8 MiB, a body of unknown length only where a file goes),
// and a console that the program gave no commands.

#include <string>

#include "ConsoleTestKit.h"

namespace corvel_test {
namespace {

using CommandFrameTest = ConsoleTest;

std::string ErrorOf(const httplib::Result& result) {
  if (!result) return "<no answer>";
  const auto json = ParseJson(result->body);
  return json.IsObject() && json.HasMember("error") ? json["error"].GetString() : result->body;
}

TEST_F(CommandFrameTest, WhoMaySendACommandAndHowLargeItMayBe) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const httplib::Headers anna = {httplib::make_basic_authentication_header("anna", kAnnaPassword)};
  const httplib::Headers otto = {httplib::make_basic_authentication_header("otto", kOttoPassword)};
  const std::string body = R"({"id":"dev.ai0","name":"x"})";
  struct Case {
    const char* what;
    httplib::Headers headers;
    std::string path;
    std::string body;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"no login", {}, "/api/tags/rename", body, 401, "log in first"},
      {"an observer", otto, "/api/tags/rename", body, 403, "operators only"},
      {"an operator, no commands given", anna, "/api/tags/rename", body, 503,
       "the server gives the console no commands"},
      {"a JSON body of 64 KiB", anna, "/api/tags/rename", body + std::string(64 * 1024 - body.size(), ' '), 503,
       "the server gives the console no commands"},
      {"a file over 8 MiB", anna, "/api/config/import?file=a.xlsx", std::string(8 * 1024 * 1024 + 1, 'x'), 413,
       "the body is larger than 8388608 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = Client()->Post(c.path, c.headers, c.body, "application/json");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(ErrorOf(result), c.error);
  }
  // The observer's refusal is logged once, with who and where.
  EXPECT_NE(log.WaitFor({"web console: refused POST /api/tags/rename of otto at 127.0.0.1: operators only"}), "");
  EXPECT_EQ(log.Count("of otto at 127.0.0.1"), 1u);

  // A JSON body over 64 KiB is refused before it is read: 413, or the
  // connection closed while the client still sends; never run.
  auto large = Client()->Post("/api/tags/rename", anna, std::string(64 * 1024 + 1, ' '), "application/json");
  if (large) {
    EXPECT_EQ(large->status, 413);
    EXPECT_EQ(ErrorOf(large), "the body is larger than 65536 bytes");
  }
  // So is a JSON body of unknown length (chunked), in the same way.
  auto chunked = Client()->Post(
      "/api/tags/rename", anna,
      [&](size_t offset, httplib::DataSink& sink) {
        if (offset < 4) sink.write("{}  ", 4);
        sink.done();
        return true;
      },
      "application/json");
  if (chunked) {
    EXPECT_EQ(chunked->status, 413);
    EXPECT_EQ(ErrorOf(chunked), "the body is larger than 65536 bytes");
  }
}

}  // namespace
}  // namespace corvel_test
