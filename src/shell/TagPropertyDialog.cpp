#include "shell/TagPropertyDialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/Globals.h"
#include "base/SharedDefs.h"
#include "commands/TagCommands.h"
#include "devices/Device.h"
#include "shell/ProcessThread.h"
#include "tree/Tag.h"

namespace {
// Channel types whose scaled unit comes from the device, not the user.
constexpr int kScaledUnitFirst = 10;
constexpr int kScaledUnitLast = 30;
// Tags below this number have no alias text on the device.
constexpr int kFirstAliasTagNumber = 1000;
}  // namespace

TfrmTagProperity::TfrmTagProperity(QWidget* owner, std::shared_ptr<CNODE> node, std::shared_ptr<CTAG> tag,
                                   DialogHooks hooks)
    : QDialog(owner), m_pNode(std::move(node)), m_pTag(std::move(tag)), m_hooks(std::move(hooks)) {
  setWindowTitle("Tag Property");
  etName = new QLineEdit();
  etDescrip = new QLineEdit();
  etUnit = new QLineEdit();
  btnAlias = new QPushButton("Get Alias Name");
  auto* form = new QFormLayout();
  form->addRow("Tag Name :", etName);
  auto* descripRow = new QHBoxLayout();
  descripRow->addWidget(etDescrip);
  descripRow->addWidget(btnAlias);
  form->addRow("Description :", descripRow);
  form->addRow("Unit :", etUnit);

  pnlTagTest = new QWidget();
  etValue = new QLineEdit();
  btnValue = new QPushButton("Set Value");
  auto* testRow = new QHBoxLayout(pnlTagTest);
  testRow->setContentsMargins(0, 0, 0, 0);
  testRow->addWidget(new QLabel("Value"));
  testRow->addWidget(etValue);
  testRow->addWidget(btnValue);

  btnOK = new QPushButton("OK");
  btnOK->setDefault(true);
  btnCancel = new QPushButton("Cancel");
  auto* buttons = new QDialogButtonBox();
  buttons->addButton(btnOK, QDialogButtonBox::ActionRole);
  buttons->addButton(btnCancel, QDialogButtonBox::RejectRole);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(pnlTagTest);
  layout->addWidget(buttons);
  connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });
  connect(btnAlias, &QPushButton::clicked, this, [this] { btnAliasClick(); });
  connect(btnValue, &QPushButton::clicked, this, [this] { btnValueClick(); });

  if (m_pTag && m_pTag->m_bIsScaled != 0 && m_pTag->m_byChMode >= kScaledUnitFirst &&
      m_pTag->m_byChMode <= kScaledUnitLast)
    etUnit->setEnabled(false);
  FormCreate();
}

void TfrmTagProperity::FormCreate() {
  if (!m_pTag) return;
  setWindowTitle(QString::fromStdString(StringFormat("Tag Properities Setting-%s", m_pTag->GetTagName().c_str())));
  etName->setText(QString::fromStdString(m_pTag->GetTagName()));
  etDescrip->setText(QString::fromStdString(m_pTag->GetDescription()));
  etUnit->setText(QString::fromStdString(m_pTag->GetUnit()));
  btnAlias->setVisible(m_pTag->m_nTagID >= kFirstAliasTagNumber);
  pnlTagTest->setVisible(gTestMode.load() != 0);
}

void TfrmTagProperity::btnOKClick() {
  btnOK->setEnabled(false);
  if (!m_pTag || !m_pNode) {
    reject();
    return;
  }
  commands::TagProperties properties;
  properties.name = etName->text().toStdString();
  properties.description = etDescrip->text().toStdString();
  properties.unit = etUnit->text().toStdString();
  const commands::Result result =
      commands::SetTagProperties(m_hooks.commands, commands::Actor::Window(), m_pNode, m_pTag, properties);
  if (result.outcome == commands::Outcome::NotFound) {
    // The tag went while the dialog was open (the console deleted it).
    reject();
    return;
  }
  if (!result.IsDone()) {
    if (result.field == "description")
      etDescrip->setFocus();
    else if (result.field == "unit")
      etUnit->setFocus();
    else
      etName->setFocus();
    m_hooks.Message(this, QString::fromStdString(result.text));
    btnOK->setEnabled(true);
    return;
  }
  m_bAccepted = true;
  accept();
}

void TfrmTagProperity::btnCancelClick() { reject(); }

void TfrmTagProperity::btnAliasClick() {
  if (!m_pTag) return;
  btnAlias->setEnabled(false);
  CProcessThread job(CProcessThread::MODE_READ_ALIAS);
  job.m_pTag = m_pTag;
  job.RunAndWait();
  if (!job.m_strText.empty()) etDescrip->setText(QString::fromStdString(job.m_strText));
  etUnit->setText(QString::fromStdString(m_pTag->GetUnit()));
  btnAlias->setEnabled(true);
}

void TfrmTagProperity::btnValueClick() {
  if (!m_pTag) return;
  bool ok = false;
  const int value = etValue->text().trimmed().toInt(&ok);
  if (!ok) {
    m_hooks.Message(this, QString("'%1' is not a valid integer value").arg(etValue->text()));
    return;
  }
  // The number goes into the tag's value in the value's own type.
  VARIANT v;
  VariantInit(&v);
  m_pTag->GetValue(v);
  SetVariantFromInt(v, value);
  m_pTag->StoreValue(v);
  VariantClear(&v);
  // The value goes out with the tag's own quality.
  m_pTag->PublishStatus(m_pTag->ItemClockNow());
}
