#pragma once

// The console's side of the commands (src/commands): the routes that run a
// command, registered from a source file per group of commands
// (RegisterTreeCommands, ...), and the hand-off of each command to the
// main thread, where the window's commands run too.
//
// A route's handler runs on the request's thread after the frame's checks
// (a session or HTTP Basic; the operator role, else 403 and one log line;
// for a cookie session a request that changes state must come from the
// console's own origin or carry the session's form token; a JSON body of
// at most 64 KiB, a file of at most kMaxUploadBytes). It reads its input
// from the CommandRequest, answers 400 for input it cannot read, and runs
// its command through Run, which hands the command to the main thread once
// no other command runs there and waits for its result (a bounded wait for
// its start, 503 when the server stays busy). The frame turns the Result
// into the answer: 200 {"done": true, "message": ...} (or the file of a
// download), and {"error": <the window's text>, "field": ...} with 400,
// 404, 409 (confirm first), 500 or 503.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands/Actor.h"
#include "commands/ConfigCommands.h"
#include "commands/Context.h"
#include "commands/Result.h"
#include "console/Logins.h"
#include "pubsub/RapidJson.h"

namespace console {

// The largest file an import takes.
inline constexpr size_t kMaxUploadBytes = commands::kMaxImportBytes;
// The largest JSON body of a command.
inline constexpr size_t kMaxCommandBody = 64 * 1024;

// Hands commands to the main thread, one at a time with the window's.
class CommandRunner {
 public:
  using Job = std::function<commands::Result(commands::Context&)>;

  // context: null when the program gives the console no commands (they
  // answer 503). startWait: how long a command may wait for its turn.
  CommandRunner(commands::Context* context, std::chrono::milliseconds startWait);
  ~CommandRunner();
  CommandRunner(const CommandRunner&) = delete;
  CommandRunner& operator=(const CommandRunner&) = delete;

  // Runs job on the main thread and waits for its result. The job must own
  // what it uses (capture by value): a request that gives up (the console
  // stops) leaves it behind.
  commands::Result Run(Job job);
  // Requests waiting from now on answer 503; a command that has begun on
  // the main thread still ends there.
  void Stop();
  bool Available() const { return m_context != nullptr; }
  // How often a command found another one running on the main thread and
  // waited for its turn (tests follow it).
  size_t PutOff() const;

 private:
  struct Call;
  struct Shared;
  commands::Context* const m_context;
  const std::chrono::milliseconds m_startWait;
  const std::shared_ptr<Shared> m_shared;
};

// One request to a command's route.
class CommandRequest {
 public:
  CommandRequest(const Caller& caller, commands::Actor actor, CommandRunner& runner, std::string body,
                 std::map<std::string, std::string> params, std::vector<std::string> pathParts);

  const Caller& caller;
  const commands::Actor actor;

  // The JSON body, read on first use; false (and the error answered) when
  // it is not an object.
  bool ReadJson();
  // Members of the JSON body. Text: false (the error set) when required
  // and missing, or present and not a string. Confirmed: "confirm": true.
  bool Text(const char* key, std::string& out);
  bool OptionalText(const char* key, std::optional<std::string>& out);
  bool Integer(const char* key, int64_t& out);
  bool Confirmed();
  // The raw body (a file's bytes).
  const std::string& Body() const { return m_body; }
  // A query parameter; "" when absent.
  std::string Param(const std::string& name) const;
  // The path's captured parts (the route's regex groups), from 1.
  std::string PathPart(size_t index) const;

  // Runs the command on the main thread (see CommandRunner::Run).
  commands::Result Run(CommandRunner::Job job) { return m_runner.Run(std::move(job)); }
  // The answer to bad input found while reading it.
  const commands::Result& Error() const { return m_error; }

 private:
  CommandRunner& m_runner;
  std::string m_body;
  std::map<std::string, std::string> m_params;
  std::vector<std::string> m_pathParts;
  rapidjson::Document m_json;
  bool m_jsonRead = false;
  commands::Result m_error;
};

// The command routes, as their groups register them.
class CommandRoutes {
 public:
  enum class Body { Json, File, None };
  using Handler = std::function<commands::Result(CommandRequest&)>;
  struct Route {
    std::string method;  // "POST", "PUT", "DELETE", or "GET" for a download
    std::string path;    // a regex as cpp-httplib takes it
    Body body;
    Handler handler;
  };

  void Add(const char* method, const char* path, Handler handler, Body body = Body::Json) {
    m_routes.push_back(Route{method, path, body, std::move(handler)});
  }
  const std::vector<Route>& Routes() const { return m_routes; }

 private:
  std::vector<Route> m_routes;
};

// The status code of a command's result.
int StatusOf(const commands::Result& result);
// {"done":true,"message":...} or {"error":...,"field":...,"detail":...}.
std::string ResultJson(const commands::Result& result);

// The groups of commands, each in a file of its own.
// Tags, groups, devices, the sort orders, import, export and the save.
void RegisterTreeCommands(CommandRoutes& routes);
// The server's administration: listeners, settings, users, certificates,
// the service (AdminCommandRoutes.cpp).
void RegisterAdminCommands(CommandRoutes& routes);

}  // namespace console
