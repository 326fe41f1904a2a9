#include "shell/SecurityDialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "base/Globals.h"
#include "base/RegSettings.h"
#include "opcua/CertificateStore.h"
#include "opcua/UserStore.h"
#include "platform/HomeFolder.h"

namespace {

constexpr const char* kAnonymousAccess = "Anonymous Access";

QTableWidget* MakeTable(const char* name, const QStringList& columns) {
  auto* table = new QTableWidget(0, columns.size());
  table->setObjectName(name);
  table->setHorizontalHeaderLabels(columns);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setSelectionMode(QAbstractItemView::SingleSelection);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->horizontalHeader()->setStretchLastSection(true);
  table->verticalHeader()->hide();
  return table;
}

QPushButton* MakeButton(const char* name, const QString& text) {
  auto* button = new QPushButton(text);
  button->setObjectName(name);
  button->setAutoDefault(false);
  return button;
}

void FillCertificates(QTableWidget* table, const std::vector<opcua::CertificateStore::Entry>& entries) {
  table->setRowCount(0);
  for (const auto& e : entries) {
    int row = table->rowCount();
    table->insertRow(row);
    auto* name = new QTableWidgetItem(QString::fromStdString(e.commonName.empty() ? e.file : e.commonName));
    name->setData(Qt::UserRole, QString::fromStdString(e.file));
    table->setItem(row, 0, name);
    table->setItem(row, 1, new QTableWidgetItem(QString::fromStdString(e.applicationUri)));
    table->setItem(row, 2, new QTableWidgetItem(QString::fromStdString(e.validity)));
    table->setItem(row, 3, new QTableWidgetItem(QString::fromStdString(e.thumbprint)));
  }
}

}  // namespace

TSecurityDialog::TSecurityDialog(QWidget* parent, std::string homeFolder)
    : QDialog(parent), m_home(homeFolder.empty() ? platform::HomeFolder() : std::move(homeFolder)) {
  setWindowTitle("OPC UA Security");
  const QStringList certColumns{"Name", "Application URI", "Valid", "Thumbprint (SHA-1)"};

  m_anonymous = new QComboBox;
  m_anonymous->setObjectName("anonymousAccess");
  m_anonymous->addItems({"Refused", "Observer (browse, read, subscribe)", "Operator (also write and command)"});
  int level = RegReadInt(gRegKeySystem, kAnonymousAccess, 1);
  m_anonymous->setCurrentIndex(level >= 0 && level <= 2 ? level : 1);
  auto* anonymousBox = new QGroupBox("Clients without a user name");
  auto* anonymousForm = new QFormLayout(anonymousBox);
  anonymousForm->addRow("Anonymous access:", m_anonymous);
  anonymousForm->addRow(new QLabel("Takes effect when the server starts next."));

  m_users = MakeTable("users", {"User", "Role"});
  m_userName = new QLineEdit;
  m_userName->setObjectName("userName");
  m_userRole = new QComboBox;
  m_userRole->setObjectName("userRole");
  m_userRole->addItems({"observer", "operator"});
  m_password = new QLineEdit;
  m_password->setObjectName("userPassword");
  m_password->setEchoMode(QLineEdit::Password);
  auto* addUser = MakeButton("addUser", "Add / Update");
  auto* removeUser = MakeButton("removeUser", "Remove");
  auto* usersBox = new QGroupBox("Users");
  auto* usersLayout = new QVBoxLayout(usersBox);
  usersLayout->addWidget(m_users);
  auto* userRow = new QHBoxLayout;
  userRow->addWidget(new QLabel("Name:"));
  userRow->addWidget(m_userName);
  userRow->addWidget(new QLabel("Role:"));
  userRow->addWidget(m_userRole);
  userRow->addWidget(new QLabel("Password:"));
  userRow->addWidget(m_password);
  userRow->addWidget(addUser);
  userRow->addWidget(removeUser);
  usersLayout->addLayout(userRow);

  m_trusted = MakeTable("trusted", certColumns);
  auto* removeTrusted = MakeButton("removeTrusted", "Remove");
  auto* trustedBox = new QGroupBox("Trusted client certificates");
  auto* trustedLayout = new QVBoxLayout(trustedBox);
  trustedLayout->addWidget(m_trusted);
  trustedLayout->addWidget(removeTrusted, 0, Qt::AlignRight);

  // The authorities' revocation lists (pki/trusted/crl, pki/issuers/crl):
  // shown, not changed here; an authority's own tools write them.
  m_revocationLists = MakeTable("revocationLists", {"Authority", "Next update", "Entries", "State", "File"});
  auto* listsBox = new QGroupBox("Certificate revocation lists");
  auto* listsLayout = new QVBoxLayout(listsBox);
  listsLayout->addWidget(m_revocationLists);

  m_rejected = MakeTable("rejected", certColumns);
  auto* trust = MakeButton("trustRejected", "Trust");
  auto* deleteRejected = MakeButton("deleteRejected", "Delete");
  auto* rejectedBox = new QGroupBox("Rejected client certificates");
  auto* rejectedLayout = new QVBoxLayout(rejectedBox);
  rejectedLayout->addWidget(m_rejected);
  auto* rejectedRow = new QHBoxLayout;
  rejectedRow->addStretch();
  rejectedRow->addWidget(trust);
  rejectedRow->addWidget(deleteRejected);
  rejectedLayout->addLayout(rejectedRow);

  m_status = new QLabel;
  m_status->setObjectName("status");
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(anonymousBox);
  layout->addWidget(usersBox);
  layout->addWidget(trustedBox);
  layout->addWidget(listsBox);
  layout->addWidget(rejectedBox);
  layout->addWidget(m_status);
  layout->addWidget(buttons);

  connect(addUser, &QPushButton::clicked, this, [this] { AddOrUpdateUser(); });
  connect(removeUser, &QPushButton::clicked, this, [this] { RemoveUser(); });
  connect(trust, &QPushButton::clicked, this, [this] { TrustRejected(); });
  connect(deleteRejected, &QPushButton::clicked, this, [this] { DeleteRejected(); });
  connect(removeTrusted, &QPushButton::clicked, this, [this] { RemoveTrusted(); });
  connect(m_users, &QTableWidget::itemSelectionChanged, this, [this] {
    int row = m_users->currentRow();
    if (row < 0 || !m_users->item(row, 0)) return;
    m_userName->setText(m_users->item(row, 0)->text());
    m_userRole->setCurrentText(m_users->item(row, 1)->text());
  });
  connect(buttons, &QDialogButtonBox::accepted, this, &TSecurityDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &TSecurityDialog::reject);
  resize(760, 780);
  Reload();
}

void TSecurityDialog::Reload() {
  opcua::UserStore store(opcua::UserStore::PathIn(m_home));
  std::vector<opcua::UserStore::User> users;
  std::string error;
  if (!store.Load(users, error)) Say(QString::fromStdString(error), true);
  m_users->setRowCount(0);
  for (const auto& u : users) {
    int row = m_users->rowCount();
    m_users->insertRow(row);
    m_users->setItem(row, 0, new QTableWidgetItem(QString::fromStdString(u.name)));
    m_users->setItem(row, 1, new QTableWidgetItem(opcua::RoleName(u.role)));
  }
  opcua::CertificateStore certificates(opcua::CertificateStore::PkiFolder(m_home));
  FillCertificates(m_trusted, certificates.Entries(opcua::CertificateStore::List::Trusted));
  FillCertificates(m_rejected, certificates.Entries(opcua::CertificateStore::List::Rejected));
  m_revocationLists->setRowCount(0);
  for (const auto& list : certificates.RevocationLists()) {
    int row = m_revocationLists->rowCount();
    m_revocationLists->insertRow(row);
    m_revocationLists->setItem(row, 0, new QTableWidgetItem(QString::fromStdString(list.authority)));
    m_revocationLists->setItem(row, 1, new QTableWidgetItem(QString::fromStdString(list.nextUpdate)));
    m_revocationLists->setItem(row, 2, new QTableWidgetItem(QString::number(list.entries)));
    m_revocationLists->setItem(row, 3, new QTableWidgetItem(QString::fromStdString(list.state)));
    m_revocationLists->setItem(row, 4, new QTableWidgetItem(QString::fromStdString(list.file)));
  }
}

void TSecurityDialog::accept() {
  RegWriteInt(gRegKeySystem, kAnonymousAccess, m_anonymous->currentIndex());
  QDialog::accept();
}

void TSecurityDialog::Say(const QString& text, bool error) {
  m_status->setText(text);
  m_status->setStyleSheet(error ? "color: #b00020" : "");
}

void TSecurityDialog::AddOrUpdateUser() {
  std::string name = m_userName->text().trimmed().toStdString();
  std::string password = m_password->text().toStdString();
  opcua::Role role = opcua::ParseRole(m_userRole->currentText().toStdString());
  opcua::UserStore store(opcua::UserStore::PathIn(m_home));
  std::string error;
  bool ok = password.empty() ? store.SetRole(name, role, error) : store.Add(name, role, password, error);
  std::fill(password.begin(), password.end(), '\0');
  m_password->clear();
  if (!ok) {
    Say(QString::fromStdString(password.empty() && error.rfind("no user", 0) == 0
                                   ? error + ": a new user needs a password"
                                   : error),
        true);
    return;
  }
  Say(QString("User %1 saved as %2.").arg(QString::fromStdString(name), opcua::RoleName(role)), false);
  Reload();
}

void TSecurityDialog::RemoveUser() {
  std::string name = m_userName->text().trimmed().toStdString();
  opcua::UserStore store(opcua::UserStore::PathIn(m_home));
  std::string error;
  if (!store.Remove(name, error)) {
    Say(QString::fromStdString(error), true);
    return;
  }
  Say(QString("User %1 removed.").arg(QString::fromStdString(name)), false);
  m_userName->clear();
  Reload();
}

std::string TSecurityDialog::SelectedFile(QTableWidget* table) const {
  int row = table->currentRow();
  if (row < 0 || !table->item(row, 0)) return {};
  return table->item(row, 0)->data(Qt::UserRole).toString().toStdString();
}

void TSecurityDialog::TrustRejected() {
  std::string file = SelectedFile(m_rejected);
  if (file.empty()) return Say("Select a rejected certificate first.", true);
  opcua::CertificateStore store(opcua::CertificateStore::PkiFolder(m_home));
  std::string error;
  if (!store.TrustRejected(file, error)) return Say(QString::fromStdString(error), true);
  Say("Certificate trusted.", false);
  Reload();
}

void TSecurityDialog::DeleteRejected() {
  std::string file = SelectedFile(m_rejected);
  if (file.empty()) return Say("Select a rejected certificate first.", true);
  opcua::CertificateStore store(opcua::CertificateStore::PkiFolder(m_home));
  if (!store.Remove(opcua::CertificateStore::List::Rejected, file)) return Say("Cannot delete the file.", true);
  Say("Rejected certificate deleted.", false);
  Reload();
}

void TSecurityDialog::RemoveTrusted() {
  std::string file = SelectedFile(m_trusted);
  if (file.empty()) return Say("Select a trusted certificate first.", true);
  opcua::CertificateStore store(opcua::CertificateStore::PkiFolder(m_home));
  if (!store.Remove(opcua::CertificateStore::List::Trusted, file)) return Say("Cannot remove the file.", true);
  Say("Certificate no longer trusted.", false);
  Reload();
}
