#include "shell/SpinDialogs.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "base/Globals.h"
#include "base/RegSettings.h"
#include "devices/Device.h"
#include "devices/IODevList.h"

namespace {

constexpr int kMsPerSecond = 1000;

// Swallows Enter in the spin edit, so that it does not press OK.
class EnterSwallower : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      const int key = static_cast<QKeyEvent*>(event)->key();
      if (key == Qt::Key_Return || key == Qt::Key_Enter) return true;
    }
    return QObject::eventFilter(watched, event);
  }
};

}  // namespace

TfmSpinDialog::TfmSpinDialog(QWidget* owner, const QString& caption, const QString& text, int minimum, int maximum,
                             const QString& unit)
    : QDialog(owner) {
  setWindowTitle(caption);
  CSpinEdit1 = new QSpinBox();
  CSpinEdit1->setRange(minimum, maximum);
  CSpinEdit1->installEventFilter(new EnterSwallower(this));
  auto* row = new QHBoxLayout();
  row->addWidget(new QLabel(text));
  row->addWidget(CSpinEdit1);
  if (!unit.isEmpty()) row->addWidget(new QLabel(unit));
  btnOK = new QPushButton("OK");
  btnOK->setDefault(true);
  btnCancel = new QPushButton("Cancel");
  auto* buttons = new QDialogButtonBox();
  buttons->addButton(btnOK, QDialogButtonBox::AcceptRole);
  buttons->addButton(btnCancel, QDialogButtonBox::RejectRole);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(row);
  layout->addWidget(buttons);
  connect(btnOK, &QPushButton::clicked, this, [this] {
    btnOKClick();
    accept();
  });
  connect(btnCancel, &QPushButton::clicked, this, [this] { reject(); });
}

TfmMsgPort::TfmMsgPort(QWidget* owner)
    : TfmSpinDialog(owner, "Corvel OPC Server Listen Port", "Corvel OPC Server Listen Port (TCP) :", 1, 65535, {}) {
  CSpinEdit1->setValue(gActiveTagPort.load());
}

void TfmMsgPort::btnOKClick() {
  gActiveTagPort = CSpinEdit1->value();
  RegWriteInt(gRegKeySystem, "Active Tag Port", CSpinEdit1->value());
}

TfmHBTolerance::TfmHBTolerance(QWidget* owner)
    : TfmSpinDialog(owner, "GW Socket timeout Setting", "Heartbeat Tolerance :", 5, 300, "( sec )") {
  CSpinEdit1->setValue(gHeartbeatTolerance.load());
}

void TfmHBTolerance::btnOKClick() {
  gHeartbeatTolerance = CSpinEdit1->value();
  RegWriteInt(gRegKeySystem, "Heartbeat Tolerance", CSpinEdit1->value());
}

TfmTimeout::TfmTimeout(CIODEVLIST* devList, QWidget* owner)
    : TfmSpinDialog(owner, "Output Control Timeout Settings", "Socket timeout interval :", 1, 240, "( sec )"),
      m_pDevList(devList) {
  CSpinEdit1->setValue(gSocketTimeout.load() / kMsPerSecond);
}

void TfmTimeout::btnOKClick() {
  const int ms = CSpinEdit1->value() * kMsPerSecond;
  gModbusTimeout = ms;
  gSocketTimeout = ms;
  RegWriteInt(gRegKeySystem, "Modbus Timeout", ms);
  RegWriteInt(gRegKeySystem, "Socket Timeout", ms);
  if (m_pDevList == nullptr) return;
  for (const auto& device : m_pDevList->GetDevices()) device->SetConnectTimer(ms, 0);
}
