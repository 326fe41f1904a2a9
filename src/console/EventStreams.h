#pragma once

// The event streams of the console (GET /api/events, Server-Sent Events).
// The feeds (the items, the log, the devices) append texts that each encodes
// once and shares between the streams; each stream's HTTP thread takes them
// in order and writes them to its reader. A feed never waits for a reader:
// what waits in a stream is bounded, and a stream whose reader falls further
// behind than the limit is cut off, said once in the log.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace console {

using LogSink = std::function<void(const std::string& line)>;

class EventStream {
 public:
  using Text = std::shared_ptr<const std::string>;

  EventStream(std::string peer, std::string user, std::string sessionKey);
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  const std::string& Peer() const { return m_peer; }
  const std::string& User() const { return m_user; }
  // The login session (or HTTP Basic credentials) the stream belongs to.
  const std::string& SessionKey() const { return m_sessionKey; }

  // The stream's HTTP thread: waits up to wait for texts and moves them to
  // out, in order. False once the stream has ended (cut, its session ended,
  // the console stops): the thread then ends the response.
  bool Take(std::vector<Text>& out, std::chrono::milliseconds wait);
  // The socket the stream's HTTP thread writes to, while it writes: an end
  // shuts it down, so that a write waiting for a reader that takes nothing
  // returns at once.
  void Attach(int socket);
  void Detach();
  bool Ended() const;
  // Bytes waiting for the reader.
  size_t Backlog() const;

 private:
  friend class EventStreams;
  // False when the text would take the backlog past limit (nothing queued).
  bool Push(const Text& text, size_t limit);
  void End();

  const std::string m_peer;
  const std::string m_user;
  const std::string m_sessionKey;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<Text> m_queue;
  size_t m_bytes = 0;
  bool m_ended = false;
  int m_socket = -1;
};

class EventStreams {
 public:
  using Text = EventStream::Text;

  // maxStreams: streams open at once; backlogLimit: bytes a stream may hold
  // for its reader before it is cut off.
  EventStreams(size_t maxStreams, size_t backlogLimit, LogSink log);
  EventStreams(const EventStreams&) = delete;
  EventStreams& operator=(const EventStreams&) = delete;

  // A new stream whose first text is first; null when maxStreams are open
  // or the streams have ended.
  std::shared_ptr<EventStream> Open(std::string peer, std::string user, std::string sessionKey, const Text& first);
  // The stream's HTTP thread is done with it.
  void Close(const std::shared_ptr<EventStream>& stream);
  // Appends the text to every open stream. A stream it would take past the
  // backlog limit is cut off instead (and said in the log).
  void Publish(const Text& text);
  // Ends the streams of a login session (logout, expiry, a removed user).
  void EndSession(const std::string& sessionKey);
  // Ends every stream; none opens from now on.
  void EndAll();

  size_t Count() const;
  size_t BacklogLimit() const { return m_backlogLimit; }
  // Streams cut off for a reader that fell behind, since the start.
  uint64_t CutCount() const;

 private:
  const size_t m_maxStreams;
  const size_t m_backlogLimit;
  const LogSink m_log;
  mutable std::mutex m_mutex;
  std::vector<std::shared_ptr<EventStream>> m_streams;
  bool m_ended = false;
  uint64_t m_cut = 0;
};

// The text of one Server-Sent Event: "event: <name>\n" (id: <id>\n when id
// is given) "data: <data>\n\n". data must hold no line break (JSON does not).
std::string EventText(const char* name, const std::string& data, uint64_t id = 0);

}  // namespace console
