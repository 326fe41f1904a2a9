#pragma once

// The three settings dialogs with one number: the active-tag listen port,
// the heartbeat tolerance and the output control time-out. OK stores the
// number in its global and in the settings store at once.

#include <QDialog>

class QLabel;
class QPushButton;
class QSpinBox;
class CIODEVLIST;

// The common form: a caption, a text, the spin edit, an optional unit
// text, OK and Cancel. Enter in the spin edit does nothing.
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
};

class TfmMsgPort : public TfmSpinDialog {
 public:
  explicit TfmMsgPort(QWidget* owner = nullptr);
  void btnOKClick() override;
};

class TfmHBTolerance : public TfmSpinDialog {
 public:
  explicit TfmHBTolerance(QWidget* owner = nullptr);
  void btnOKClick() override;
};

class TfmTimeout : public TfmSpinDialog {
 public:
  // OK pushes the new time-out to every device of devList (may be null).
  explicit TfmTimeout(CIODEVLIST* devList, QWidget* owner = nullptr);
  void btnOKClick() override;

 private:
  CIODEVLIST* m_pDevList;
};
