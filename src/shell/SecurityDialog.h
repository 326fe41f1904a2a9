#pragma once

// "OPC UA Security...": who may reach the OPC UA endpoint and what they may
// do. The anonymous level ("Anonymous Access" in the settings store, taken
// at the next start), the users with their role and password (the users
// file, honoured at the next login), the trusted and rejected client
// certificates (the certificate store, honoured at the next connection) and
// the authorities' revocation lists the store holds (put a list file in
// place, remove one). User, certificate and list changes are made at once;
// the anonymous level when the dialog is accepted. Each is a command of
// src/commands (AccessCommands.h, ServerCommands.h), which the web console
// runs too.

#include <QDialog>
#include <functional>
#include <memory>
#include <string>

namespace commands {
struct Context;
}

class QComboBox;
class QLabel;
class QLineEdit;
class QTableWidget;

class TSecurityDialog : public QDialog {
 public:
  // homeFolder: where the users file and pki/ are; empty: the context's
  // (the program's home without one). context: the window's commands.
  explicit TSecurityDialog(QWidget* parent = nullptr, std::string homeFolder = {},
                           commands::Context* context = nullptr);
  ~TSecurityDialog() override;

  // Chooses the revocation list file to put in place ("" when cancelled);
  // a file dialog unless a test sets it.
  std::function<QString()> chooseListFile;

  // Reloads the lists from the files.
  void Reload();
  // Saves the anonymous level and closes.
  void accept() override;

 private:
  void AddOrUpdateUser();
  void RemoveUser();
  void TrustRejected();
  void DeleteRejected();
  void RemoveTrusted();
  void PutRevocationList();
  void RemoveRevocationList();
  void Say(const QString& text, bool error);
  std::string SelectedFile(QTableWidget* table) const;

  commands::Context& Commands();

  std::string m_home;
  commands::Context* m_commands;
  std::unique_ptr<commands::Context> m_ownCommands;
  QComboBox* m_anonymous;
  QTableWidget* m_users;
  QLineEdit* m_userName;
  QComboBox* m_userRole;
  QLineEdit* m_password;
  QTableWidget* m_trusted;
  QTableWidget* m_revocationLists;
  QTableWidget* m_rejected;
  QLabel* m_status;
};
