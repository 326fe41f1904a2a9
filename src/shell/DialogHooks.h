#pragma once

// How a dialog shows a message box and runs a dialog of its own. The main
// window hands its own (the tests answer them from a script); without them
// the plain Qt boxes run.

#include <QDialog>
#include <QMessageBox>
#include <functional>

namespace commands {
struct Context;
}

struct DialogHooks {
  std::function<void(QWidget* parent, const QString& text)> showMessage;
  std::function<int(QDialog& dialog)> exec;
  // The commands' context (src/commands); null for a dialog made without
  // the window.
  commands::Context* commands = nullptr;

  void Message(QWidget* parent, const QString& text) const {
    if (showMessage)
      showMessage(parent, text);
    else
      QMessageBox::information(parent, parent != nullptr ? parent->windowTitle() : QString(), text);
  }
  int Exec(QDialog& dialog) const { return exec ? exec(dialog) : dialog.exec(); }
};
