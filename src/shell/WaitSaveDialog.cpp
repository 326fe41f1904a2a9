/*
 * Builds a small titled window that holds one blue message label. ShowAndPaint shows it and
 * processes events once, so it is drawn before the caller's blocking work starts.
 */
#include "shell/WaitSaveDialog.h"

#include <QCoreApplication>
#include <QLabel>
#include <QVBoxLayout>

TfrmWaitSave::TfrmWaitSave(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  setWindowTitle("Save Configuration File");
  auto* label = new QLabel("Export to configuration file, please wait...");
  QFont font("Arial");
  font.setPointSize(11);
  label->setFont(font);
  label->setStyleSheet("color: blue;");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 20, 24, 20);
  layout->addWidget(label);
}

void TfrmWaitSave::ShowAndPaint() {
  show();
  // Without this pass, pending paint events wait for the blocking work and the window stays blank.
  QCoreApplication::processEvents();
}
