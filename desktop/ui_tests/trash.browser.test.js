"use strict";
// The trash tab in Debian's chromium: paged reads, restore, purge, restore all.
const test = require("node:test");
const assert = require("node:assert/strict");
const h = require("./harness");

let env;
test.before(async () => { env = await h.launch(); });
test.after(async () => { if (env) await env.close(); });

const storage = { used_bytes: 1e9, quota_bytes: 100e9, always_used_bytes: 0, always_limit_bytes: 5e9,
  grace_until: null, trash_bytes: 5e6, trash_days: 30, mass_delete_count: 50, mass_delete_seconds: 600,
  warn_percent: 80, stop_percent: 100 };
const main = { step: 4, status: "protected", status_text: "Защищено", file_revision: 1, storage };

test("250 trash entries are read in 3 calls and show page 3 of 3; restore, purge and restore all", async () => {
  const view = Object.assign({}, main, { trash_count: 250, trash_revision: 7 });
  await h.withPage(env, { view, manyTrash: 250, tab: "trash" }, async (page) => {
    await page.waitForFunction(() => document.getElementById("trash-info").textContent !== "");
    assert.equal(await h.textOf(page, "trash-info"), "250 файлов · страница 1 из 3");
    assert.deepEqual(await h.calls(page, "trash_rows"),
      [{ first: 0, count: 100 }, { first: 100, count: 100 }, { first: 200, count: 100 }]);
    assert.equal(await page.isDisabled("#trash-prev"), true);
    await page.click("#trash-next");
    await page.click("#trash-next");
    await page.waitForFunction(() => document.getElementById("trash-info").textContent.endsWith("3 из 3"));
    assert.equal(await h.textOf(page, "trash-info"), "250 файлов · страница 3 из 3");
    assert.equal(await page.evaluate(() => document.querySelectorAll("#trash-list tr").length), 50);
    assert.equal(await page.isDisabled("#trash-next"), true);
    await h.settle(page);
    assert.equal((await h.calls(page, "trash_rows")).length, 3, "an unchanged trash is not read again");
    const row = await page.evaluate(() => Array.from(document.querySelector("#trash-list tr").cells)
      .map((c) => c.textContent));
    assert.equal(row[1], "удалён 200.txt");
    assert.equal(row[2], "Общая папка");
    assert.equal(row[4], "22 дня");
    assert.equal(row[5], "20 КБ");
    await h.shot(page, "trash-page3");

    await page.check("#trash-list tr:nth-child(1) input");
    await page.check("#trash-list tr:nth-child(3) input");
    assert.equal(await h.textOf(page, "trash-restore"), "Восстановить (2)");
    assert.equal(await h.visible(page, "restore-all"), false);
    await page.click("#trash-restore");
    assert.deepEqual(await h.waitCall(page, "trash_change"), [{ ids: ["id200", "id202"], restore: true }]);
    await page.waitForFunction(() => document.getElementById("trash-restore").hidden);

    await page.check("#trash-list tr:nth-child(2) input");
    let message = null;
    page.once("dialog", (dialog) => { message = dialog.message(); dialog.accept(); });
    await page.click("#trash-remove");
    await page.waitForFunction(() => window.__stub.calls.filter((c) => c.name === "trash_change").length === 2);
    assert.equal(message, "Удалить навсегда: 1 объект? Восстановить их не получится.");
    assert.deepEqual((await h.calls(page, "trash_change"))[1], { ids: ["id201"], restore: false });

    await page.waitForFunction(() => !document.getElementById("restore-all").hidden);
    await page.click("#restore-all");
    await page.waitForFunction(() => window.__stub.calls.filter((c) => c.name === "trash_change").length === 3);
    assert.deepEqual((await h.calls(page, "trash_change"))[2], { ids: null, restore: true });

    // Select all takes every entry, on every page.
    await page.check("#trash-all");
    assert.equal(await h.textOf(page, "trash-restore"), "Восстановить (250)");
    // Busy: every trash control but the paging is disabled.
    await h.setView(page, { busy: true });
    await page.waitForFunction(() => document.getElementById("trash-restore").disabled);
    assert.equal(await page.isDisabled("#trash-all"), true);
    assert.equal(await page.isDisabled("#trash-prev"), false);
  });
});

test("an empty trash calls trash_rows not at all", async () => {
  await h.withPage(env, { view: main, tab: "trash" }, async (page) => {
    await page.waitForFunction(() => document.getElementById("trash-info").textContent !== "");
    assert.equal(await h.textOf(page, "trash-info"), "Корзина пуста.");
    assert.deepEqual(await h.calls(page, "trash_rows"), []);
    assert.equal(await page.isDisabled("#restore-all"), true);
    assert.equal(await page.isDisabled("#trash-all"), true);
    assert.equal(await h.visible(page, "trash-pages"), false);
  });
});
