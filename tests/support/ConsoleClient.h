#pragma once

// A client of the web console for the tests: its JSON answers parsed, and
// its event stream read on a thread of its own (cpp-httplib's HTTPS client,
// trusting the console's certificate only).

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pubsub/RapidJson.h"

namespace corvel_test {

inline rapidjson::Document ParseJson(const std::string& text) {
  rapidjson::Document document;
  document.Parse(text.c_str());
  return document;
}

// What an event stream brought, read on a thread of its own.
class StreamReader {
 public:
  StreamReader(int port, const std::string& caFile, const std::string& cookie)
      : StreamReader(port, caFile, httplib::Headers{{"Cookie", cookie}}) {}
  StreamReader(int port, const std::string& caFile, const httplib::Headers& headers) {
    m_thread = std::thread([this, port, caFile, headers] {
      httplib::SSLClient client("127.0.0.1", port);
      client.set_ca_cert_path(caFile.c_str());
      client.enable_server_certificate_verification(true);
      client.set_read_timeout(60, 0);
      auto result = client.Get("/api/events", headers, [this](const char* data, size_t length) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_text.append(data, length);
        m_wake.notify_all();
        return !m_stop;
      });
      std::lock_guard<std::mutex> lock(m_mutex);
      m_status = result ? result->status : -1;
      m_ended = true;
      m_wake.notify_all();
    });
  }
  ~StreamReader() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_thread.join();
  }
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // Waits until what came holds text; false when the stream ended first or
  // the time ran out.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_wake.wait_for(lock, timeout, [&] { return m_text.find(text) != std::string::npos; });
  }
  // Waits until what came satisfies done(text).
  template <typename Done>
  bool WaitUntil(Done done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_wake.wait_for(lock, timeout, [&] { return done(std::as_const(m_text)); });
  }
  bool WaitEnded(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_wake.wait_for(lock, timeout, [&] { return m_ended; });
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_text;
  }
  // The events so far: {name, id, data}.
  struct Event {
    std::string name;
    uint64_t id = 0;
    std::string data;
  };
  std::vector<Event> Events() {
    const std::string text = Text();
    std::vector<Event> events;
    size_t start = 0, end;
    while ((end = text.find("\n\n", start)) != std::string::npos) {
      Event event;
      size_t line = start;
      while (line < end) {
        size_t stop = text.find('\n', line);
        if (stop == std::string::npos || stop > end) stop = end;
        const std::string field = text.substr(line, stop - line);
        if (field.rfind("event: ", 0) == 0) event.name = field.substr(7);
        if (field.rfind("id: ", 0) == 0) event.id = std::stoull(field.substr(4));
        if (field.rfind("data: ", 0) == 0) event.data = field.substr(6);
        line = stop + 1;
      }
      if (!event.name.empty()) events.push_back(event);
      start = end + 2;
    }
    return events;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::string m_text;
  bool m_stop = false;
  bool m_ended = false;
  int m_status = 0;
  std::thread m_thread;
};

}  // namespace corvel_test
