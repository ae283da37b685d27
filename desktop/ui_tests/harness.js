"use strict";
// Shared set-up of the browser tests: Debian's chromium driven by
// playwright-core, the page served with its production policy, the bridge stub.
const fs = require("node:fs");
const path = require("node:path");
const { chromium } = require("playwright-core");
const server = require("./server");

const CHROMIUM = process.env.SC_CHROMIUM || "/usr/bin/chromium";
const ARTIFACTS = process.env.SC_PAGE_ARTIFACTS || path.join(__dirname, "artifacts");
const STUB = fs.readFileSync(path.join(__dirname, "stub.js"), "utf8");
// Generous: the tests wait on conditions, never on the clock, and CI may be a
// loaded two-core machine.
const WAIT = 30000;

// One browser, one context and one tab per test file: each test loads the page
// afresh in that tab (a reload is much cheaper than a new renderer).
async function launch() {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const site = await server.start();
  // playwright-core gives every launch a fresh, temporary --user-data-dir.
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-quic",
    ],
    timeout: 60000,
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  context.setDefaultTimeout(WAIT);
  const page = await context.newPage();
  const pageErrors = [];
  // The engine's notice that a size change came too late for this frame's
  // ResizeObserver round is no error of the page's (the change is delivered
  // in the next frame); a loaded machine makes it come and go.
  page.on("pageerror", (e) => {
    if (!String(e).includes("ResizeObserver loop completed with undelivered notifications")) pageErrors.push(String(e));
  });
  await page.addInitScript({ content: STUB });
  await page.addInitScript(() => {
    // The test's set-up travels in the address's fragment.
    const setup = location.hash.length > 1 ? JSON.parse(decodeURIComponent(location.hash.slice(1))) : {};
    const stub = window.__stub;
    Object.assign(stub.view, setup.view || {});
    if (setup.rows) stub.rows = setup.rows;
    if (setup.manyRows) {
      stub.rows = [];
      for (let i = 0; i < setup.manyRows; i++) {
        stub.rows.push({ name: "Папка " + (i % 50) + "/файл " + i + ".txt", size: 1000 + i, date: 1765000000 + i,
          state: "Защищено", hint: "" });
      }
    }
    if (setup.flatRows) {
      stub.rows = [];
      for (let i = 0; i < setup.flatRows; i++) {
        stub.rows.push({ name: "файл " + i + ".txt", size: 1000 + i, date: 1765000000 + i, state: "Защищено",
          hint: "" });
      }
    }
    if (setup.trash) stub.trash = setup.trash;
    if (setup.manyTrash) {
      stub.trash = [];
      for (let i = 0; i < setup.manyTrash; i++) {
        stub.trash.push({ id: "id" + i, path: (i % 2 ? "Папка/" : "") + "удалён " + i + ".txt", size: 100 * i,
          deleted: Math.floor(Date.now() / 1000) - i * 3600 });
      }
    }
    if (setup.startup !== undefined) stub.startup = setup.startup;
    if (setup.fail) stub.fail = setup.fail;
    localStorage.clear();
    if (setup.tab) localStorage.setItem("active-tab", setup.tab);
  });
  let loads = 0;
  return {
    browser,
    site,
    page,
    pageErrors,
    nextLoad: () => ++loads,
    async close() {
      await browser.close();
      await new Promise((resolve) => site.server.close(resolve));
    },
  };
}

// Loads the page with the stub set to `setup` ({ view, rows, manyRows, trash,
// startup, fail, tab }) and waits for the first applied View.
async function open(env, setup = {}, options = {}) {
  const page = env.page;
  env.pageErrors.length = 0;
  await page.setViewportSize(options.viewport || { width: 1280, height: 800 });
  await page.emulateMedia({ media: "screen", colorScheme: options.colorScheme || "light" });
  await page.goto(env.site.url + "?load=" + env.nextLoad() + "#" + encodeURIComponent(JSON.stringify(setup)));
  await page.waitForFunction(() => window.__stub.models >= 1);
  await settle(page);
  return { page, pageErrors: env.pageErrors, async close() {} };
}

// Waits until two more refresh runs have started after this call, so the
// page has applied what the stub held at the time of the call.
async function settle(page) {
  const seen = await page.evaluate(() => window.__stub.models);
  await page.waitForFunction((n) => window.__stub.models >= n + 2, seen);
}

async function setView(page, patch) {
  await page.evaluate((p) => Object.assign(window.__stub.view, p), patch);
  await settle(page);
}

async function calls(page, name) {
  return page.evaluate((n) => window.__stub.calls.filter((c) => c.name === n).map((c) => c.args), name);
}

async function clearCalls(page) {
  await page.evaluate(() => { window.__stub.calls = []; });
}

async function waitCall(page, name) {
  await page.waitForFunction((n) => window.__stub.calls.some((c) => c.name === n), name);
  return calls(page, name);
}

async function violations(page) {
  return page.evaluate(() => window.__stub.violations);
}

async function shot(page, name, options = {}) {
  await page.screenshot(Object.assign({ path: path.join(ARTIFACTS, name + ".png") }, options));
}

const visible = (page, id) => page.evaluate((i) => {
  const el = document.getElementById(i);
  return !!el && !el.closest("[hidden]") && el.getClientRects().length > 0;
}, id);

const textOf = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);

// Runs `body` on a freshly loaded page and checks that the page broke no
// policy and threw no error meanwhile.
// Opens the page, runs the body, then checks that the page's own assets
// caused no policy violation and no script error; the page is closed either way.
async function withPage(env, setup, body, options) {
  const assert = require("node:assert/strict");
  const t = await open(env, setup, options);
  try {
    await body(t.page);
    assert.deepEqual(await violations(t.page), [], "no policy violation");
    assert.deepEqual(t.pageErrors, [], "no script error");
  } finally {
    await t.close();
  }
}

module.exports = { withPage, launch, open, settle, setView, calls, clearCalls, waitCall, violations, shot, visible, textOf, WAIT };
