"use strict";
// The page in Debian's chromium: the main screen's look, the dark theme, the
// update banner and the print look of the recovery sheet.
const test = require("node:test");
const assert = require("node:assert/strict");
const h = require("./harness");

let env;
test.before(async () => { env = await h.launch(); });
test.after(async () => { if (env) await env.close(); });

const withPage = (setup, body, options) => h.withPage(env, setup, body, options);

const mainView = {
  step: 4, status: "protected", status_text: "Защищено", folder: "/home/anna/Сорелинд облако", disk: "/",
  bytes: 64e9, file_revision: 1, log_path: "/home/anna/.local/share/sorelind/errors.log",
  storage: { used_bytes: 7.5e9, quota_bytes: 100e9, always_used_bytes: 4.2e9, always_limit_bytes: 5e9,
    grace_until: null, trash_bytes: 2e6, trash_days: 30, mass_delete_count: 50, mass_delete_seconds: 600,
    warn_percent: 80, stop_percent: 100 },
};
const someRows = ["Отчёт.docx", "Фото/море.jpg", "Всегда доступно/Документы/паспорт.pdf"]
  .map((name, i) => ({ name, size: 1000 * (i + 1), date: 1765000000 + i, state: "Защищено", hint: "" }));

test("dark theme follows the system and yields to data-theme light", async () => {
  await withPage({ view: mainView, rows: someRows }, async (page) => {
    const bg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(await bg(), "rgb(12, 22, 19)");
    assert.equal(await h.textOf(page, "status"), "Защищено");
    await h.shot(page, "main-dark");
    await page.evaluate(() => document.documentElement.setAttribute("data-theme", "light"));
    assert.equal(await bg(), "rgb(245, 244, 239)");
    await page.emulateMedia({ colorScheme: "light" });
    await page.evaluate(() => document.documentElement.setAttribute("data-theme", "dark"));
    assert.equal(await bg(), "rgb(12, 22, 19)");
  }, { colorScheme: "dark" });
});

test("the main screen in the light theme: status line, storage card, quota rule", async () => {
  await withPage({ view: mainView, rows: someRows }, async (page) => {
    assert.equal(await h.visible(page, "desktop"), true);
    assert.equal(await h.visible(page, "setup"), false);
    assert.equal(await h.visible(page, "place"), true);
    assert.equal(await h.textOf(page, "place-title"), "Место — 7,5 ГБ из 100 ГБ");
    assert.equal(await h.textOf(page, "always-hint"), "● Осталось 800 МБ");
    assert.equal(await page.getAttribute("#always-meter", "data-level"), "warn");
    assert.equal(await h.textOf(page, "trash-usage"), "В корзине — 2 МБ, очистится сама через 30 дней");
    assert.equal(await page.getAttribute("#status", "data-kind"), "protected");
    assert.equal(await h.visible(page, "quota-tip"), false);
    await h.shot(page, "main-light");
    await h.setView(page, { status: "quota" });
    assert.equal(await h.textOf(page, "status"), "Место закончилось");
    assert.equal(await page.getAttribute("#status", "data-kind"), "quota");
    assert.equal(await h.visible(page, "quota-notice"), true);
    assert.equal(await h.visible(page, "quota-tip"), true);
    await h.setView(page, { status: "paused" });
    assert.equal(await h.textOf(page, "status"), "На паузе");
    assert.equal(await h.visible(page, "paused-notice"), true);
    await h.shot(page, "main-paused");
    // The storage card follows one rule on every tab.
    for (const tab of ["trash", "devices", "settings", "files"]) {
      await page.click(`[data-tab=${tab}]`);
      assert.equal(await h.visible(page, "place"), true, tab);
      await h.settle(page);
      assert.equal(await h.visible(page, "place"), true, tab);
    }
    await h.setView(page, { storage: null });
    assert.equal(await h.visible(page, "place"), false);
  });
});

test("the update banner: dismissed label stays hidden, important update in warning colours", async () => {
  await withPage({ view: Object.assign({}, mainView, { update_ready: "0.3.0", update_important: true }),
    rows: someRows }, async (page) => {
    assert.equal(await h.visible(page, "update-notice"), true);
    assert.equal(await h.textOf(page, "update-text"), "Готово обновление 0.3.0");
    assert.equal(await page.evaluate(() => document.getElementById("update-notice").classList.contains("warn")), true);
    assert.equal(await h.visible(page, "update-close"), false);
    await page.click("#update-later");
    await h.settle(page);
    assert.equal(await h.visible(page, "update-notice"), false);
    await h.setView(page, { update_ready: "0.3.1", update_important: false, update_requested: true });
    assert.equal(await h.visible(page, "update-notice"), true);
    assert.equal(await page.isDisabled("#update-now"), true);
  });
});

test("the print look of the recovery sheet: the panel alone, without buttons, at the top-left corner", async () => {
  const view = Object.assign({}, mainView, { sheet: "ABCD-EFGH-1234-5678",
    qr: "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAAAAAA6fptVAAAACklEQVR4nGP4DwABAQEAGZ0KJwAAAABJRU5ErkJggg==" });
  await withPage({ view, rows: someRows, tab: "settings" }, async (page) => {
    assert.equal(await h.visible(page, "sheet-panel"), true);
    assert.equal(await page.evaluate(() => document.getElementById("sheet-panel").parentElement.id), "settings-sheet");
    assert.equal(await h.visible(page, "sheet-title"), true);
    assert.equal(await h.visible(page, "close-sheet"), true);
    await h.shot(page, "settings-sheet");
    await page.emulateMedia({ media: "print" });
    const look = await page.evaluate(() => {
      const panel = document.getElementById("sheet-panel");
      const rect = panel.getBoundingClientRect();
      const vis = (sel) => getComputedStyle(document.querySelector(sel)).visibility;
      return {
        top: Math.round(rect.top + window.scrollY), left: Math.round(rect.left + window.scrollX),
        header: vis("header"), sidebar: vis("#sidebar"), form: vis("#show-sheet"),
        panel: vis("#sheet-panel"), code: vis("#sheet-code"),
        buttons: Array.from(panel.querySelectorAll("button")).map((b) => getComputedStyle(b).display),
      };
    });
    assert.deepEqual(look, { top: 0, left: 0, header: "hidden", sidebar: "hidden", form: "hidden",
      panel: "visible", code: "visible", buttons: ["none", "none", "none"] });
    await h.shot(page, "sheet-print");
    await page.emulateMedia({ media: "screen" });
  });
});

test("the main screen fills the window below the header, whatever the header's height", async () => {
  await withPage({ view: mainView, rows: someRows }, async (page) => {
    const fit = () => page.evaluate(() => {
      const header = document.querySelector("header").getBoundingClientRect();
      const content = document.getElementById("desktop-content").getBoundingClientRect();
      const sidebar = document.getElementById("sidebar").getBoundingClientRect();
      return { pageScroll: document.scrollingElement.scrollHeight - window.innerHeight,
        sidebarTop: sidebar.top - header.bottom, contentTop: content.top - header.bottom,
        bottoms: [Math.round(sidebar.bottom), Math.round(content.bottom)] };
    });
    const expected = { pageScroll: 0, sidebarTop: 0, contentTop: 0, bottoms: [800, 800] };
    assert.deepEqual(await fit(), expected);
    // A taller header (a larger text size of the system, a wrapped status).
    await page.evaluate(() => { document.querySelector("header").style.minHeight = "131px"; });
    assert.deepEqual(await fit(), expected);
    // A notice takes its room from the content column, not from the window.
    await h.setView(page, { update_notice: "Установлена версия 0.2.0" });
    const withNotice = await fit();
    assert.equal(withNotice.pageScroll, 0);
    assert.equal(withNotice.sidebarTop, 0);
    assert.ok(withNotice.contentTop > 40, "the content column starts below the notice");
    assert.deepEqual(withNotice.bottoms, [800, 800]);
  });
});
