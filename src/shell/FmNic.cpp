/*
 * Lists the host's network interfaces by name, each carrying its address as item data, and
 * preselects the one marked as selected. On OK that address goes to commands::SetNetworkInterface.
 * Without a window context the command runs in a fresh local Context and the restart callback is
 * then called; with one, only the command runs. A command that is not done rejects the dialog.
 */
#include "shell/FmNic.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <cstring>

#include "base/Globals.h"
#include "commands/ServerCommands.h"

TfmNIC::TfmNIC(QWidget* owner, std::function<void()> restartResponder, commands::Context* context)
    : QDialog(owner), m_restartResponder(std::move(restartResponder)), m_commands(context) {
  setWindowTitle("Select Host Network Interface");
  auto* layout = new QVBoxLayout(this);
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel("Network Interface :", this));
  cbNIC = new QComboBox(this);
  cbNIC->setEditable(false);
  cbNIC->setMinimumWidth(240);
  row->addWidget(cbNIC, 1);
  layout->addLayout(row);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  btnOK = new QPushButton("OK", this);
  BitBtn1 = new QPushButton("Cancel", this);
  btnOK->setDefault(true);
  buttons->addWidget(btnOK);
  buttons->addWidget(BitBtn1);
  layout->addLayout(buttons);
  connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
  connect(BitBtn1, &QPushButton::clicked, this, &QDialog::reject);
  FormCreate();
}

void TfmNIC::FormCreate() {
  cbNIC->clear();
  int selected = -1;
  for (const commands::NetworkInterface& nic : commands::NetworkInterfaces()) {
    cbNIC->addItem(QString::fromStdString(nic.name), QString::fromStdString(nic.address));
    if (nic.selected) selected = cbNIC->count() - 1;
  }
  // With no entry marked the first one is chosen; an empty list leaves no selection (index -1).
  cbNIC->setCurrentIndex(selected >= 0 ? selected : (cbNIC->count() > 0 ? 0 : -1));
}

void TfmNIC::btnOKClick() {
  // An empty list reaches this check with index -1, so OK then just rejects.
  if (cbNIC->currentIndex() < 0) {
    reject();
    return;
  }
  const std::string ip = cbNIC->currentData().toString().toStdString();
  commands::Context own;
  // own is used only when no window context was passed; it lives just for this call.
  const commands::Result result =
      commands::SetNetworkInterface(m_commands != nullptr ? *m_commands : own, commands::Actor::Window(), ip);
  if (!result.IsDone()) {
    reject();
    return;
  }
  // The responder is restarted here only on the context-less path, and an empty callback is
  // skipped.
  if (m_commands == nullptr && m_restartResponder) m_restartResponder();
  accept();
}
