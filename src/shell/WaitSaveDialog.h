#pragma once

// The wait window shown while the configuration is written: shown without
// waiting and painted once before the work starts.

#include <QDialog>

class TfrmWaitSave : public QDialog {
 public:
  explicit TfrmWaitSave(QWidget* owner);
  // Shows the window and lets it be painted.
  void ShowAndPaint();
};
