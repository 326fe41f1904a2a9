// The event stream (GET /api/events, Server-Sent Events) read through
// fetch: each network chunk is split into its events in one go, so that
// thousands of changes a second cost the page one task per chunk. A stream
// that ends (the network, a restart of the server) is opened again after a
// pause; its "ready" event tells the views to take a fresh start.

export class EventStream {
  constructor(handlers) {
    this.handlers = handlers; // {ready, item, log, device, down}
    this.controller = null;
    this.running = false;
  }

  start() {
    if (this.running) return;
    this.running = true;
    this.loop();
  }

  stop() {
    this.running = false;
    if (this.controller) this.controller.abort();
  }

  async loop() {
    while (this.running) {
      try {
        await this.read();
      } catch {
        // The stream broke; it is opened again below.
      }
      if (!this.running) break;
      if (this.handlers.down) this.handlers.down();
      await new Promise((resolve) => setTimeout(resolve, 1000));
    }
  }

  async read() {
    this.controller = new AbortController();
    const response = await fetch("/api/events", {
      credentials: "same-origin",
      headers: { Accept: "text/event-stream" },
      signal: this.controller.signal,
    });
    if (response.status === 401) {
      this.running = false;
      if (this.handlers.loggedOut) this.handlers.loggedOut();
      return;
    }
    if (!response.ok || !response.body) throw new Error("no event stream");
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    let text = "";
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      text += decoder.decode(value, { stream: true });
      let end;
      let start = 0;
      while ((end = text.indexOf("\n\n", start)) !== -1) {
        this.dispatch(text, start, end);
        start = end + 2;
      }
      text = text.slice(start);
    }
  }

  // One event: "event: <name>", "id: <n>", "data: <json>" lines; comments
  // (":") keep the stream alive and are skipped.
  dispatch(text, start, end) {
    let name = "message";
    let id = 0;
    let data = "";
    while (start < end) {
      let lineEnd = text.indexOf("\n", start);
      if (lineEnd === -1 || lineEnd > end) lineEnd = end;
      const colon = text.indexOf(":", start);
      if (colon > start && colon < lineEnd) {
        const field = text.slice(start, colon);
        const value = text.slice(text.charCodeAt(colon + 1) === 32 ? colon + 2 : colon + 1, lineEnd);
        if (field === "event") name = value;
        else if (field === "id") id = Number(value);
        else if (field === "data") data = value;
      }
      start = lineEnd + 1;
    }
    const handler = this.handlers[name];
    if (handler && data) handler(JSON.parse(data), id);
  }
}
