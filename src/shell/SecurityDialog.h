#pragma once

// "OPC UA Security...": who may reach the OPC UA endpoint and what they may
// do. The anonymous level ("Anonymous Access" in the settings store, taken
// at the next start), the users with their role and password (the users
// file, honoured at the next login), the trusted and rejected client
// certificates (the certificate store, honoured at the next connection) and
// the authorities' revocation lists the store holds (shown only).
// User and certificate changes are made at once; the anonymous level when
// the dialog is accepted.

#include <QDialog>
#include <string>

class QComboBox;
class QLabel;
class QLineEdit;
class QTableWidget;

class TSecurityDialog : public QDialog {

 public:
  // homeFolder: where the users file and pki/ are; empty: the program's home.
  explicit TSecurityDialog(QWidget* parent = nullptr, std::string homeFolder = {});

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
  void Say(const QString& text, bool error);
  std::string SelectedFile(QTableWidget* table) const;

  std::string m_home;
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
