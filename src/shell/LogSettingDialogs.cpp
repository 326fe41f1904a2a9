#include "shell/LogSettingDialogs.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileSystemModel>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

#include "base/Globals.h"
#include "base/RegSettings.h"
#include "commands/ServerCommands.h"
#include "platform/HomeFolder.h"

namespace {

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

QDialogButtonBox* OkCancel(QPushButton* ok, QPushButton* cancel) {
  ok->setDefault(true);
  auto* buttons = new QDialogButtonBox();
  buttons->addButton(ok, QDialogButtonBox::ActionRole);
  buttons->addButton(cancel, QDialogButtonBox::RejectRole);
  return buttons;
}

}  // namespace

// ---- TfrmLogPathSet ----

TfrmLogPathSet::TfrmLogPathSet(QWidget* owner) : QDialog(owner) {
  setWindowTitle("Log Path");
  m_pModel = new QFileSystemModel(this);
  m_pModel->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot);
  m_pModel->setRootPath("/");
  DirectoryListBox1 = new QTreeView();
  DirectoryListBox1->setModel(m_pModel);
  for (int column = 1; column < m_pModel->columnCount(); ++column) DirectoryListBox1->hideColumn(column);
  DirectoryListBox1->header()->hide();
  etPath = new QLineEdit();
  etPath->setReadOnly(true);
  BitBtn1 = new QPushButton("OK");
  BitBtn2 = new QPushButton("Cancel");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(DirectoryListBox1);
  layout->addWidget(etPath);
  layout->addWidget(OkCancel(BitBtn1, BitBtn2));
  resize(420, 360);
  connect(DirectoryListBox1->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this] { DirectoryListBox1Change(); });
  connect(BitBtn1, &QPushButton::clicked, this, [this] { BitBtn1Click(); });
  connect(BitBtn2, &QPushButton::clicked, this, [this] { BitBtn2Click(); });
  FormCreate();
}

void TfrmLogPathSet::FormCreate() {
  m_strPath = gLogPath;
  if (!platform::CreateDirectories(m_strPath)) {
    m_strPath = platform::JoinPath(gExeFolder, "Log/");
    platform::CreateDirectories(m_strPath);
  }
  const QString folder = QString::fromStdString(WithoutTrailingSlash(m_strPath));
  etPath->setText(folder);
  const QModelIndex index = m_pModel->index(folder);
  if (index.isValid()) {
    DirectoryListBox1->setCurrentIndex(index);
    DirectoryListBox1->scrollTo(index);
  }
}

void TfrmLogPathSet::DirectoryListBox1Change() {
  const QModelIndex index = DirectoryListBox1->currentIndex();
  if (index.isValid()) etPath->setText(m_pModel->filePath(index));
}

void TfrmLogPathSet::BitBtn1Click() {
  m_strPath = WithoutTrailingSlash(etPath->text().toStdString()) + "/";
  accept();
}

void TfrmLogPathSet::BitBtn2Click() {
  m_strPath = gLogPath;
  reject();
}

// ---- TfrmLogSetting ----

TfrmLogSetting::TfrmLogSetting(QWidget* owner, DialogHooks hooks) : QDialog(owner), m_hooks(std::move(hooks)) {
  setWindowTitle("System Log Settings");
  ckEnable = new QCheckBox("Enable");
  ckSave = new QCheckBox(" Log to a file (4,000 entries per file)");
  etPath = new QLineEdit();
  etPath->setReadOnly(true);
  btnChange = new QPushButton("Browse");
  btnOK = new QPushButton("OK");
  btnCancel = new QPushButton("Cancel");
  auto* pathRow = new QHBoxLayout();
  pathRow->addWidget(etPath);
  pathRow->addWidget(btnChange);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(ckEnable);
  layout->addWidget(ckSave);
  layout->addLayout(pathRow);
  layout->addWidget(OkCancel(btnOK, btnCancel));
  resize(420, 160);
  connect(ckEnable, &QCheckBox::clicked, this, [this] { ckEnableClick(); });
  connect(ckSave, &QCheckBox::clicked, this, [this] { ckSaveClick(); });
  connect(btnChange, &QPushButton::clicked, this, [this] { btnChangeClick(); });
  connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { reject(); });
  FormCreate();
}

void TfrmLogSetting::FormCreate() {
  m_strPath = gLogPath;
  etPath->setText(QString::fromStdString(m_strPath));
  ckEnable->setChecked(gShowLog.load() != 0);
  if (gShowLog.load() != 0) {
    ckSave->setChecked(gSaveLog.load() != 0);
    ckSave->setEnabled(true);
    btnChange->setEnabled(ckSave->isChecked());
  } else {
    // Files of a log that is not shown are not kept either.
    if (gSaveLog.load() != 0) {
      gSaveLog = 0;
      RegWriteInt(gRegKeySystem, "Save Log", 0);
    }
    ckSave->setChecked(false);
    ckSave->setEnabled(false);
    btnChange->setEnabled(false);
  }
}

void TfrmLogSetting::ckEnableClick() {
  if (ckEnable->isChecked()) {
    ckSave->setEnabled(true);
    btnChange->setEnabled(ckSave->isChecked());
  } else {
    ckSave->setChecked(false);
    ckSave->setEnabled(false);
    btnChange->setEnabled(false);
  }
}

void TfrmLogSetting::ckSaveClick() { btnChange->setEnabled(ckSave->isChecked()); }

void TfrmLogSetting::btnChangeClick() {
  TfrmLogPathSet dialog(this);
  m_hooks.Exec(dialog);
  m_strPath = dialog.Path();
  etPath->setText(QString::fromStdString(m_strPath));
}

void TfrmLogSetting::btnOKClick() {
  commands::LogSettings settings;
  settings.show = ckEnable->isChecked();
  settings.save = ckSave->isChecked();
  if (m_strPath != gLogPath) settings.folder = m_strPath;
  commands::Context own;
  const commands::Result result = commands::SetLogSettings(m_hooks.commands != nullptr ? *m_hooks.commands : own,
                                                           commands::Actor::Window(), settings);
  if (!result.IsDone()) {
    m_hooks.Message(this, QString::fromStdString(result.text));
    return;
  }
  accept();
}
