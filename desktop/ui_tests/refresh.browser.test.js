"use strict";
// The refresh loop at rest, in Debian's chromium: a View that does not change
// leaves the document untouched (so the engine has nothing to draw), and a
// hidden page asks for no View until it is shown again.
const test = require("node:test");
const assert = require("node:assert/strict");
const h = require("./harness");

let env;
test.before(async () => { env = await h.launch(); });
test.after(async () => { if (env) await env.close(); });

const main = {
  step: 4, status: "protected", status_text: "Защищено", file_revision: 1, folder: "/home/anna/Облако",
  disk: "/media/anna/Диск", bytes: 5000000000, checked: 1765000000,
  storage: {
    used_bytes: 3000000000, quota_bytes: 100000000000, always_used_bytes: 1000000, always_limit_bytes: 10000000000,
    grace_until: null, trash_bytes: 2000000, trash_days: 30, mass_delete_count: 50, mass_delete_seconds: 600,
    warn_percent: 90, stop_percent: 100,
  },
  devices: [{ id: "d1", name: "Ноутбук", kind: "computer", status: "active", this_device: true, online: true,
    last_seen_minutes: 0 }],
};

// Counts every change made to the document from now on: nodes added or
// removed, texts changed, attributes given another value (setting an
// attribute to the value it has changes nothing the engine draws).
const watchMutations = (page) => page.evaluate(() => {
  window.__mutations = 0;
  new MutationObserver((records) => {
    for (const r of records) {
      if (r.type === "attributes" && r.oldValue === r.target.getAttribute(r.attributeName)) continue;
      window.__mutations += 1;
    }
  }).observe(document, { subtree: true, childList: true, attributes: true, attributeOldValue: true,
    characterData: true });
});

for (const tab of ["files", "trash", "devices", "settings"]) {
  test(`an unchanged View changes nothing in the document (${tab} tab)`, async () => {
    const trash = [{ id: "t1", path: "Папка/старый.txt", size: 10, deleted: Math.floor(Date.now() / 1000) - 60 }];
    await h.withPage(env, { view: { ...main, trash_count: 1, trash_revision: 1 }, flatRows: 40, trash, tab },
      async (page) => {
        // The page's clock stands still (its timers still run): the times it
        // shows, and the trash's redraw, change when a minute turns.
        await page.clock.setFixedTime(Date.now());
        await h.settle(page);
        await watchMutations(page);
        await h.settle(page);
        await h.settle(page);
        assert.equal(await page.evaluate(() => window.__mutations), 0);
        // A View that does change is drawn.
        await h.setView(page, { error: "Не удалось выполнить действие. Попробуйте ещё раз." });
        assert.ok(await page.evaluate(() => window.__mutations) > 0);
      });
  });
}

test("a hidden page asks for no View and refreshes as soon as it is shown", async () => {
  await h.withPage(env, { view: main, flatRows: 5 }, async (page) => {
    // Timers on a clock the test moves (it also ticks by itself meanwhile).
    await page.clock.install();
    await h.settle(page);
    const visibility = (hidden) => page.evaluate((value) => {
      Object.defineProperty(document, "hidden", { configurable: true, get: () => value });
      Object.defineProperty(document, "visibilityState", { configurable: true,
        get: () => (value ? "hidden" : "visible") });
      document.dispatchEvent(new Event("visibilitychange"));
    }, hidden);
    await visibility(true);
    // The run in flight ends; nothing follows it, however long the page waits.
    await page.clock.runFor(2000);
    const asked = await page.evaluate(() => window.__stub.models);
    await page.clock.runFor(60000);
    assert.equal(await page.evaluate(() => window.__stub.models), asked);

    await page.evaluate(() => Object.assign(window.__stub.view, { status: "working" }));
    await visibility(false);
    await page.waitForFunction((n) => window.__stub.models > n, asked);
    await page.waitForFunction(() => document.getElementById("status").textContent === "Синхронизация");
  });
});
