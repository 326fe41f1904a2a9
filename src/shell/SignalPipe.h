#pragma once

// SIGTERM and SIGINT reach the main thread's event loop: the handler only
// writes the signal number into a pipe, whose read end a socket notifier
// watches. Nothing else runs inside the signal handler.

#include <QObject>
#include <functional>

class QSocketNotifier;

class CSignalPipe : public QObject {
 public:
  using Handler = std::function<void(int signal)>;

  // Installs the handlers; the previous ones come back with the destructor.
  explicit CSignalPipe(Handler handler, QObject* parent = nullptr);
  ~CSignalPipe() override;
  CSignalPipe(const CSignalPipe&) = delete;
  CSignalPipe& operator=(const CSignalPipe&) = delete;

  bool IsInstalled() const { return m_bInstalled; }

 private:
  void OnReadable();

  Handler m_handler;
  QSocketNotifier* m_pNotifier = nullptr;
  bool m_bInstalled = false;
};
