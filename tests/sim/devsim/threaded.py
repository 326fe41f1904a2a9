"""A simulator on its own event-loop thread, for synchronous callers (tests
that drive it from blocking code or from other processes' clients)."""

import asyncio
import threading

from .device import Simulator


class ThreadedSimulator:
    """with ThreadedSimulator("DorvaC") as ts: ts.port, ts.sim, ts.call(fn)"""

    def __init__(self, model, **options):
        self._model = model
        self._options = options
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name="devsim", daemon=True)
        self.sim = None

    def __enter__(self):
        self._thread.start()
        self.sim = self.run(Simulator(self._model, **self._options).start())
        return self

    def __exit__(self, *exc):
        self.run(self.sim.stop())
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(timeout=10)
        self._loop.close()

    @property
    def port(self):
        return self.sim.port

    def run(self, coroutine, timeout=10):
        """Runs a coroutine on the simulator's loop and returns its result."""
        return asyncio.run_coroutine_threadsafe(coroutine, self._loop).result(timeout)

    def call(self, function, *args):
        """Runs a plain function on the simulator's loop (so that it does not
        race the device's own work) and returns its result."""

        async def invoke():
            return function(*args)

        return self.run(invoke())
