// The "OPC UA Security..." dialog on the offscreen platform: it shows and
// changes the users, the certificate store and the anonymous level.

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QtTest>

#include <filesystem>
#include <fstream>

#include "TempHome.h"
#include "TestCertificates.h"
#include "base/Globals.h"
#include "base/RegSettings.h"
#include "opcua/CertificateStore.h"
#include "opcua/StatusCodes.h"
#include "opcua/UserStore.h"
#include "shell/SecurityDialog.h"

class SecurityDialogTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    m_home = std::make_unique<corvel_test::TempHome>();
    gRegKeySystem = "SOFTWARE\\Test\\System";
  }
  void cleanup() { m_home.reset(); }

  void managesUsers() {
    TSecurityDialog dialog(nullptr, m_home->Path());
    auto* name = dialog.findChild<QLineEdit*>("userName");
    auto* role = dialog.findChild<QComboBox*>("userRole");
    auto* password = dialog.findChild<QLineEdit*>("userPassword");
    auto* users = dialog.findChild<QTableWidget*>("users");
    auto* status = dialog.findChild<QLabel*>("status");
    QVERIFY(name && role && password && users && status);
    QCOMPARE(password->echoMode(), QLineEdit::Password);

    name->setText("anna");
    role->setCurrentText("operator");
    password->setText("pw1");
    QTest::mouseClick(dialog.findChild<QPushButton*>("addUser"), Qt::LeftButton);
    QCOMPARE(users->rowCount(), 1);
    QCOMPARE(users->item(0, 1)->text(), QString("operator"));
    QVERIFY(password->text().isEmpty());
    opcua::UserStore store(opcua::UserStore::PathIn(m_home->Path()));
    QCOMPARE(store.Check("anna", "pw1"), opcua::Role::Operator);

    // Without a password only the role changes.
    role->setCurrentText("observer");
    QTest::mouseClick(dialog.findChild<QPushButton*>("addUser"), Qt::LeftButton);
    QCOMPARE(store.Check("anna", "pw1"), opcua::Role::Observer);
    // A new user needs a password.
    name->setText("bert");
    QTest::mouseClick(dialog.findChild<QPushButton*>("addUser"), Qt::LeftButton);
    QCOMPARE(users->rowCount(), 1);
    QVERIFY(status->text().contains("password"));

    name->setText("anna");
    QTest::mouseClick(dialog.findChild<QPushButton*>("removeUser"), Qt::LeftButton);
    QCOMPARE(users->rowCount(), 0);
    QCOMPARE(store.Check("anna", "pw1"), opcua::Role::None);
  }

  void trustsRejectedCertificates() {
    opcua::CertificateStore store(opcua::CertificateStore::PkiFolder(m_home->Path()));
    std::string error;
    QVERIFY(store.Open({"urn:test:server", "CORVELOPC", "testhost", {}}, error));
    auto key = opcua::crypto::GenerateRsaKey(2048);
    opcua::crypto::CertificateRequest request;
    request.commonName = "hmi";
    request.applicationUri = "urn:plant:hmi";
    std::string why;
    QCOMPARE(store.Validate(opcua::crypto::Certificate::FromBytes(opcua::crypto::MakeSelfSignedDer(key, request)), why),
             opcua::status::BadCertificateUntrusted);

    TSecurityDialog dialog(nullptr, m_home->Path());
    auto* rejected = dialog.findChild<QTableWidget*>("rejected");
    auto* trusted = dialog.findChild<QTableWidget*>("trusted");
    QCOMPARE(rejected->rowCount(), 1);
    QCOMPARE(trusted->rowCount(), 0);
    QCOMPARE(rejected->item(0, 1)->text(), QString("urn:plant:hmi"));
    rejected->selectRow(0);
    QTest::mouseClick(dialog.findChild<QPushButton*>("trustRejected"), Qt::LeftButton);
    QCOMPARE(rejected->rowCount(), 0);
    QCOMPARE(trusted->rowCount(), 1);
    trusted->selectRow(0);
    QTest::mouseClick(dialog.findChild<QPushButton*>("removeTrusted"), Qt::LeftButton);
    QCOMPARE(trusted->rowCount(), 0);
  }

  void listsTheRevocationLists() {
    const std::string pki = opcua::CertificateStore::PkiFolder(m_home->Path());
    std::filesystem::create_directories(pki + "/trusted/crl");
    auto root = opcua::test::IssueCertificate({.commonName = "Plant Root"}, nullptr, true);
    auto client = opcua::test::IssueCertificate({.commonName = "Stolen Laptop", .key = root.key}, &root);
    std::ofstream(pki + "/trusted/root.der", std::ios::binary) << root.der;
    std::ofstream(pki + "/trusted/crl/root.crl", std::ios::binary) << opcua::test::MakeRevocationList(root, {&client});
    TSecurityDialog dialog(nullptr, m_home->Path());
    auto* lists = dialog.findChild<QTableWidget*>("revocationLists");
    QVERIFY(lists);
    QCOMPARE(lists->rowCount(), 1);
    QCOMPARE(lists->item(0, 0)->text(), QString("Plant Root"));
    QVERIFY(lists->item(0, 1)->text().endsWith("UTC"));
    QCOMPARE(lists->item(0, 2)->text(), QString("1"));
    QCOMPARE(lists->item(0, 3)->text(), QString("in use"));
    QCOMPARE(lists->item(0, 4)->text(), QString("trusted/crl/root.crl"));
  }

  void savesTheAnonymousLevelOnAccept() {
    RegWriteInt(gRegKeySystem, "Anonymous Access", 0);
    {
      TSecurityDialog dialog(nullptr, m_home->Path());
      auto* level = dialog.findChild<QComboBox*>("anonymousAccess");
      QCOMPARE(level->currentIndex(), 0);
      level->setCurrentIndex(2);
      dialog.reject();
    }
    QCOMPARE(RegReadInt(gRegKeySystem, "Anonymous Access", -1), 0);
    TSecurityDialog dialog(nullptr, m_home->Path());
    dialog.findChild<QComboBox*>("anonymousAccess")->setCurrentIndex(2);
    dialog.accept();
    QCOMPARE(RegReadInt(gRegKeySystem, "Anonymous Access", -1), 2);
  }

 private:
  std::unique_ptr<corvel_test::TempHome> m_home;
};

QTEST_MAIN(SecurityDialogTest)
#include "SecurityDialogTest.moc"
