// A person at the web console, for the end-to-end tests and the console's
// benchmark: Debian's chromium (headless, a fresh profile, trusting the
// console's own certificate by its public key only) driven by
// puppeteer-core from build/npm.
//
// usage: node console_browser.js <https url of the console> <its certificate file (PEM)>
// Each line on stdin is one JSON command; each answer is one JSON line on stdout.
//
//   {"do":"login","user":..,"password":..}   -> {ok, who}: the views show, with the user
//   {"do":"device","name":..}                 selects the device in the tree -> {rows: [{id, value, status}]},
//                                             once every row of it is drawn
//   {"do":"wait","id":..,"value":..,"timeout":ms}
//                                             -> {ok}: the item's row shows the value, without a reload
//   {"do":"tree"}                             -> {nodes: [the tree's texts]}
//   {"do":"probe"}                            -> {images, scripts, alerted}: what markup in names made
//   {"do":"views"}                            shows each view in turn -> {views: {<name>: [the texts of its rows]},
//                                             errors: [what the page's scripts threw or logged as errors]}
//   {"do":"busy","seconds":n}                 -> {busy}: the share of each second the page's main thread worked
//   {"do":"screenshot","path":..}             -> {ok}
//   {"do":"renameTag","device":..,"id":..,"name":..}
//                                             chooses the tag's row and applies the new name -> {ok, refusal}
//                                             once the form closed (ok) or showed a refusal beside its field
//   {"do":"deleteDevice","name":..}           chooses the device, deletes it and answers the question with OK
//                                             -> {ok, questions}: the device left the tree
//   {"do":"import","file":..}                 chooses the file in the devices view and imports it, the
//                                             question (if any) answered with OK -> {ok, message, questions, refusal}
//   {"do":"logout"}                           -> {ok, views}: the login form shows again (views: still shown)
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
// While set, the page's questions are answered OK and kept here; else any
// dialog means a script of a name ran.
let questions = null;

function answer(object) {
  process.stdout.write(JSON.stringify(object) + "\n");
}

// The base64 SHA-256 of the certificate's public key, as chromium takes it.
function publicKeyHash(file) {
  const certificate = new crypto.X509Certificate(fs.readFileSync(file));
  const spki = certificate.publicKey.export({ type: "spki", format: "der" });
  return crypto.createHash("sha256").update(spki).digest("base64");
}

async function rowsOf(prefix) {
  return page.$$eval(
    "#items-rows .row",
    (rows, prefix) =>
      rows
        .filter((row) => row.dataset.id && row.dataset.id.startsWith(prefix))
        .map((row) => ({
          id: row.dataset.id,
          value: row.children[1].textContent,
          status: row.children[2].textContent,
        })),
    prefix
  );
}

// A value for an attribute selector in double quotes.
function quotedForSelector(text) {
  return String(text).replace(/["\\]/g, "\\$&");
}

// The rows (or lines) of each view but the items', once its first answer is drawn.
const viewRows = {
  devices: "#devices tbody tr",
  clients: "#sessions tbody tr",
  publisher: "#publisher-text",
  gateway: "#view-gateway p, #units tbody tr",
  log: "#log-lines .line",
  settings: "#settings tbody tr",
  certificates: "#cert-console tbody tr",
};

async function chooseNode(path) {
  await page.click("#views button[data-view=items]");
  await page.waitForFunction(
    (name) => Array.from(document.querySelectorAll("#tree button.node")).some((b) => b.dataset.path === name),
    { timeout: 80000 },
    path
  );
  await page.$$eval("#tree button.node", (buttons, name) => buttons.find((b) => b.dataset.path === name).click(), path);
  await page.waitForFunction(
    (name) => document.getElementById("items-caption").textContent === name,
    { timeout: 60000 },
    path
  );
}

// Waits until the form closed (done) or shows a refusal; the refusal's text.
async function outcome(form) {
  await page.waitForFunction(
    (id) => document.getElementById(id).hidden || document.querySelector(`#${id} .field-error`),
    { timeout: 60000 },
    form
  );
  return page.$eval(`#${form}`, (f) => (f.querySelector(".field-error") || { textContent: "" }).textContent);
}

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
    case "device": {
      await page.waitForFunction(
        (name) => Array.from(document.querySelectorAll("#tree button.node")).some((b) => b.dataset.path === name),
        { timeout: 80000 },
        command.name
      );
      await page.$$eval(
        "#tree button.node",
        (buttons, name) => buttons.find((b) => b.dataset.path === name).click(),
        command.name
      );
      await page.waitForFunction(
        (name) => document.getElementById("items-caption").textContent === name,
        { timeout: 80000 },
        command.name
      );
      return { rows: await rowsOf(command.name + ".") };
    }
    case "wait": {
      await page.waitForFunction(
        (id, value) =>
          Array.from(document.querySelectorAll("#items-rows .row")).some(
            (row) => row.dataset.id === id && row.children[1].textContent === value
          ),
        { timeout: command.timeout || 80000, polling: "raf" },
        command.id,
        command.value
      );
      return { ok: true };
    }
    case "tree":
      return { nodes: await page.$$eval("#tree button.node", (buttons) => buttons.map((b) => b.textContent)) };
    case "probe":
      return await page.evaluate(() => ({
        images: document.querySelectorAll("img").length,
        scripts: Array.from(document.scripts).map((s) => s.src),
        alerted: window.__alerted === true,
      }));
    case "views": {
      const views = {};
      for (const [view, selector] of Object.entries(viewRows)) {
        await page.click(`#views button[data-view=${view}]`);
        await page.waitForFunction((s) => document.querySelectorAll(s).length > 0, { timeout: 80000 }, selector);
        views[view] = await page.$$eval(selector, (nodes) => nodes.map((n) => n.textContent));
      }
      await page.click("#views button[data-view=items]");
      return { views, errors };
    }
    case "busy": {
      const seconds = command.seconds || 10;
      const before = await page.metrics();
      await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
      const after = await page.metrics();
      return { busy: (after.TaskDuration - before.TaskDuration) / (after.Timestamp - before.Timestamp) };
    }
    case "screenshot":
      await page.screenshot({ path: command.path });
      return { ok: true };
    case "renameTag": {
      await chooseNode(command.device);
      await page.waitForSelector(`#items-rows .row[data-id="${quotedForSelector(command.id)}"]`, { timeout: 60000 });
      await page.$$eval(
        "#items-rows .row",
        (rows, id) => rows.find((row) => row.dataset.id === id).click(),
        command.id
      );
      await page.waitForSelector("#tag-commands:not([hidden])", { timeout: 60000 });
      await page.$eval("#tag-name", (input, name) => (input.value = name), command.name);
      await page.click("#tag-apply");
      const refusal = await outcome("tag-commands");
      return { ok: refusal === "", refusal };
    }
    case "deleteDevice": {
      await chooseNode(command.name);
      await page.waitForSelector("#node-commands:not([hidden]) #node-delete:not([hidden])", { timeout: 60000 });
      questions = [];
      try {
        await page.click("#node-delete");
        await page.waitForFunction(
          (name) => !Array.from(document.querySelectorAll("#tree button.node")).some((b) => b.dataset.path === name),
          { timeout: 60000 },
          command.name
        );
        return { ok: true, questions };
      } finally {
        questions = null;
      }
    }
    case "import": {
      await page.click("#views button[data-view=devices]");
      await page.waitForSelector("#config-commands:not([hidden])", { timeout: 60000 });
      await page.$eval("#config-message", (e) => (e.textContent = ""));
      const input = await page.$("#config-import-file");
      await input.uploadFile(command.file);
      questions = [];
      try {
        await page.click("#config-import");
        await page.waitForFunction(
          () =>
            document.getElementById("config-message").textContent !== "" ||
            document.querySelector("#config-commands .field-error"),
          { timeout: 120000 }
        );
        const message = await page.$eval("#config-message", (e) => e.textContent);
        const refusal = await page.$eval(
          "#config-commands",
          (f) => (f.querySelector(".field-error") || { textContent: "" }).textContent
        );
        return { ok: refusal === "", message, questions, refusal };
      } finally {
        questions = null;
      }
    }
    case "logout":
      await page.click("#logout");
      await page.waitForSelector("#login:not([hidden])", { timeout: 80000 });
      return { ok: true, views: await page.$eval("#views", (e) => !e.hidden) };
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
  page.on("console", (message) => {
    // The first look for a session before the login is answered 401, as it should.
    if (message.type() === "error" && !message.text().includes("status of 401")) errors.push(message.text());
  });
  // A dialog would mean a script of a name ran.
  page.on("dialog", async (dialog) => {
    if (questions && dialog.type() === "confirm") {
      questions.push(dialog.message());
      await dialog.accept();
      return;
    }
    await page.evaluate(() => (window.__alerted = true));
    await dialog.dismiss();
  });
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
