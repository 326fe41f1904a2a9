#pragma once

// TfrmDevProperty: renames a device. A new name makes a copy of the device
// under that name (a dialog job) and deletes the old one, so every item
// below it gets a new item id.

#include <QDialog>
#include <memory>

#include "shell/DialogHooks.h"

class QLabel;
class QLineEdit;
class QPushButton;
class CDEVICE;
class CNODE;

class TfrmDevProperty : public QDialog {
 public:
  TfrmDevProperty(QWidget* owner, std::shared_ptr<CDEVICE> device, DialogHooks hooks = {});

  void btnOKClick();
  void btnCancelClick();
  // The device after the dialog: itself, its renamed copy, or null.
  std::shared_ptr<CNODE> GetResultNode() const { return m_pResultNode; }

  QLineEdit* etName;
  QLabel* lbIP;
  QLabel* lbMAC;
  QPushButton* btnOK;
  QPushButton* btnCancel;

 private:
  void FormCreate();
  void Refuse(const QString& text);

  std::shared_ptr<CDEVICE> m_pDevice;
  std::shared_ptr<CNODE> m_pResultNode;
  DialogHooks m_hooks;
};
