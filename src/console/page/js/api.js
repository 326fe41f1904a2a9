// The console's API as the page uses it: JSON over the session cookie. A
// request answered 401 (the session ended: logout elsewhere, time-out, the
// user removed, the server restarted) brings the login back.

let loggedOut = () => {};

export function onLoggedOut(handler) {
  loggedOut = handler;
}

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

async function answer(response) {
  if (response.status === 401) loggedOut();
  let body = null;
  try {
    body = await response.json();
  } catch {
    body = null;
  }
  if (!response.ok) throw new ApiError(response.status, (body && body.error) || response.statusText);
  return body;
}

export async function getJson(path) {
  return answer(await fetch(path, { credentials: "same-origin", headers: { Accept: "application/json" } }));
}

// The response too, for its headers.
export async function getWithHeaders(path) {
  const response = await fetch(path, { credentials: "same-origin", headers: { Accept: "application/json" } });
  return { body: await answer(response), headers: response.headers };
}

export async function postJson(path, body) {
  const response = await fetch(path, {
    method: "POST",
    credentials: "same-origin",
    headers: { "Content-Type": "application/json", Accept: "application/json" },
    body: JSON.stringify(body || {}),
  });
  return answer(response);
}
