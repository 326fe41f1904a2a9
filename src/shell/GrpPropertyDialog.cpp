#include "shell/GrpPropertyDialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/SharedDefs.h"
#include "commands/TreeCommands.h"
#include "tree/DeviceNode.h"
#include "tree/Group.h"

namespace {
constexpr int kGroupNameLength = 90;
}

TfrmGrpProperty::TfrmGrpProperty(QWidget* owner, std::shared_ptr<CGROUP> group, DialogHooks hooks)
    : QDialog(owner), m_pGroup(std::move(group)), m_hooks(std::move(hooks)) {
  setWindowTitle("Slot Property");
  etName = new QLineEdit();
  etName->setMaxLength(kGroupNameLength);
  auto* form = new QFormLayout();
  form->addRow("Name :", etName);
  btnOK = new QPushButton("OK");
  btnOK->setDefault(true);
  btnCancel = new QPushButton("Cancel");
  auto* buttons = new QDialogButtonBox();
  buttons->addButton(btnOK, QDialogButtonBox::ActionRole);
  buttons->addButton(btnCancel, QDialogButtonBox::RejectRole);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(buttons);
  connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });
  if (m_pGroup) {
    m_pDevice = PinNode(static_cast<CNODE*>(m_pGroup->m_pDevice));
    etName->setText(QString::fromStdString(m_pGroup->GetName()));
  }
}

void TfrmGrpProperty::Refuse(const QString& text) {
  etName->setFocus();
  m_hooks.Message(this, text);
  btnOK->setEnabled(true);
}

void TfrmGrpProperty::btnOKClick() {
  btnOK->setEnabled(false);
  const std::string typed = etName->text().toStdString();
  if (!m_pGroup && !typed.empty()) {
    accept();
    return;
  }
  const commands::Result result = commands::RenameGroup(m_hooks.commands, commands::Actor::Window(), m_pGroup, typed);
  if (result.outcome == commands::Outcome::Refused || result.outcome == commands::Outcome::Busy)
    return Refuse(QString::fromStdString(result.text));
  m_pResultNode = result.node;
  if (result.IsDone())
    accept();
  else
    reject();
}

void TfrmGrpProperty::btnCancelClick() { reject(); }
