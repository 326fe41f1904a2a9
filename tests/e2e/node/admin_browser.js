// An operator at the web console's administration, for the end-to-end
// tests: Debian's chromium (headless, a fresh profile, trusting the
// console's own certificate by its public key only) driven by
// puppeteer-core from build/npm. The page's questions are answered yes.
//
// usage: node admin_browser.js <https url of the console> <its certificate file (PEM)>
// Each line on stdin is one JSON command; each answer is one JSON line on stdout.
//
//   {"do":"login","user":..,"password":..}   -> {ok, who}
//   {"do":"trust","thumbprint":..}           opens Certificates, waits for the rejected certificate's row and
//                                            presses its Trust -> {ok, message, trusted: [thumbprints]}
//   {"do":"settings","heartbeat":n,"broker":..}
//                                            opens Settings, applies the heartbeat tolerance and then the broker
//                                            -> {message, heartbeat (as the form shows it after), refusal (the text
//                                            beside the broker's field), errors}
//   {"do":"adduser","name":..,"role":..,"password":..}
//                                            opens Users, adds the user -> {message, users: [[name, role]]}
//   {"do":"quit"}

"use strict";
const crypto = require("crypto");
const fs = require("fs");
const os = require("os");
const path = require("path");
const readline = require("readline");
const puppeteer = require("puppeteer-core");

const [url, certificateFile] = process.argv.slice(2);
let browser;
let page;
let profile;
const errors = [];

function answer(object) {
  process.stdout.write(JSON.stringify(object) + "\n");
}

// Clicks an element by the DOM, not at its place on the screen: the forms
// fill in while the view comes up, and a row that moves under the pointer
// would take the click.
const press = (selector) => page.$eval(selector, (e) => e.click());

function publicKeyHash(file) {
  const certificate = new crypto.X509Certificate(fs.readFileSync(file));
  const spki = certificate.publicKey.export({ type: "spki", format: "der" });
  return crypto.createHash("sha256").update(spki).digest("base64");
}

// The thumbprints of a certificate table's rows (its fifth column).
const thumbprints = (table) =>
  page.$$eval(`#${table} tbody tr`, (rows) => rows.map((row) => row.children[4].textContent));

async function run(command) {
  switch (command.do) {
    case "login": {
      await page.waitForSelector("#login:not([hidden])");
      await page.type("#login-user", command.user);
      await page.type("#login-password", command.password);
      await page.click("#login button[type=submit]");
      await page.waitForSelector("#views:not([hidden])", { timeout: 80000 });
      return { ok: true, who: await page.$eval("#user", (e) => e.textContent) };
    }
    case "trust": {
      await press("#views button[data-view=certificates]");
      const row = (thumbprint) =>
        Array.from(document.querySelectorAll("#cert-rejected tbody tr")).find(
          (r) => r.children[4].textContent === thumbprint && r.querySelector("td.actions button")
        );
      await page.waitForFunction(row, { timeout: 80000 }, command.thumbprint);
      await page.evaluate(
        (thumbprint) =>
          Array.from(document.querySelectorAll("#cert-rejected tbody tr"))
            .find((r) => r.children[4].textContent === thumbprint)
            .querySelector("td.actions button")
            .click(),
        command.thumbprint
      );
      await page.waitForFunction(
        (thumbprint) =>
          Array.from(document.querySelectorAll("#cert-trusted tbody tr")).some(
            (r) => r.children[4].textContent === thumbprint
          ),
        { timeout: 80000 },
        command.thumbprint
      );
      return {
        ok: true,
        message: await page.$eval("#certificates-message", (e) => e.textContent),
        trusted: await thumbprints("cert-trusted"),
        rejected: await thumbprints("cert-rejected"),
        errors,
      };
    }
    case "settings": {
      await press("#views button[data-view=settings]");
      await page.waitForFunction(() => document.querySelector("#form-heartbeat input[name=seconds]").value !== "", {
        timeout: 80000,
      });
      // After a command the page draws every form anew from the server;
      // the state line, emptied here, tells when it has.
      await page.$eval("#settings-message", (e) => (e.textContent = ""));
      await page.$eval("#listen-state", (e) => (e.textContent = ""));
      await page.$eval("#form-heartbeat input[name=seconds]", (e, v) => (e.value = String(v)), command.heartbeat);
      await press("#form-heartbeat button[type=submit]");
      await page.waitForFunction(() => document.getElementById("settings-message").textContent !== "", {
        timeout: 80000,
      });
      const message = await page.$eval("#settings-message", (e) => e.textContent);
      await page.waitForFunction(() => document.getElementById("listen-state").textContent !== "", {
        timeout: 80000,
      });
      await page.$eval("#form-mqtt input[name=broker]", (e, v) => (e.value = v), command.broker);
      await press("#form-mqtt button[type=submit]");
      await page.waitForSelector("#form-mqtt input[name=broker] + .field-error", { timeout: 80000 });
      return {
        message,
        heartbeat: Number(await page.$eval("#form-heartbeat input[name=seconds]", (e) => e.value)),
        refusal: await page.$eval("#form-mqtt input[name=broker] + .field-error", (e) => e.textContent),
        errors,
      };
    }
    case "adduser": {
      await press("#views button[data-view=users]");
      await page.waitForSelector("#users tbody tr", { timeout: 80000 });
      await page.type("#form-user-add input[name=name]", command.name);
      await page.select("#form-user-add select[name=role]", command.role);
      await page.type("#form-user-add input[name=password]", command.password);
      await press("#form-user-add button[type=submit]");
      await page.waitForFunction(
        (name) => Array.from(document.querySelectorAll("#users tbody tr")).some((r) => r.children[0].textContent === name),
        { timeout: 80000 },
        command.name
      );
      return {
        message: await page.$eval("#users-message", (e) => e.textContent),
        users: await page.$$eval("#users tbody tr", (rows) =>
          rows.map((r) => [r.children[0].textContent, r.children[1].querySelector("select").value])
        ),
        errors,
      };
    }
    default:
      throw new Error("unknown command " + command.do);
  }
}

async function main() {
  profile = fs.mkdtempSync(path.join(os.tmpdir(), "corvel-chromium-"));
  browser = await puppeteer.launch({
    executablePath: process.env.CORVEL_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    userDataDir: profile,
    defaultViewport: { width: 1280, height: 760 },
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      "--ignore-certificate-errors-spki-list=" + publicKeyHash(certificateFile),
    ],
  });
  page = await browser.newPage();
  // A loaded machine (two cores, every test of the run beside it) may take
  // long to draw a view; every wait is for a state, so a long limit costs
  // nothing when the state comes.
  page.setDefaultTimeout(80000);
  page.on("pageerror", (error) => errors.push(String(error)));
  // A refused command (400, 409) is an answer the page shows, as is the
  // first look for a session before the login (401).
  page.on("console", (message) => {
    if (message.type() === "error" && !/status of (400|401|409)/.test(message.text())) errors.push(message.text());
  });
  page.on("dialog", (dialog) => dialog.accept());
  const response = await page.goto(url, { waitUntil: "load" });
  answer({ ready: true, status: response.status() });
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    let command;
    try {
      command = JSON.parse(line);
    } catch {
      answer({ error: "not JSON: " + line });
      continue;
    }
    if (command.do === "quit") break;
    try {
      answer(await run(command));
    } catch (err) {
      answer({ error: String(err && err.message ? err.message : err) });
    }
  }
  await browser.close();
  fs.rmSync(profile, { recursive: true, force: true });
}

main().catch(async (err) => {
  answer({ error: String(err && err.message ? err.message : err) });
  if (browser) await browser.close().catch(() => {});
  if (profile) fs.rmSync(profile, { recursive: true, force: true });
  process.exit(1);
});
