#pragma once

// "MQTT Publisher Settings": the settings of the publisher to an MQTT
// broker, as the settings store keeps them; they take effect at the next
// start, as the other settings do. A password is never shown here: the
// dialog names the file that holds it.

#include <QDialog>

#include "shell/DialogHooks.h"

class QLineEdit;
class QPushButton;
class QSpinBox;

class TfrmMqttSettings : public QDialog {
 public:
  explicit TfrmMqttSettings(QWidget* owner = nullptr, DialogHooks hooks = {});

  // Checks the broker's URL (when one is given) and writes every value; a
  // URL that does not parse is said and nothing is written.
  void btnOKClick();

  QLineEdit* etBroker;
  QLineEdit* etPublisherId;
  QLineEdit* etTopicPrefix;
  QLineEdit* etClientId;
  QLineEdit* etUser;
  QLineEdit* etPasswordFile;
  QLineEdit* etCaFile;
  QLineEdit* etCertificateFile;
  QLineEdit* etKeyFile;
  QSpinBox* seQueueLimit;
  QPushButton* btnOK;
  QPushButton* btnCancel;

 private:
  DialogHooks m_hooks;
};
