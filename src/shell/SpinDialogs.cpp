#include "shell/SpinDialogs.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "base/Globals.h"
#include "commands/ServerCommands.h"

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

commands::Context& TfmSpinDialog::Commands() {
  if (m_commands != nullptr) return *m_commands;
  if (!m_ownCommands) m_ownCommands = std::make_shared<commands::Context>();
  return *m_ownCommands;
}

TfmMsgPort::TfmMsgPort(QWidget* owner, commands::Context* context)
    : TfmSpinDialog(owner, "Corvel OPC Server Listen Port", "Corvel OPC Server Listen Port (TCP) :", commands::kPortMin,
                    commands::kPortMax, {}) {
  SetCommands(context);
  CSpinEdit1->setValue(gActiveTagPort.load());
}

void TfmMsgPort::btnOKClick() {
  commands::SetActiveTagPort(Commands(), commands::Actor::Window(), CSpinEdit1->value());
}

TfmHBTolerance::TfmHBTolerance(QWidget* owner, commands::Context* context)
    : TfmSpinDialog(owner, "GW Socket timeout Setting", "Heartbeat Tolerance :", commands::kHeartbeatMin,
                    commands::kHeartbeatMax, "( sec )") {
  SetCommands(context);
  CSpinEdit1->setValue(gHeartbeatTolerance.load());
}

void TfmHBTolerance::btnOKClick() {
  commands::SetHeartbeatTolerance(Commands(), commands::Actor::Window(), CSpinEdit1->value());
}

TfmTimeout::TfmTimeout(CIODEVLIST* devList, QWidget* owner, commands::Context* context)
    : TfmSpinDialog(owner, "Output Control Timeout Settings", "Socket timeout interval :", commands::kTimeoutMin,
                    commands::kTimeoutMax, "( sec )") {
  SetCommands(context);
  // A dialog made without the window's context serves the list it was given.
  if (context == nullptr) Commands().devList = devList;
  CSpinEdit1->setValue(gSocketTimeout.load() / kMsPerSecond);
}

void TfmTimeout::btnOKClick() {
  commands::SetOutputTimeout(Commands(), commands::Actor::Window(), CSpinEdit1->value());
}
