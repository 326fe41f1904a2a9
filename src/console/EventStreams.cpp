/*
 * Fans server-sent event texts out to one stream per client. Publish pushes each shared text into
 * every open stream's queue, and an HTTP thread drains its stream with Take and writes to the
 * socket it registered with Attach. A stream whose queued bytes would pass the backlog limit is
 * ended, dropped from the registry, counted and logged. Ending a stream, whether by Close,
 * EndSession or EndAll, clears its queue and shuts its socket down so that a blocked write
 * returns. The registry's lock is taken before a stream's own lock, never after, and each End runs
 * outside the registry's lock.
 */
#include "console/EventStreams.h"

#include <sys/socket.h>

#include <algorithm>

namespace console {

EventStream::EventStream(std::string peer, std::string user, std::string sessionKey)
    : m_peer(std::move(peer)), m_user(std::move(user)), m_sessionKey(std::move(sessionKey)) {}

bool EventStream::Take(std::vector<Text>& out, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // Returns on a push, on End, or when wait runs out; a timeout with nothing queued still returns
  // true and adds nothing to out.
  m_wake.wait_for(lock, wait, [this] { return m_ended || !m_queue.empty(); });
  if (m_ended) return false;
  for (auto& text : m_queue) out.push_back(std::move(text));
  m_queue.clear();
  m_bytes = 0;
  return true;
}

void EventStream::Attach(int socket) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_socket = socket;
  // A stream that was ended before its socket arrived shuts that socket down at once.
  if (m_ended && m_socket >= 0) ::shutdown(m_socket, SHUT_RDWR);
}

void EventStream::Detach() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_socket = -1;
}

bool EventStream::Ended() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_ended;
}

size_t EventStream::Backlog() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_bytes;
}

bool EventStream::Push(const Text& text, size_t limit) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An ended stream swallows texts and reports success, so Publish does not cut a stream that is
    // already ending.
    if (m_ended) return true;
    // With a limit of 65536, 60000 bytes queued and a 6000-byte text, the sum of 66000 passes the
    // limit and the text is refused.
    if (m_bytes + text->size() > limit) return false;
    m_queue.push_back(text);
    m_bytes += text->size();
  }
  m_wake.notify_one();
  return true;
}

void EventStream::End() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_ended) return;
    m_ended = true;
    m_queue.clear();
    m_bytes = 0;
    // The socket stays the HTTP thread's: it is only shut down here, which
    // ends a write that waits for the reader; the thread closes it.
    if (m_socket >= 0) ::shutdown(m_socket, SHUT_RDWR);
  }
  m_wake.notify_all();
}

EventStreams::EventStreams(size_t maxStreams, size_t backlogLimit, LogSink log)
    : m_maxStreams(maxStreams), m_backlogLimit(backlogLimit), m_log(std::move(log)) {}

std::shared_ptr<EventStream> EventStreams::Open(std::string peer, std::string user, std::string sessionKey,
                                                const Text& first) {
  auto stream = std::make_shared<EventStream>(std::move(peer), std::move(user), std::move(sessionKey));
  std::lock_guard<std::mutex> lock(m_mutex);
  // After EndAll no stream opens again, and a full registry also answers null.
  if (m_ended || m_streams.size() >= m_maxStreams) return nullptr;
  // SIZE_MAX lets the first text in whatever its size.
  if (first) stream->Push(first, SIZE_MAX);
  m_streams.push_back(stream);
  return stream;
}

void EventStreams::Close(const std::shared_ptr<EventStream>& stream) {
  stream->End();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_streams.erase(std::remove(m_streams.begin(), m_streams.end(), stream), m_streams.end());
}

void EventStreams::Publish(const Text& text) {
  // Null or empty texts are dropped before any stream sees them.
  if (!text || text->empty()) return;
  std::vector<std::shared_ptr<EventStream>> cut;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_streams.begin(); it != m_streams.end();) {
      if ((*it)->Push(text, m_backlogLimit)) {
        ++it;
        continue;
      }
      cut.push_back(*it);
      it = m_streams.erase(it);
      ++m_cut;
    }
  }
  // Said after the lock: the log may come back here with its own event.
  for (const auto& stream : cut) {
    stream->End();
    if (m_log) {
      m_log("Web console: the event stream of " + stream->Peer() + " (user \"" + stream->User() +
            "\") was cut off: more than " + std::to_string(m_backlogLimit / 1024) +
            " KB waited for a reader that did not take them");
    }
  }
}

void EventStreams::EndSession(const std::string& sessionKey) {
  std::vector<std::shared_ptr<EventStream>> ended;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_streams.begin(); it != m_streams.end();) {
      if ((*it)->SessionKey() == sessionKey) {
        ended.push_back(*it);
        it = m_streams.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& stream : ended) stream->End();
}

void EventStreams::EndAll() {
  std::vector<std::shared_ptr<EventStream>> ended;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ended = true;
    ended.swap(m_streams);
  }
  for (const auto& stream : ended) stream->End();
}

size_t EventStreams::Count() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_streams.size();
}

uint64_t EventStreams::CutCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_cut;
}

std::string EventText(const char* name, const std::string& data, uint64_t id) {
  std::string text;
  text.reserve(data.size() + 40);
  text += "event: ";
  text += name;
  text += '\n';
  // An id of 0 writes no id line; name "x", data "y" and id 3 give "event: x\nid: 3\ndata: y\n\n".
  if (id != 0) {
    text += "id: ";
    text += std::to_string(id);
    text += '\n';
  }
  text += "data: ";
  text += data;
  text += "\n\n";
  return text;
}

}  // namespace console
