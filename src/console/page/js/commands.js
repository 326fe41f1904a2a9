// What every command of the page shares: the request with the session's
// form token, the refusal shown beside the field it is about, the question
// before what cannot be undone, and the commands hidden from an observer
// (the server refuses them anyway). Texts go in as text only.

import { el } from "./dom.js";

let formToken = "";
let operator = false;

// The logged-in user (the answer of /api/me or of the login).
export function setSession(me) {
  formToken = (me && me.formToken) || "";
  operator = !!me && me.role === "operator";
  showForRole(document);
}

export function isOperator() {
  return operator;
}

// Shows the elements marked data-operator under root to an operator only.
export function showForRole(root) {
  for (const node of root.querySelectorAll("[data-operator]")) node.hidden = !operator;
}

// A refused command: the server's reason (the window's words) and the field
// it is about.
export class CommandError extends Error {
  constructor(status, message, field, detail) {
    super(message);
    this.status = status;
    this.field = field || "";
    this.detail = detail || "";
  }
}

// Sends a command. body: an object (sent as JSON), or a File/Blob (sent as
// it is, for an import). The answer's JSON, or the response itself for a
// download (raw: true).
export async function send(method, path, body, { raw = false } = {}) {
  const headers = { Accept: "application/json", "X-CSRF-Token": formToken };
  let payload;
  if (body instanceof Blob) {
    headers["Content-Type"] = "application/octet-stream";
    payload = body;
  } else if (body !== undefined && body !== null) {
    headers["Content-Type"] = "application/json";
    payload = JSON.stringify(body);
  }
  const response = await fetch(path, { method, credentials: "same-origin", headers, body: payload });
  if (raw && response.ok) return response;
  let answer = null;
  try {
    answer = await response.json();
  } catch {
    answer = null;
  }
  if (!response.ok)
    throw new CommandError(
      response.status,
      (answer && answer.error) || response.statusText,
      answer && answer.field,
      answer && answer.detail
    );
  return answer || {};
}

// Takes away the refusals shown in a form.
export function clearRefusals(form) {
  for (const node of form.querySelectorAll(".field-error")) node.remove();
  for (const node of form.querySelectorAll("[aria-invalid]")) node.removeAttribute("aria-invalid");
}

// Shows a refusal beside its field (an input named as the field, or an
// element marked data-field), else at the form's end.
export function showRefusal(form, error) {
  clearRefusals(form);
  const text = error.detail ? `${error.message} (${error.detail})` : error.message;
  const field = error.field && form.querySelector(`[name="${CSS.escape(error.field)}"], [data-field="${CSS.escape(error.field)}"]`);
  const note = el("span", "field-error error", text);
  note.setAttribute("role", "alert");
  if (field) {
    field.setAttribute("aria-invalid", "true");
    field.after(note);
    if (typeof field.focus === "function") field.focus();
  } else {
    form.append(note);
  }
}

// Asks before what cannot be undone; true to go on.
export function confirmFirst(question) {
  return window.confirm(question);
}

// Runs a command of a form: asks first when a question is given (and then
// sends "confirm": true), shows a refusal beside its field. The answer, or
// null when it was not sent or refused.
export async function run(form, method, path, body, { question = "" } = {}) {
  if (question && !confirmFirst(question)) return null;
  if (question && body && !(body instanceof Blob)) body = { ...body, confirm: true };
  clearRefusals(form);
  try {
    return await send(method, path, body);
  } catch (error) {
    showRefusal(form, error instanceof CommandError ? error : new CommandError(0, String(error)));
    return null;
  }
}
