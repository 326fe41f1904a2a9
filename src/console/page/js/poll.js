// A view that shows an answer of the API and asks for it again every few
// seconds while it is in sight.

import * as api from "./api.js";

export function polled(path, draw, periodMs = 2000) {
  let timer = 0;
  const fetchOnce = async () => {
    try {
      draw(await api.getJson(path));
    } catch {
      // The login comes back on a 401; anything else is tried again.
    }
  };
  return {
    show() {
      fetchOnce();
      if (periodMs > 0) timer = setInterval(fetchOnce, periodMs);
    },
    hide() {
      clearInterval(timer);
      timer = 0;
    },
  };
}
