#pragma once

// The three settings dialogs with one number: the active-tag listen port,
// the heartbeat tolerance and the output control time-out. OK stores the
// number in its global and in the settings store at once.

#include <QDialog>
#include <memory>

class QLabel;
class QPushButton;
class QSpinBox;
class CIODEVLIST;
namespace commands {
struct Context;
}

// The common form: a caption, a text, the spin edit, an optional unit
// text, OK and Cancel. Enter in the spin edit does nothing. OK runs the
// command (src/commands) in the window's context when one is given (the
// listener moved, the menu updated), else in one of its own.
class TfmSpinDialog : public QDialog {
 public:
  QSpinBox* CSpinEdit1;
  QPushButton* btnOK;
  QPushButton* btnCancel;

 protected:
  TfmSpinDialog(QWidget* owner, const QString& caption, const QString& text, int minimum, int maximum,
                const QString& unit);
  // Stores the value; the dialog then closes with OK.
  virtual void btnOKClick() = 0;
  // The commands' context: the window's, or one of the dialog's own.
  commands::Context& Commands();
  void SetCommands(commands::Context* context) { m_commands = context; }

 private:
  commands::Context* m_commands = nullptr;
  std::shared_ptr<commands::Context> m_ownCommands;
};

class TfmMsgPort : public TfmSpinDialog {
 public:
  explicit TfmMsgPort(QWidget* owner = nullptr, commands::Context* context = nullptr);
  void btnOKClick() override;
};

class TfmHBTolerance : public TfmSpinDialog {
 public:
  explicit TfmHBTolerance(QWidget* owner = nullptr, commands::Context* context = nullptr);
  void btnOKClick() override;
};

class TfmTimeout : public TfmSpinDialog {
 public:
  // OK pushes the new time-out to every device of devList (may be null).
  TfmTimeout(CIODEVLIST* devList, QWidget* owner = nullptr, commands::Context* context = nullptr);
  void btnOKClick() override;
};
