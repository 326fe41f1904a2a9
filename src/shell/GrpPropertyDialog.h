#pragma once

// TfrmGrpProperty: renames a group (slot). A new name makes a copy of the
// group beside it (a dialog job) and deletes the old one.

#include <QDialog>
#include <memory>

#include "shell/DialogHooks.h"

class QLineEdit;
class QPushButton;
class CGROUP;
class CNODE;

class TfrmGrpProperty : public QDialog {
 public:
  TfrmGrpProperty(QWidget* owner, std::shared_ptr<CGROUP> group, DialogHooks hooks = {});

  void btnOKClick();
  void btnCancelClick();
  std::shared_ptr<CNODE> GetResultNode() const { return m_pResultNode; }

  QLineEdit* etName;
  QPushButton* btnOK;
  QPushButton* btnCancel;

 private:
  void Refuse(const QString& text);

  std::shared_ptr<CGROUP> m_pGroup;
  // The owning device, held for as long as the dialog works on its group.
  std::shared_ptr<CNODE> m_pDevice;
  std::shared_ptr<CNODE> m_pResultNode;
  DialogHooks m_hooks;
};
