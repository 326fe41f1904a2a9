#pragma once

// "About": the product name and the version from Info.ini.

#include <QDialog>

class QLabel;
class QPushButton;

class TfmAbout : public QDialog {
 public:
  explicit TfmAbout(QWidget* owner = nullptr);

  QLabel* m_lblVersion;
  QPushButton* BitBtn1;

 private:
  void FormCreate();
};
