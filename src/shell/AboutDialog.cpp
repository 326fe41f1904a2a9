/*
 * Builds the About box: the host icon beside a bold product name and a version label, with an OK
 * button below that accepts the dialog. The constructor lays out the widgets and then calls
 * FormCreate, which only fills in the version text.
 */
#include "shell/AboutDialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/HomeFolder.h"
#include "platform/IniFile.h"
#include "shell/TreeIcons.h"

TfmAbout::TfmAbout(QWidget* owner) : QDialog(owner) {
  setWindowTitle("About");
  auto* picture = new QLabel();
  picture->setPixmap(TreeIcon(kHostIcon).pixmap(48, 48));
  auto* name = new QLabel("Corvel OPC Server");
  QFont font = name->font();
  font.setBold(true);
  font.setPointSize(font.pointSize() + 4);
  name->setFont(font);
  m_lblVersion = new QLabel();
  BitBtn1 = new QPushButton("OK");
  BitBtn1->setDefault(true);
  auto* texts = new QVBoxLayout();
  texts->addWidget(name);
  texts->addWidget(m_lblVersion);
  auto* top = new QHBoxLayout();
  top->addWidget(picture);
  top->addLayout(texts);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(BitBtn1, 0, Qt::AlignRight);
  connect(BitBtn1, &QPushButton::clicked, this, [this] { accept(); });
  FormCreate();
}

void TfmAbout::FormCreate() {
  // The version is read from Info.ini in the home folder; the default given for a missing Version
  // key is an empty string, so the label then stays blank.
  platform::IniFile ini(platform::JoinPath(platform::HomeFolder(), "Info.ini"));
  m_lblVersion->setText(QString::fromStdString(ini.ReadString("Info", "Version", "")));
}
