#pragma once

// What a command answers: done (with the message the window shows after
// it, if any), refused with the window's reason and the field it is about,
// not found, a question to confirm first, or failed in its effect. Both
// faces read it: the window shows the text in its message box or beside
// the field, the console's API answers it with a status code.

#include <memory>
#include <optional>
#include <string>

class CNODE;

namespace commands {

enum class Outcome {
  Done,               // 200
  Refused,            // 400: bad input, nothing changed
  NotFound,           // 404: the thing named does not exist
  NeedsConfirmation,  // 409: asks first ("confirm": true in the API)
  Failed,             // 500: the input was good, the effect failed
  Busy,               // 503: another command holds the server
};

// A file a command hands back (an export).
struct Download {
  std::string fileName;
  std::string contentType;
  std::string content;
};

struct Result {
  Outcome outcome = Outcome::Done;
  // Done: the message the window shows afterwards ("" for none); otherwise
  // the reason or the question, in the window's words.
  std::string text;
  // The input the refusal is about ("name", "file", ...); "" for none.
  std::string field;
  // More about a failure than the window's message says (an import's
  // reason); the API answers it beside the text, the log has it too.
  std::string detail;
  std::optional<Download> download;
  // The node the window selects afterwards (a renamed device or group).
  std::shared_ptr<CNODE> node;

  bool IsDone() const { return outcome == Outcome::Done; }

  static Result Ok(std::string message = {}) { return Result{Outcome::Done, std::move(message), {}, {}, {}, {}}; }
  static Result Refuse(std::string reason, std::string field = {}) {
    return Result{Outcome::Refused, std::move(reason), std::move(field), {}, {}, {}};
  }
  static Result Missing(std::string what, std::string field = {}) {
    return Result{Outcome::NotFound, std::move(what), std::move(field), {}, {}, {}};
  }
  static Result Confirm(std::string question) {
    return Result{Outcome::NeedsConfirmation, std::move(question), "confirm", {}, {}, {}};
  }
  static Result Fail(std::string message, std::string detail = {}) {
    return Result{Outcome::Failed, std::move(message), {}, std::move(detail), {}, {}};
  }
  static Result Busy(std::string why) { return Result{Outcome::Busy, std::move(why), {}, {}, {}, {}}; }
};

}  // namespace commands
