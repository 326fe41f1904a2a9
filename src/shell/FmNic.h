#pragma once

// "Select Host Network Interface": the usable host interfaces by their
// description; OK makes the selected one the server's (gNicIp, gNicMac and
// the setting "NIC_IP") and has the search responder bound again.

#include <QDialog>
#include <functional>

class QComboBox;
class QPushButton;
namespace commands {
struct Context;
}

class TfmNIC : public QDialog {
 public:
  // OK runs commands::SetNetworkInterface: in the window's context, which
  // rebinds the UDP search responder and draws the tree again; without
  // one, restartResponder rebinds it.
  TfmNIC(QWidget* owner, std::function<void()> restartResponder, commands::Context* context = nullptr);

  void FormCreate();
  void btnOKClick();

  QComboBox* cbNIC = nullptr;
  QPushButton* btnOK = nullptr;
  QPushButton* BitBtn1 = nullptr;

 private:
  std::function<void()> m_restartResponder;
  commands::Context* m_commands;
};
