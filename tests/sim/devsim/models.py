"""Register maps of the simulated models.

Each entry places a model's roles (server name, clock, time zone, heartbeat
unit, create-tag flag, firmware version, channel texts, unit texts, analog
output range settings) at the protocol addresses the device uses. populate()
fills a fresh device with recognisable contents:

- channel texts: "I05-NAME", "I05-ON", "I05-OFF" for input channel 5, "O03-..."
  for output 3 (channels counted per side from 0);
- unit texts: "U02-UNIT" for channel 2, enabled except for every channel n
  with n % 4 == 1;
- server name "SIM-<model>" (and "OLD-<model>" where older firmware keeps a
  short name elsewhere);
- firmware version 2.0.0.0, time zone 22, heartbeat unit 2, range settings 0;
- the modular controller ("Mirra"): the modules and texts of modular.py.
"""

from dataclasses import dataclass, field


@dataclass(frozen=True)
class TextGroup:
    channels: int
    name: int = 0  # text bases; 0 = the group has no such texts
    on: int = 0
    off: int = 0

    def base(self, kind):
        return {"name": self.name, "on": self.on, "off": self.off}[kind]


@dataclass(frozen=True)
class ModelMap:
    name: str
    raised: bool  # old generation: function codes + 100
    server_name: int  # 30 holding registers
    create_tag_ok: int
    heart_unit: int | None = None
    clock: int | None = None  # 6 holding registers
    timezone: int | None = None
    firmware: int | None = None  # 2 input registers, high word first
    old_server_name: int | None = None  # 10 registers, firmware below the threshold
    step: int = 8  # registers from one channel's text to the next
    inputs: tuple = ()
    outputs: TextGroup | None = None
    layout: str = "channel"  # "channel": one read per text; "block": one read per request
    missing_texts: str = "empty"  # a kind without base: "empty" rows or "unsupported"
    units: tuple | None = None  # (enable base, text base, step, channels)
    ao_range: int | None = None  # range setting of AO channel n at ao_range + n
    modular: bool = False  # a head unit with expansion modules (modular.py)

    def channels(self, side):
        groups = self.inputs if side == "I" else ((self.outputs,) if self.outputs else ())
        return sum(g.channels for g in groups)

    def text_address(self, side, kind, channel):
        """Where the text of a channel lies, or None."""
        groups = self.inputs if side == "I" else ((self.outputs,) if self.outputs else ())
        index = channel
        for group in groups:
            if index < group.channels:
                base = group.base(kind)
                return base + self.step * index if base else None
            index -= group.channels
        return None

    def kind_supported(self, side, kind):
        if self.missing_texts != "unsupported":
            return True
        groups = self.inputs if side == "I" else ((self.outputs,) if self.outputs else ())
        return all(g.base(kind) for g in groups)

    def unit_enabled(self, channel):
        return channel % 4 != 1


def _old(name, inputs=(), outputs=None, units=None, step=8, **extra):
    return ModelMap(
        name=name,
        raised=True,
        server_name=0x8115,
        create_tag_ok=0x80F6,
        heart_unit=0x7002,
        inputs=inputs,
        outputs=outputs,
        units=units,
        step=step,
        **extra,
    )


_G = TextGroup
_STD_IN = (0x2060, 0x20E0, 0x2160)
_STD_OUT = (0x1090, 0x1110, 0x1190)
_JOLTA_BLOCK = dict(raised=False, clock=0x1007, timezone=0x100D, create_tag_ok=0x8414, heart_unit=0x8421)
_JOLTA_LATE = dict(raised=False, clock=0x1004, timezone=0x1005, create_tag_ok=0x8414, heart_unit=0x8427)
_PARDO = dict(raised=False, clock=0x1004, timezone=0x1005, create_tag_ok=0x2305, heart_unit=None)

MODELS = {
    m.name: m
    for m in [
        _old("DorvaA", inputs=(_G(16, *_STD_IN),)),
        _old("DorvaB", outputs=_G(16, *_STD_OUT)),
        _old("DorvaC", inputs=(_G(16, *_STD_IN),), outputs=_G(8, *_STD_OUT)),
        _old("DorvaD", inputs=(_G(6, *_STD_IN),), outputs=_G(6, *_STD_OUT)),
        _old("DorvaE", inputs=(_G(8, 0x10A8),), units=(0x1000, 0x1068, 8, 8)),
        _old("DorvaF", outputs=_G(4, 0x0544), units=(0x0420, 0x0520, 8, 4), firmware=0x802B, ao_range=0x0414),
        _old(
            "DorvaG",
            inputs=(_G(4, 0x12A8), _G(8, *_STD_IN)),
            outputs=_G(4, 0x1080, 0x1100, 0x1180),
            units=(0x1200, 0x1268, 8, 4),
        ),
        _old("DorvaH", inputs=(_G(6, 0x163C),)),
        _old(
            "DorvaJ",
            inputs=(_G(5, 0x12A8), _G(3, 0x163C), _G(12, *_STD_IN)),
            outputs=_G(12, 0x1300, 0x1380, 0x1400),
        ),
        _old("DorvaK", inputs=(_G(8, 0x1850),)),
        _old(
            "DorvaL",
            inputs=(_G(10, 0x1350), _G(3, 0x173C), _G(24, 0x20C0, 0x21C0, 0x22C0)),
            outputs=_G(24, 0x1400, 0x1500, 0x1600),
        ),
        _old("HarmaA", inputs=(_G(12, *_STD_IN),)),
        _old("HarmaB", inputs=(_G(8, *_STD_IN),), outputs=_G(4, *_STD_OUT)),
        ModelMap(
            "JoltaA",
            server_name=0x10EE,
            old_server_name=0x101F,
            firmware=0x102D,
            inputs=(_G(12, 0xB000, 0xB060, 0xB0C0),),
            outputs=_G(8, 0xB120, 0xB180, 0xB1E0),
            layout="block",
            **_JOLTA_BLOCK,
        ),
        ModelMap(
            "JoltaB",
            server_name=0x10EE,
            old_server_name=0x101F,
            firmware=0x102D,
            inputs=(_G(12, 0xB000, 0xB060, 0xB0C0),),
            outputs=_G(12, 0xB120, 0xB180, 0xB1E0),
            layout="block",
            **_JOLTA_BLOCK,
        ),
        ModelMap(
            "JoltaC",
            server_name=0x10EE,
            firmware=0x102D,
            inputs=(_G(6, 0xB000, 0xB060, 0xB0C0),),
            outputs=_G(6, 0xB120, 0xB180, 0xB1E0),
            layout="block",
            **_JOLTA_BLOCK,
        ),
        ModelMap(
            "JoltaD",
            server_name=0x1500,
            inputs=(_G(8, 0xB000),),
            outputs=_G(2, 0xB080),
            layout="block",
            missing_texts="unsupported",
            units=(0x0088, 0x00F0, 8, 10),
            ao_range=6,
            **_JOLTA_BLOCK,
        ),
        ModelMap(
            "JoltaE",
            raised=False,
            server_name=0x100B,
            create_tag_ok=0x8414,
            heart_unit=0x8421,
            clock=0x1004,
            timezone=0x1005,
            step=1,
            inputs=(_G(8, 0x2003), _G(12, 0x200B, 0x201F, 0x2033)),
            outputs=_G(12, 0x203F, 0x204B, 0x2057),
            units=(0x011C, 0x2017, 1, 8),
        ),
        ModelMap(
            "JoltaF",
            server_name=0x100B,
            step=1,
            inputs=(_G(12, 0x2003),),
            outputs=_G(4, 0x2033, 0x203B, 0x2037),
            missing_texts="unsupported",
            **_JOLTA_LATE,
        ),
        ModelMap(
            "JoltaG",
            server_name=0x100B,
            step=1,
            inputs=(_G(16, 0x2003),),
            outputs=_G(4, 0x2033, 0x203B, 0x2037),
            missing_texts="unsupported",
            **_JOLTA_LATE,
        ),
        ModelMap(
            "PardoA",
            server_name=0x100B,
            step=1,
            inputs=(_G(12, 0x200B, 0x201F, 0x2033),),
            outputs=_G(12, 0x203F, 0x204B, 0x2057),
            **_PARDO,
        ),
        # The slot variants: the unit's own registers here, the slots' in
        # slotunit.py.
        ModelMap("PardoBSlot", server_name=0x100B, **dict(_PARDO, heart_unit=0x31CD)),
        ModelMap("PardoASlot", server_name=0x100B, **dict(_PARDO, heart_unit=0x31CD)),
        ModelMap(
            "PardoB",
            server_name=0x100B,
            step=1,
            inputs=(_G(8, 0x2003), _G(8, 0x200B, 0x201F, 0x2033)),
            outputs=_G(10, 0x203F, 0x204B, 0x2057),
            units=(0x011C, 0x2017, 1, 8),
            **_PARDO,
        ),
        ModelMap(
            "Mirra",
            raised=False,
            server_name=0x602B,
            create_tag_ok=0x0000,
            clock=0x0013,
            timezone=0x6019,
            modular=True,
        ),
    ]
}

TEXT_KINDS = ("name", "on", "off")


def channel_text(side, kind, channel):
    return f"{side}{channel:02d}-{kind.upper()}"


def unit_text(channel):
    return f"U{channel:02d}-UNIT"


def populate(store, model):
    """Fills a data store with the model's default contents."""
    for side in ("I", "O"):
        for kind in TEXT_KINDS:
            for channel in range(model.channels(side)):
                address = model.text_address(side, kind, channel)
                if address is not None:
                    store.set_text(address, channel_text(side, kind, channel))
    if model.units:
        enable_base, text_base, step, channels = model.units
        for channel in range(channels):
            store.write_words("holding", enable_base + channel, [1 if model.unit_enabled(channel) else 0])
            store.set_text(text_base + step * channel, unit_text(channel))
    store.set_register_text(model.server_name, f"SIM-{model.name}", 30)
    if model.old_server_name is not None:
        store.set_register_text(model.old_server_name, f"OLD-{model.name}", 10)
    if model.firmware is not None:
        store.write_words("input", model.firmware, [0x0200, 0x0000])
    if model.timezone is not None:
        store.write_words("holding", model.timezone, [22])
    if model.heart_unit is not None:
        store.write_words("holding", model.heart_unit, [2])
    if model.clock is not None:
        store.write_words("holding", model.clock, [30, 45, 12, 15, 6, 2024])
    if model.modular:
        from . import modular

        modular.lay_out(store, modular.DEFAULT_MODULES)
