/*
 * Shows a device's name for editing beside its read-only IP and MAC, and on OK hands the typed
 * name to commands::RenameDevice in the hooks' command context. A refused or busy rename keeps the
 * dialog open with a message and OK enabled again. Any other result that is not done rejects the
 * dialog. A done result keeps the returned node for GetResultNode and accepts.
 */
#include "shell/DevPropertyDialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/SharedDefs.h"
#include "commands/TreeCommands.h"
#include "devices/Device.h"
#include "devices/IODevList.h"

namespace {
constexpr int kDeviceNameLength = 90;
}

TfrmDevProperty::TfrmDevProperty(QWidget* owner, std::shared_ptr<CDEVICE> device, DialogHooks hooks)
    : QDialog(owner), m_pDevice(std::move(device)), m_hooks(std::move(hooks)) {
  setWindowTitle("Device Property");
  etName = new QLineEdit();
  etName->setMaxLength(kDeviceNameLength);
  lbIP = new QLabel();
  lbMAC = new QLabel();
  auto* form = new QFormLayout();
  form->addRow("Name :", etName);
  form->addRow("IP :", lbIP);
  form->addRow("MAC :", lbMAC);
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
  FormCreate();
}

void TfrmDevProperty::FormCreate() {
  // Without a device every field stays empty, and OK then accepts any non-empty name without
  // running a command.
  if (!m_pDevice) return;
  etName->setText(QString::fromStdString(m_pDevice->GetName()));
  lbMAC->setText(QString::fromStdString(MacToScreenText(m_pDevice->m_MAC)));
  lbIP->setText(QString::fromStdString(m_pDevice->GetConnStr()));
}

void TfrmDevProperty::Refuse(const QString& text) {
  etName->setFocus();
  m_hooks.Message(this, text);
  btnOK->setEnabled(true);
}

void TfrmDevProperty::btnOKClick() {
  // OK stays disabled while the rename runs; only Refuse turns it back on, because the other paths
  // close the dialog.
  btnOK->setEnabled(false);
  const std::string typed = etName->text().toStdString();
  // Example: no device and the name "Pump" gives accept with a null result node and no command
  // run.
  if (!m_pDevice && !typed.empty()) {
    accept();
    return;
  }
  const commands::Result result = commands::RenameDevice(m_hooks.commands, commands::Actor::Window(), m_pDevice, typed);
  if (result.outcome == commands::Outcome::Refused || result.outcome == commands::Outcome::Busy)
    return Refuse(QString::fromStdString(result.text));
  if (!result.IsDone()) {
    // Deleted by someone else while the dialog waited, or the copy failed
    // (logged): the dialog closes.
    reject();
    return;
  }
  // m_pResultNode is set only on this path; after a refusal, a rejection or Cancel it stays null.
  m_pResultNode = result.node;
  accept();
}

void TfrmDevProperty::btnCancelClick() { reject(); }
