#pragma once

// The device series this build can make. The device list's factory only
// makes devices of a registered series; every series class registers its
// maker here.

class CIODEVLIST;

void RegisterBuiltInSeries(CIODEVLIST& devList);
