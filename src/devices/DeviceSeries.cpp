#include "devices/DeviceSeries.h"

#include "devices/DeviceJolta.h"
#include "devices/DeviceMirra.h"
#include "devices/IODevList.h"

void RegisterBuiltInSeries(CIODEVLIST& devList) {
  // The slot series and the name-protocol devices are not part of this
  // build: the list refuses them with a log line.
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
}
