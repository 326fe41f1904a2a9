#pragma once

// "Select Host Network Interface": the usable host interfaces by their
// description; OK makes the selected one the server's (gNicIp, gNicMac and
// the setting "NIC_IP") and has the search responder bound again.

#include <QDialog>
#include <functional>

class QComboBox;
class QPushButton;

class TfmNIC : public QDialog {
 public:
  // restartResponder: rebinds the UDP search responder (the main window's
  // StartSearchResponder).
  TfmNIC(QWidget* owner, std::function<void()> restartResponder);

  void FormCreate();
  void btnOKClick();

  QComboBox* cbNIC = nullptr;
  QPushButton* btnOK = nullptr;
  QPushButton* BitBtn1 = nullptr;

 private:
  std::function<void()> m_restartResponder;
};
