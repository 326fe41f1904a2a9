#include "shell/ObjService.h"

#include <QProcess>

namespace {

constexpr int kQueryTimeoutMs = 10000;
constexpr int kStartTimeoutMs = 30000;

}  // namespace

int CObjService::Systemctl(const QStringList& args, std::string& output, int timeoutMs) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start("systemctl", args);
  if (!process.waitForStarted(kQueryTimeoutMs)) {
    output = process.errorString().toStdString();
    return -1;
  }
  if (!process.waitForFinished(timeoutMs)) {
    process.kill();
    process.waitForFinished(kQueryTimeoutMs);
    output = "systemctl did not answer in time";
    return -1;
  }
  output = QString::fromLocal8Bit(process.readAll()).trimmed().toStdString();
  return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

bool CObjService::IsInstalled() {
  std::string output;
  const QString unit = QString::fromStdString(m_name) + ".service";
  return Systemctl({"show", "--property=LoadState", "--value", unit}, output, kQueryTimeoutMs) == 0 &&
         output == "loaded";
}

bool CObjService::Start(std::string& error) {
  const QString unit = QString::fromStdString(m_name) + ".service";
  if (Systemctl({"start", unit}, error, kStartTimeoutMs) == 0) return true;
  if (error.empty()) error = "systemctl start failed";
  return false;
}
