// Small helpers for building the views. Every text from the server (names,
// values, log lines) goes in as text (textContent), never as markup.

export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

export function byId(id) {
  return document.getElementById(id);
}

// Fills a table's body with one row per entry; cells(entry) gives each
// cell's text, or {text, className}.
export function fillTable(table, entries, cells) {
  const body = table.tBodies[0];
  const rows = entries.map((entry) => {
    const tr = document.createElement("tr");
    for (const cell of cells(entry)) {
      const plain = cell === null || typeof cell !== "object";
      tr.append(el("td", plain ? "" : cell.className, plain ? cell : cell.text));
    }
    return tr;
  });
  body.replaceChildren(...rows);
}

// A table of name and value pairs.
export function fillPairs(table, pairs) {
  const body = table.tBodies[0];
  body.replaceChildren(
    ...pairs.map(([name, value]) => {
      const tr = document.createElement("tr");
      tr.append(el("th", "", name), el("td", "", value));
      return tr;
    })
  );
}

const pad = (n, width = 2) => String(n).padStart(width, "0");

// A server time ("2026-12-15T08:30:00.1234567Z") in local time to the
// millisecond; "" for none.
export function timeText(iso) {
  if (!iso) return "";
  const t = new Date(iso);
  if (Number.isNaN(t.getTime())) return String(iso);
  return `${t.getFullYear()}-${pad(t.getMonth() + 1)}-${pad(t.getDate())} ${pad(t.getHours())}:${pad(
    t.getMinutes()
  )}:${pad(t.getSeconds())}.${pad(t.getMilliseconds(), 3)}`;
}

export function statusClass(status) {
  if (status === "Good") return "status-good";
  if (typeof status === "string" && status.startsWith("Uncertain")) return "status-uncertain";
  return "status-bad";
}
