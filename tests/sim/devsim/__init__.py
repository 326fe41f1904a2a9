"""Modbus/TCP device simulator for the plug-in tests.

A simulated device serves one model's register map from tables (holding and
input registers, coils, discrete inputs and the model's text slots), records
every request it receives and can be told to delay, drop, split or corrupt
its answers. It speaks the standard function codes, or the codes raised by
100 for the old-generation models, directly or behind a gateway's 6-byte MAC
prefix.

    from devsim import Simulator
    sim = Simulator("DorvaC")
    await sim.start()            # sim.port is the bound port
    ...
    await sim.stop()

The command line (python3 -m devsim) runs one device and takes control
commands on stdin; see control.py. activetag.py is the device's other side:
the messages it pushes to the server's active-tag port; modular.py is the
modular controller (model "Mirra") on both sides.
"""

from . import activetag  # registers the "at" control commands
from . import modular  # registers the "mx" control commands
from . import slotunit  # registers the "slot" control commands
from .activetag import ActiveTagDevice
from .datastore import DataStore
from .device import RequestRecord, Simulator
from .faults import Fault, FaultPlan
from .models import MODELS, ModelMap, TextGroup

__all__ = ["ActiveTagDevice", "DataStore", "Fault", "FaultPlan", "MODELS", "ModelMap", "RequestRecord", "Simulator", "TextGroup"]
