#pragma once

// TfrmTagProperity: a tag's name, description and unit; "Get Alias Name"
// reads the channel's alias text from the device (a dialog job); a test
// panel sets a value by hand.

#include <QDialog>
#include <memory>

#include "shell/DialogHooks.h"

class QLineEdit;
class QPushButton;
class QWidget;
class CNODE;
class CTAG;

class TfrmTagProperity : public QDialog {
 public:
  TfrmTagProperity(QWidget* owner, std::shared_ptr<CNODE> node, std::shared_ptr<CTAG> tag, DialogHooks hooks = {});

  void btnOKClick();
  void btnCancelClick();
  void btnAliasClick();
  void btnValueClick();
  // Set by OK.
  bool IsAccepted() const { return m_bAccepted; }

  QLineEdit* etName;
  QLineEdit* etDescrip;
  QLineEdit* etUnit;
  QPushButton* btnAlias;
  QPushButton* btnOK;
  QPushButton* btnCancel;
  QWidget* pnlTagTest;
  QLineEdit* etValue;
  QPushButton* btnValue;

 private:
  void FormCreate();

  std::shared_ptr<CNODE> m_pNode;
  std::shared_ptr<CTAG> m_pTag;
  bool m_bAccepted = false;
  DialogHooks m_hooks;
};
