#include "shell/SecurityDialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "commands/AccessCommands.h"
#include "commands/ServerCommands.h"
#include "opcua/CertificateStore.h"
#include "opcua/TrustList.h"
#include "opcua/UserStore.h"
#include "platform/HomeFolder.h"

namespace {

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

TSecurityDialog::TSecurityDialog(QWidget* parent, std::string homeFolder, commands::Context* context)
    : QDialog(parent), m_commands(context) {
  if (homeFolder.empty() && context != nullptr) homeFolder = context->homeFolder;
  m_home = homeFolder.empty() ? platform::HomeFolder() : std::move(homeFolder);
  // A context of the dialog's own serves another home (or none given).
  if (m_commands == nullptr || m_commands->homeFolder != m_home) {
    m_ownCommands = std::make_unique<commands::Context>();
    m_ownCommands->homeFolder = m_home;
  }
  setWindowTitle("OPC UA Security");
  const QStringList certColumns{"Name", "Application URI", "Valid", "Thumbprint (SHA-1)"};

  m_anonymous = new QComboBox;
  m_anonymous->setObjectName("anonymousAccess");
  m_anonymous->addItems({"Refused", "Observer (browse, read, subscribe)", "Operator (also write and command)"});
  m_anonymous->setCurrentIndex(commands::AnonymousAccess());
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
  // an authority's tools write them; they are put in place here.
  m_revocationLists = MakeTable("revocationLists", {"Authority", "Next update", "Entries", "State", "File"});
  auto* putList = MakeButton("putRevocationList", "Add...");
  auto* removeList = MakeButton("removeRevocationList", "Remove");
  auto* listsBox = new QGroupBox("Certificate revocation lists");
  auto* listsLayout = new QVBoxLayout(listsBox);
  listsLayout->addWidget(m_revocationLists);
  auto* listsRow = new QHBoxLayout;
  listsRow->addStretch();
  listsRow->addWidget(putList);
  listsRow->addWidget(removeList);
  listsLayout->addLayout(listsRow);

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
  connect(putList, &QPushButton::clicked, this, [this] { PutRevocationList(); });
  connect(removeList, &QPushButton::clicked, this, [this] { RemoveRevocationList(); });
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
    auto* file = new QTableWidgetItem(QString::fromStdString(list.file));
    m_revocationLists->setItem(row, 4, file);
    m_revocationLists->item(row, 0)->setData(Qt::UserRole, QString::fromStdString(list.file));
  }
}

TSecurityDialog::~TSecurityDialog() = default;

commands::Context& TSecurityDialog::Commands() { return m_ownCommands ? *m_ownCommands : *m_commands; }

void TSecurityDialog::accept() {
  commands::SetAnonymousAccess(Commands(), commands::Actor::Window(), m_anonymous->currentIndex());
  QDialog::accept();
}

void TSecurityDialog::Say(const QString& text, bool error) {
  m_status->setText(text);
  m_status->setStyleSheet(error ? "color: #b00020" : "");
}

void TSecurityDialog::AddOrUpdateUser() {
  const std::string name = m_userName->text().trimmed().toStdString();
  std::string password = m_password->text().toStdString();
  m_password->clear();
  const commands::Result result = commands::SaveUser(Commands(), commands::Actor::Window(), name,
                                                     m_userRole->currentText().toStdString(), std::move(password));
  Say(QString::fromStdString(result.text), !result.IsDone());
  if (result.IsDone()) Reload();
}

void TSecurityDialog::RemoveUser() {
  const std::string name = m_userName->text().trimmed().toStdString();
  const commands::Result result = commands::RemoveUser(Commands(), commands::Actor::Window(), name, true);
  Say(QString::fromStdString(result.text), !result.IsDone());
  if (!result.IsDone()) return;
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
  const commands::Result result = commands::TrustRejected(Commands(), commands::Actor::Window(), file);
  Say(QString::fromStdString(result.text), !result.IsDone());
  if (result.IsDone()) Reload();
}

void TSecurityDialog::DeleteRejected() {
  std::string file = SelectedFile(m_rejected);
  if (file.empty()) return Say("Select a rejected certificate first.", true);
  const commands::Result result = commands::DeleteRejected(Commands(), commands::Actor::Window(), file);
  Say(QString::fromStdString(result.text), !result.IsDone());
  if (result.IsDone()) Reload();
}

void TSecurityDialog::RemoveTrusted() {
  std::string file = SelectedFile(m_trusted);
  if (file.empty()) return Say("Select a trusted certificate first.", true);
  const commands::Result result = commands::RemoveTrusted(Commands(), commands::Actor::Window(), file);
  Say(QString::fromStdString(result.text), !result.IsDone());
  if (result.IsDone()) Reload();
}

void TSecurityDialog::PutRevocationList() {
  const QString path = chooseListFile
                           ? chooseListFile()
                           : QFileDialog::getOpenFileName(this, "Certificate revocation list", QString(),
                                                          "Revocation lists (*.crl *.der *.pem);;All files (*)");
  if (path.isEmpty()) return;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return Say("Cannot read the file.", true);
  if (file.size() > static_cast<qint64>(opcua::TrustList::kMaxListBytes))
    return Say(QString("The file is larger than %1 bytes").arg(opcua::TrustList::kMaxListBytes), true);
  const QByteArray bytes = file.read(static_cast<qint64>(opcua::TrustList::kMaxListBytes) + 1);
  const commands::Result result = commands::PutRevocationList(
      Commands(), commands::Actor::Window(), std::string(bytes.constData(), static_cast<size_t>(bytes.size())));
  Say(QString::fromStdString(result.text), !result.IsDone());
  if (result.IsDone()) Reload();
}

void TSecurityDialog::RemoveRevocationList() {
  std::string file = SelectedFile(m_revocationLists);
  if (file.empty()) return Say("Select a revocation list first.", true);
  const commands::Result result = commands::RemoveRevocationList(Commands(), commands::Actor::Window(), file);
  Say(QString::fromStdString(result.text), !result.IsDone());
  if (result.IsDone()) Reload();
}
