"""Text control of a running simulator, one command per line.

Every command answers one line: "ok ..." or "err <reason>". Numbers may be
decimal or 0x-prefixed; texts travel as hex bytes.

  ping
  set <holding|input|coils|discrete> <addr> <value>...   raw contents
  get <holding|input|coils|discrete> <addr> <count>      -> ok <value>...
  text <addr> <hex>              a text slot (8 registers read at addr)
  regtext <addr> <registers> <hex>   a text written into holding registers
  servername <hex>               the model's server name (60 bytes)
  clock <w1> .. <w6>             the six clock registers       (ok none: no clock)
  timezone <n> | heartunit <n>   the model's registers          (ok none: none)
  firmware <version>             the firmware version registers (ok none: none)
  aorange <channel> <setting>    an analog output's range setting
  role <create_tag_ok|timezone|heartunit|clock>  -> ok <value>... | ok none
  texts <I|O> <name|on|off>      -> ok unsupported | ok <channel|block> <addr:hex | ->...
  units                          -> ok none | ok <hex | ->...  (- = disabled)
  log                            -> ok <record>...   f=<fn>,a=<addr>,q=<qty>,d=<hex|->,t=<tid>,u=<unit>,p=<prefix|->
  rawlog                         -> ok <hex>...      every request as received
  clear                          empties the log
  fault <action> [args] [fn=<code>] [addr=<a>] [times=<n>]   see faults.py
  nofaults
  connections                    -> ok <open connections>
  idle                           answers once no delayed or split answer is pending
  mac <12 hex digits> | mac off  gateway prefix on or off
  slowconnect on|off             each connect takes one SYN retransmission (connectgate.py);
                                 off -> ok held=<connects held back since on>
  quit

Other modules add commands of their own with register_command (activetag.py:
"at ...").
"""

from .faults import Fault
from .models import TEXT_KINDS

# Commands added by other modules: first word -> handler(session, args),
# plain or async, returning the text after "ok".
_EXTRA_COMMANDS = {}


def register_command(word, handler):
    _EXTRA_COMMANDS[word] = handler


def _number(word):
    return int(word, 0)


def _hex_bytes(word):
    return bytes.fromhex(word) if word not in ("", "-") else b""


class ControlSession:
    def __init__(self, sim):
        self.sim = sim
        self.done = False

    async def execute(self, line):
        words = line.split()
        if not words:
            return "err empty command"
        handler = getattr(self, "_cmd_" + words[0], None)
        if handler is None and words[0] in _EXTRA_COMMANDS:
            extra = _EXTRA_COMMANDS[words[0]]

            def handler(args):
                return extra(self, args)

        if handler is None:
            return f"err unknown command {words[0]}"
        try:
            result = handler(words[1:])
            if hasattr(result, "__await__"):
                result = await result
        except (ValueError, IndexError, KeyError, OSError) as e:
            return f"err {e}"
        return "ok" if not result else "ok " + result

    def _cmd_ping(self, args):
        return ""

    def _cmd_quit(self, args):
        self.done = True
        return ""

    def _cmd_set(self, args):
        table, address, values = args[0], _number(args[1]), [_number(w) for w in args[2:]]
        if table in ("coils", "discrete"):
            self.sim.store.write_bits(table, address, values)
        else:
            self.sim.store.write_words(table, address, values)
        return ""

    def _cmd_get(self, args):
        table, address, count = args[0], _number(args[1]), _number(args[2])
        store = self.sim.store
        values = store.read_bits(table, address, count) if table in ("coils", "discrete") else None
        if values is None:
            if table == "holding":
                data = store.read_holding_bytes(address, count)
                values = [int.from_bytes(data[2 * i : 2 * i + 2], "big") for i in range(count)]
            else:
                values = store.read_words(table, address, count)
        return " ".join(str(v) for v in values)

    def _cmd_text(self, args):
        self.sim.store.set_text(_number(args[0]), _hex_bytes(args[1] if len(args) > 1 else ""))
        return ""

    def _cmd_regtext(self, args):
        self.sim.store.set_register_text(_number(args[0]), _hex_bytes(args[2] if len(args) > 2 else ""), _number(args[1]))
        return ""

    def _cmd_servername(self, args):
        self.sim.store.set_register_text(self.sim.model.server_name, _hex_bytes(args[0] if args else ""), 30)
        return ""

    def _set_role(self, address, words):
        if address is None:
            return "none"
        self.sim.store.write_words("holding", address, words)
        return ""

    def _cmd_clock(self, args):
        if len(args) != 6:
            raise ValueError("clock takes six words")
        return self._set_role(self.sim.model.clock, [_number(w) for w in args])

    def _cmd_timezone(self, args):
        return self._set_role(self.sim.model.timezone, [_number(args[0])])

    def _cmd_heartunit(self, args):
        return self._set_role(self.sim.model.heart_unit, [_number(args[0])])

    def _cmd_firmware(self, args):
        if self.sim.model.firmware is None:
            return "none"
        version = _number(args[0])
        self.sim.store.write_words("input", self.sim.model.firmware, [version >> 16, version & 0xFFFF])
        return ""

    def _cmd_aorange(self, args):
        if self.sim.model.ao_range is None:
            return "none"
        self.sim.store.write_words("holding", self.sim.model.ao_range + _number(args[0]), [_number(args[1])])
        return ""

    def _cmd_role(self, args):
        model = self.sim.model
        roles = {
            "create_tag_ok": (model.create_tag_ok, 1),
            "timezone": (model.timezone, 1),
            "heartunit": (model.heart_unit, 1),
            "clock": (model.clock, 6),
        }
        address, count = roles[args[0]]
        if address is None:
            return "none"
        return " ".join(str(v) for v in self.sim.store.read_words("holding", address, count))

    def _cmd_texts(self, args):
        side, kind = args[0].upper(), args[1].lower()
        if side not in ("I", "O") or kind not in TEXT_KINDS:
            raise ValueError("texts <I|O> <name|on|off>")
        model = self.sim.model
        if not model.kind_supported(side, kind):
            return "unsupported"
        entries = [model.layout]
        for channel in range(model.channels(side)):
            address = model.text_address(side, kind, channel)
            if address is None:
                entries.append("-")
            else:
                entries.append(f"{address}:{self.sim.store.read_holding_bytes(address, 8).hex()}")
        return " ".join(entries)

    def _cmd_units(self, args):
        model = self.sim.model
        if model.units is None:
            return "none"
        enable_base, text_base, step, channels = model.units
        store = self.sim.store
        entries = []
        for channel in range(channels):
            enabled = store.read_words("holding", enable_base + channel, 1)[0] != 0
            entries.append(store.read_holding_bytes(text_base + step * channel, 8).hex() if enabled else "-")
        return " ".join(entries)

    def _cmd_log(self, args):
        def field(value):
            return "-" if value is None or value == b"" else (value.hex() if isinstance(value, bytes) else str(value))

        return " ".join(
            f"f={r.function},a={field(r.address)},q={field(r.quantity)},d={field(r.data)},"
            f"t={r.transaction},u={r.unit},p={field(r.prefix)}"
            for r in self.sim.log
        )

    def _cmd_rawlog(self, args):
        return " ".join(r.raw.hex() for r in self.sim.log)

    def _cmd_clear(self, args):
        self.sim.log.clear()
        return ""

    def _cmd_fault(self, args):
        self.sim.faults.add(Fault.parse(args))
        return ""

    def _cmd_nofaults(self, args):
        self.sim.faults.clear()
        return ""

    def _cmd_connections(self, args):
        return str(self.sim.connections)

    async def _cmd_idle(self, args):
        await self.sim.wait_idle()
        return ""

    def _cmd_mac(self, args):
        self.sim.mac = None if args[0] == "off" else bytes.fromhex(args[0])
        if self.sim.mac is not None and len(self.sim.mac) != 6:
            self.sim.mac = None
            raise ValueError("a MAC is 6 bytes")
        return ""

    def _cmd_slowconnect(self, args):
        if args[0] not in ("on", "off"):
            raise ValueError("slowconnect on|off")
        held = self.sim.slow_connect(args[0] == "on")
        return "" if args[0] == "on" else f"held={held}"
