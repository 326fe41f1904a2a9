#include "shell/GrpPropertyDialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/SharedDefs.h"
#include "shell/ProcessThread.h"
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
  if (typed.empty()) return Refuse("Name is empty");
  const std::string name = m_pGroup ? SanitizeOpcName(typed) : typed;
  if (!m_pGroup || typed == m_pGroup->GetName() || name == m_pGroup->GetName()) {
    m_pResultNode = m_pGroup;
    accept();
    return;
  }
  // Siblings are the groups of the same parent (the device, or the group a
  // module sits in).
  auto* parent = dynamic_cast<CNODE*>(m_pGroup->m_pParent);
  if (parent == nullptr) return Refuse("Duplicate name!");
  for (const auto& sibling : parent->GetGroups())
    if (sibling->GetName() == name) return Refuse("Duplicate name!");

  CProcessThread job(CProcessThread::MODE_RENAME_GROUP);
  job.m_pNode = m_pGroup;
  job.m_strText = name;
  job.RunAndWait();
  if (job.m_pResultNode) parent->DeleteGroupAt(parent->IndexOfGroup(m_pGroup.get()));
  m_pResultNode = job.m_pResultNode;
  if (m_pResultNode)
    accept();
  else
    reject();
}

void TfrmGrpProperty::btnCancelClick() { reject(); }
