#include "console/CommandRoutes.h"

#include <exception>

#include "console/Json.h"
#include "platform/MainThread.h"

namespace console {

namespace {

// A command that found another one running on the main thread asks again
// after this long.
constexpr auto kRetryPause = std::chrono::milliseconds(20);

}  // namespace

// One command handed to the main thread; shared by the request's thread and
// the calls posted to the main thread, which may outlive the request.
struct CommandRunner::Call {
  explicit Call(Job j) : job(std::move(j)) {}
  Job job;
  // Under the runner's mutex.
  bool posted = false;     // a call to the main thread is on its way
  bool cancelled = false;  // the request gave up before it began
  bool started = false;
  bool done = false;
  commands::Result result;
};

// What the runner shares with the calls it posts, which may outlive it (a
// call still queued when the console has gone finds itself cancelled).
struct CommandRunner::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::set<std::shared_ptr<Call>> calls;  // the requests waiting
  std::atomic<size_t> putOff{0};
};

CommandRunner::CommandRunner(commands::Context* context, std::chrono::milliseconds startWait)
    : m_context(context), m_startWait(startWait), m_shared(std::make_shared<Shared>()) {}

CommandRunner::~CommandRunner() { Stop(); }

size_t CommandRunner::PutOff() const { return m_shared->putOff.load(); }

void CommandRunner::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->stopping = true;
    // A call still on its way to the main thread does nothing there.
    for (const auto& call : m_shared->calls)
      if (!call->started) call->cancelled = true;
  }
  m_shared->wake.notify_all();
}

commands::Result CommandRunner::Run(Job job) {
  if (m_context == nullptr) return commands::Result::Busy("the server gives the console no commands");
  auto call = std::make_shared<Call>(std::move(job));
  const std::shared_ptr<Shared> shared = m_shared;
  commands::Context* context = m_context;
  // On the main thread: the command runs unless the request gave up, or
  // waits for its turn while another command runs (this call may come in
  // while that one keeps the main thread's events going).
  auto onMainThread = [shared, call, context] {
    bool start = false;
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      call->posted = false;
      if (call->cancelled) return;
      start = !commands::CommandScope::Active();
      if (start)
        call->started = true;
      else
        ++shared->putOff;
    }
    shared->wake.notify_all();
    if (!start) return;
    commands::Result result;
    try {
      const commands::CommandScope scope;
      const commands::ConsoleCommandScope console;
      result = call->job(*context);
    } catch (const std::exception& e) {
      result = commands::Result::Fail("The command failed", e.what());
    }
    // The console needs no node, and a node goes on the main thread.
    result.node.reset();
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      call->result = std::move(result);
      call->done = true;
    }
    shared->wake.notify_all();
  };

  std::unique_lock<std::mutex> lock(shared->mutex);
  if (shared->stopping) return commands::Result::Busy("the console is stopping");
  shared->calls.insert(call);
  const auto deadline = std::chrono::steady_clock::now() + m_startWait;
  while (!call->started) {
    if (shared->stopping || std::chrono::steady_clock::now() >= deadline) {
      call->cancelled = true;
      shared->calls.erase(call);
      return commands::Result::Busy(shared->stopping ? "the console is stopping"
                                                     : "another command keeps the server busy; try again");
    }
    if (!call->posted) {
      call->posted = true;
      lock.unlock();
      platform::PostToMainThreadEvent(onMainThread);
      lock.lock();
      continue;
    }
    // Woken when the call ran (or found the main thread busy), or at the
    // retry pause.
    shared->wake.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + kRetryPause));
  }
  // The command has begun: it ends on the main thread.
  shared->wake.wait(lock, [&] { return call->done || shared->stopping; });
  shared->calls.erase(call);
  if (!call->done) return commands::Result::Busy("the console is stopping; the command goes on");
  return call->result;
}

CommandRequest::CommandRequest(const Caller& caller_, commands::Actor actor_, CommandRunner& runner, std::string body,
                               std::map<std::string, std::string> params, std::vector<std::string> pathParts)
    : caller(caller_),
      actor(std::move(actor_)),
      m_runner(runner),
      m_body(std::move(body)),
      m_params(std::move(params)),
      m_pathParts(std::move(pathParts)) {}

bool CommandRequest::ReadJson() {
  if (m_jsonRead) return m_json.IsObject();
  m_jsonRead = true;
  if (m_body.empty()) {
    m_json.SetObject();
    return true;
  }
  m_json.Parse(m_body.data(), m_body.size());
  if (m_json.HasParseError() || !m_json.IsObject()) {
    m_error = commands::Result::Refuse("the body is not a JSON object");
    return false;
  }
  return true;
}

bool CommandRequest::Text(const char* key, std::string& out) {
  std::optional<std::string> value;
  if (!OptionalText(key, value)) return false;
  if (!value) {
    m_error = commands::Result::Refuse(std::string(key) + " is missing", key);
    return false;
  }
  out = std::move(*value);
  return true;
}

bool CommandRequest::OptionalText(const char* key, std::optional<std::string>& out) {
  if (!ReadJson()) return false;
  if (!m_json.HasMember(key) || m_json[key].IsNull()) {
    out.reset();
    return true;
  }
  const rapidjson::Value& value = m_json[key];
  if (!value.IsString()) {
    m_error = commands::Result::Refuse(std::string(key) + " is not text", key);
    return false;
  }
  out = std::string(value.GetString(), value.GetStringLength());
  return true;
}

bool CommandRequest::Integer(const char* key, int64_t& out) {
  if (!ReadJson()) return false;
  if (!m_json.HasMember(key)) {
    m_error = commands::Result::Refuse(std::string(key) + " is missing", key);
    return false;
  }
  const rapidjson::Value& value = m_json[key];
  if (!value.IsInt64()) {
    m_error = commands::Result::Refuse(std::string(key) + " is not a whole number", key);
    return false;
  }
  out = value.GetInt64();
  return true;
}

bool CommandRequest::Confirmed() {
  if (!ReadJson()) return false;
  return m_json.HasMember("confirm") && m_json["confirm"].IsBool() && m_json["confirm"].GetBool();
}

std::string CommandRequest::Param(const std::string& name) const {
  auto it = m_params.find(name);
  return it == m_params.end() ? std::string() : it->second;
}

std::string CommandRequest::PathPart(size_t index) const {
  return index < m_pathParts.size() ? m_pathParts[index] : std::string();
}

int StatusOf(const commands::Result& result) {
  switch (result.outcome) {
    case commands::Outcome::Done:
      return 200;
    case commands::Outcome::Refused:
      return 400;
    case commands::Outcome::NotFound:
      return 404;
    case commands::Outcome::NeedsConfirmation:
      return 409;
    case commands::Outcome::Failed:
      return 500;
    case commands::Outcome::Busy:
      return 503;
  }
  return 500;
}

std::string ResultJson(const commands::Result& result) {
  JsonBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  if (result.IsDone()) {
    w.Key("done");
    w.Bool(true);
    if (!result.text.empty()) WriteKeyText(w, "message", result.text);
  } else {
    WriteKeyText(w, "error", result.text);
    if (!result.field.empty()) WriteKeyText(w, "field", result.field);
  }
  if (!result.detail.empty()) WriteKeyText(w, "detail", result.detail);
  w.EndObject();
  return TextOf(buffer);
}

}  // namespace console
