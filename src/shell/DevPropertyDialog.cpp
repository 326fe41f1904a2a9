#include "shell/DevPropertyDialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/SharedDefs.h"
#include "devices/Device.h"
#include "devices/IODevList.h"
#include "base/Log.h"
#include "platform/MainThread.h"
#include "shell/ProcessThread.h"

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
  btnOK->setEnabled(false);
  const std::string typed = etName->text().toStdString();
  if (typed.empty()) return Refuse("Name is empty");
  if (!m_pDevice || typed == m_pDevice->GetName()) {
    m_pResultNode = m_pDevice;
    accept();
    return;
  }
  // The name is cleaned before it is compared, so that two names that clean
  // to the same item id are refused as duplicates.
  const std::string name = SanitizeOpcName(typed);
  if (name == m_pDevice->GetName()) {
    m_pResultNode = m_pDevice;
    accept();
    return;
  }
  CIODEVLIST* list = m_pDevice->GetDevList();
  if (list == nullptr) return Refuse("Duplicate name!");
  for (const auto& other : list->GetDevices())
    if (other->GetName() == name) return Refuse("Duplicate name!");

  // The worker must be between two messages; its mutex is given back before
  // the device goes.
  std::recursive_mutex& mutex = m_pDevice->GetProcessMutex();
  while (!mutex.try_lock()) platform::WaitWithEvents([] { return false; }, std::chrono::milliseconds(10));
  if (list->IndexOfDevice(m_pDevice.get()) < 0) {
    // Deleted by someone else while the dialog waited.
    mutex.unlock();
    reject();
    return;
  }
  CProcessThread job(CProcessThread::MODE_RENAME_DEVICE);
  job.m_pNode = m_pDevice;
  job.m_strText = name;
  job.RunAndWait();
  auto copy = std::dynamic_pointer_cast<CDEVICE>(job.m_pResultNode);
  if (!copy) {
    // The copy failed: the old device stays, with its rows back in OPC.mdb.
    m_pDevice->m_bActive = 1;
    mutex.unlock();
    m_pDevice->SaveDeviceToDb();
    CLog::ShowLog(StringFormat("Device %s could not be renamed to %s", m_pDevice->GetName().c_str(), name.c_str()), 1);
    reject();
    return;
  }
  m_pDevice->m_bActive = 0;
  mutex.unlock();
  list->DeleteDevice(m_pDevice.get());
  m_pResultNode = copy;
  accept();
}

void TfrmDevProperty::btnCancelClick() { reject(); }
