#pragma once

// The device series this build can make. The device list's factory only
// makes devices of a registered series; every series class registers its
// maker here.

class CDEVICE;
class CIODEVLIST;

void RegisterBuiltInSeries(CIODEVLIST& devList);

// Binds a series device's plug-in from its model's section of CORVELOPC.ini
// (CDEVICE::BindPlugin); true with a plug-in. Only a section whose plug-in
// file does not load makes the model name "UNKNOWN": a model without a
// section keeps its name, so the device is still shown and saved as the
// model it is and binds once the section is there.
bool BindSeriesPlugin(CDEVICE& device);
