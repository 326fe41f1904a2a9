#include "shell/MqttSettingsDialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "base/Globals.h"
#include "base/RegSettings.h"
#include "commands/ServerCommands.h"
#include "pubsub/Settings.h"

namespace {

// One row of the form: its field, filled from the settings store.
QLineEdit* TextRow(QFormLayout* form, const char* name, const QString& placeholder) {
  auto* edit = new QLineEdit();
  edit->setText(QString::fromStdString(RegReadString(gRegKeySystem, name, "")));
  edit->setPlaceholderText(placeholder);
  form->addRow(QString(name) + ":", edit);
  return edit;
}

}  // namespace

TfrmMqttSettings::TfrmMqttSettings(QWidget* owner, DialogHooks hooks) : QDialog(owner), m_hooks(std::move(hooks)) {
  using namespace pubsub;
  setWindowTitle("MQTT Publisher Settings");
  auto* form = new QFormLayout();
  etBroker = TextRow(form, kMqttBroker, "mqtt://host:1883 or mqtts://host:8883 (empty: off)");
  etPublisherId = TextRow(form, kMqttPublisherId, "the host name");
  etTopicPrefix = TextRow(form, kMqttTopicPrefix, "opcua");
  etClientId = TextRow(form, kMqttClientId, "the publisher id");
  etUser = TextRow(form, kMqttUser, "none");
  etPasswordFile = TextRow(form, kMqttPasswordFile, "a file only its owner may read");
  etCaFile = TextRow(form, kMqttCaFile, "the system's authorities");
  etCertificateFile = TextRow(form, kMqttCertificateFile, "none");
  etKeyFile = TextRow(form, kMqttKeyFile, "none (only its owner may read it)");
  seQueueLimit = new QSpinBox();
  seQueueLimit->setRange(commands::kQueueLimitMin, commands::kQueueLimitMax);
  const int limit = RegReadInt(gRegKeySystem, kMqttQueueLimitMB, 1024);
  seQueueLimit->setValue(limit < 1 ? 1024 : limit);
  form->addRow(QString(kMqttQueueLimitMB) + ":", seQueueLimit);

  btnOK = new QPushButton("OK");
  btnCancel = new QPushButton("Cancel");
  auto* buttons = new QDialogButtonBox();
  buttons->addButton(btnOK, QDialogButtonBox::AcceptRole);
  buttons->addButton(btnCancel, QDialogButtonBox::RejectRole);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(new QLabel("The settings take effect at the next start."));
  layout->addWidget(buttons);
  connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { reject(); });
}

void TfrmMqttSettings::btnOKClick() {
  auto text = [](const QLineEdit* edit) { return edit->text().toStdString(); };
  commands::MqttSettings settings;
  settings.broker = text(etBroker);
  settings.publisherId = text(etPublisherId);
  settings.topicPrefix = text(etTopicPrefix);
  settings.clientId = text(etClientId);
  settings.user = text(etUser);
  settings.passwordFile = text(etPasswordFile);
  settings.caFile = text(etCaFile);
  settings.certificateFile = text(etCertificateFile);
  settings.keyFile = text(etKeyFile);
  settings.queueLimitMB = seQueueLimit->value();
  commands::Context own;
  const commands::Result result = commands::SetMqttSettings(m_hooks.commands != nullptr ? *m_hooks.commands : own,
                                                            commands::Actor::Window(), std::move(settings));
  if (!result.IsDone()) {
    m_hooks.Message(this, QString::fromStdString(result.text));
    return;
  }
  accept();
}
