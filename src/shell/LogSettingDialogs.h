#pragma once

// "System Log Settings" (show the log, save it to files of 4000 lines, the
// folder) and the folder chooser "Log Path" it opens.

#include <QDialog>
#include <string>

#include "shell/DialogHooks.h"

class QCheckBox;
class QFileSystemModel;
class QLineEdit;
class QPushButton;
class QTreeView;

class TfrmLogPathSet : public QDialog {
 public:
  explicit TfrmLogPathSet(QWidget* owner = nullptr);

  void DirectoryListBox1Change();
  void BitBtn1Click();
  void BitBtn2Click();
  // The chosen folder, with a trailing '/', after the dialog closed.
  const std::string& Path() const { return m_strPath; }

  QTreeView* DirectoryListBox1;
  QLineEdit* etPath;
  QPushButton* BitBtn1;
  QPushButton* BitBtn2;

 private:
  void FormCreate();

  QFileSystemModel* m_pModel;
  std::string m_strPath;
};

class TfrmLogSetting : public QDialog {
 public:
  explicit TfrmLogSetting(QWidget* owner = nullptr, DialogHooks hooks = {});

  void ckEnableClick();
  void ckSaveClick();
  void btnChangeClick();
  void btnOKClick();

  QCheckBox* ckEnable;
  QCheckBox* ckSave;
  QLineEdit* etPath;
  QPushButton* btnChange;
  QPushButton* btnOK;
  QPushButton* btnCancel;

 private:
  void FormCreate();

  std::string m_strPath;
  DialogHooks m_hooks;
};
