/*
 * Registers a maker for each of the four built-in device series with the device list's factory,
 * then gives the list the name-tag handler. It also binds a series device's plug-in: when the
 * device's own binding fails, the model's section of CORVELOPC.ini is read, and a true result from
 * that read renames the model "UNKNOWN".
 */
#include "devices/DeviceSeries.h"

#include "base/Globals.h"
#include "devices/DeviceJolta.h"
#include "devices/DeviceMirra.h"
#include "devices/DeviceRtu.h"
#include "devices/DeviceSlotPardo.h"
#include "devices/IODevList.h"
#include "devices/PluginLibrary.h"
#include "devices/RtuDevList.h"

// Every maker takes the same five arguments and only differs in the class it builds with
// make_shared, so a new series needs one more identical block with its own series number.
void RegisterBuiltInSeries(CIODEVLIST& devList) {
  devList.RegisterSeries(SERIES_JOLTA,
                         [](CIODEVLIST* owner, const std::string& name, const std::string& modelName, uint8_t useOpcGw,
                            int8_t series) -> std::shared_ptr<CDEVICE> {
                           return std::make_shared<CDEVICEJOLTA>(owner, name, modelName, useOpcGw, series);
                         });
  devList.RegisterSeries(SERIES_MIRRA,
                         [](CIODEVLIST* owner, const std::string& name, const std::string& modelName, uint8_t useOpcGw,
                            int8_t series) -> std::shared_ptr<CDEVICE> {
                           return std::make_shared<CDEVICEMIRRA>(owner, name, modelName, useOpcGw, series);
                         });
  devList.RegisterSeries(SERIES_SLOTPARDO,
                         [](CIODEVLIST* owner, const std::string& name, const std::string& modelName, uint8_t useOpcGw,
                            int8_t series) -> std::shared_ptr<CDEVICE> {
                           return std::make_shared<CDEVICESLOTPARDO>(owner, name, modelName, useOpcGw, series);
                         });
  devList.RegisterSeries(SERIES_RTU,
                         [](CIODEVLIST* owner, const std::string& name, const std::string& modelName, uint8_t useOpcGw,
                            int8_t series) -> std::shared_ptr<CDEVICE> {
                           return std::make_shared<CDEVICERTU>(owner, name, modelName, useOpcGw, series);
                         });
  // The name-tag handler is a single shared instance, set once all four series are registered.
  devList.SetNameTagHandler(&CRtuNameTagHandler::Instance());
}

// True only when the device's own BindPlugin succeeds; every other path, including the ini read,
// ends in false.
bool BindSeriesPlugin(CDEVICE& device) {
  if (device.BindPlugin()) return true;
  std::string dllFile;
  bool readFailed = false;
  // dllFile and readFailed are filled by the read, but only its boolean result decides whether the
  // model name is replaced.
  if (ReadModelSection(HomeFile("CORVELOPC.ini"), device.m_strModelName, dllFile, readFailed))
    device.m_strModelName = "UNKNOWN";
  return false;
}
