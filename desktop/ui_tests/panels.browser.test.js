"use strict";
// Devices, invitations, settings and the recovery-sheet panel in Debian's
// chromium.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const h = require("./harness");

let env;
test.before(async () => { env = await h.launch(); });
test.after(async () => { if (env) await env.close(); });

const storage = { used_bytes: 1e9, quota_bytes: 100e9, always_used_bytes: 0, always_limit_bytes: 5e9,
  grace_until: null, trash_bytes: 5e6, trash_days: 30, mass_delete_count: 50, mass_delete_seconds: 600,
  warn_percent: 80, stop_percent: 100 };
const main = { step: 4, status: "protected", status_text: "Защищено", file_revision: 1, storage };

test("devices: revoke asks and sends the id; invitations: copy falls back when the clipboard is refused", async () => {
  const devices = [
    { id: "me", name: "Рабочий", kind: "computer", status: "active", this_device: true, online: true,
      last_seen_minutes: 0 },
    { id: "dev-2", name: null, kind: "computer", status: "active", this_device: false, online: false,
      last_seen_minutes: 12 },
    { id: "dev-3", name: "Телефон Анны", kind: "phone", status: "pending", this_device: false, online: true,
      last_seen_minutes: null },
  ];
  const invites = [{ id: "inv-1", used_by: null, revoked: false }, { id: "inv-2", used_by: "x", revoked: true }];
  const view = Object.assign({}, main, { devices, invites, invite_link: "https://example.org/invite/abc" });
  await h.withPage(env, { view, tab: "devices" }, async (page) => {
    await page.waitForFunction(() => document.querySelectorAll("#device-list li").length === 3);
    const items = await page.evaluate(() => Array.from(document.querySelectorAll("#device-list li"))
      .map((li) => [li.firstChild.textContent, li.querySelectorAll("button").length]));
    assert.deepEqual(items, [
      ["Рабочий · Компьютер · Этот компьютер · В сети · Подтверждено", 0],
      ["Компьютер · Компьютер · Был в сети 12 мин назад · Подтверждено", 1],
      ["Телефон Анны · Телефон · Ожидает подтверждения", 0],
    ]);
    let message = null;
    page.once("dialog", (dialog) => { message = dialog.message(); dialog.dismiss(); });
    await page.click("#device-list button");
    await page.waitForFunction(() => true);
    assert.equal(message, "Отключить это устройство?");
    assert.deepEqual(await h.calls(page, "act"), []);
    page.once("dialog", (dialog) => dialog.accept());
    await page.click("#device-list button");
    assert.deepEqual(await h.waitCall(page, "act"), [{ action: "revoke", name: "dev-2" }]);
    await h.clearCalls(page);

    await page.click("#invitations summary");
    assert.deepEqual(await h.waitCall(page, "act"), [{ action: "invite_list" }]);
    assert.equal(await page.inputValue("#invite-link"), "https://example.org/invite/abc");
    const invitesShown = await page.evaluate(() => Array.from(document.querySelectorAll("#invite-list li"))
      .map((li) => li.firstChild.textContent));
    assert.deepEqual(invitesShown, ["Ссылка 1 · Не использована", "Ссылка 2 · Отозвана"]);
    await h.shot(page, "devices");
    // The clipboard refuses and so does the copy of the selection.
    await page.evaluate(() => {
      Object.defineProperty(navigator, "clipboard", { value: { writeText: () => Promise.reject(new Error("no")) } });
      document.execCommand = () => false;
    });
    await page.click("#invite-copy");
    await page.waitForFunction(() => document.getElementById("invite-notice").textContent !== "");
    assert.equal(await h.textOf(page, "invite-notice"), "Скопируйте выделенную ссылку вручную.");
    const selected = await page.evaluate(() => {
      const input = document.getElementById("invite-link");
      return input.value.slice(input.selectionStart, input.selectionEnd);
    });
    assert.equal(selected, "https://example.org/invite/abc");
    // The copy of the selection succeeds.
    await page.evaluate(() => {
      document.getElementById("invite-notice").textContent = "";
      document.execCommand = (command) => command === "copy";
    });
    await page.click("#invite-copy");
    await page.waitForFunction(() => document.getElementById("invite-notice").textContent !== "");
    assert.equal(await h.textOf(page, "invite-notice"), "Ссылка скопирована.");
    // A new link clears the notice.
    await h.setView(page, { invite_link: "https://example.org/invite/def" });
    assert.equal(await h.textOf(page, "invite-notice"), "");
    await h.setView(page, { busy: true });
    assert.equal(await page.isDisabled("#invite-create"), true);
    assert.equal(await page.isDisabled("#invite-list button"), true);
    assert.equal(await page.isDisabled("#device-list button"), false);
  });
});

test("settings: a failed start-with-session change reverts the box and shows the text; preferences", async () => {
  const view = Object.assign({}, main, { folder: "/home/anna/Облако", disk: "/", bytes: 64e9, log_path: "/tmp/errors.log",
    night_updates: true, close_to_tray: false });
  await h.withPage(env, { view, tab: "settings", startup: false }, async (page) => {
    await page.waitForFunction(() => !document.getElementById("startup-label").hidden);
    assert.equal((await h.textOf(page, "startup-label")).trim(), "Запускать при входе в систему");
    assert.equal(await page.isChecked("#startup"), false);
    assert.equal(await h.textOf(page, "reserved"), "64 ГБ · /");
    assert.equal(await h.textOf(page, "app-version"), "0.2.0");
    assert.equal(await h.visible(page, "error-log"), true);
    const failure = "Не удалось изменить или проверить автозапуск при входе в систему";
    await page.evaluate((text) => { window.__stub.startup = text; window.__stub.hold = true; }, failure);
    await page.click("#startup");
    await page.waitForFunction(() => document.getElementById("error").textContent !== "");
    assert.equal(await h.textOf(page, "error"), failure);
    assert.equal(await page.isChecked("#startup"), false);
    assert.equal(await page.isDisabled("#startup"), false);
    assert.deepEqual((await h.calls(page, "startup")).at(-1), { enabled: true });
    await h.shot(page, "settings-startup-failed");
    await page.evaluate(() => { window.__stub.startup = false; window.__stub.hold = false; });
    await page.click("#startup");
    await page.waitForFunction(() => document.getElementById("startup").checked && !document.getElementById("startup").disabled);
    await page.click("#close-to-tray");
    assert.deepEqual(await h.waitCall(page, "preferences"), [{ nightUpdates: true, closeToTray: true }]);
    // The View's value wins at the next refresh.
    await h.settle(page);
    assert.equal(await page.isChecked("#close-to-tray"), false);
    // The sheet form empties its password before any answer.
    await page.fill("#sheet-password", "pw");
    await page.click("#show-sheet button");
    assert.deepEqual(await h.waitCall(page, "choose"), [{ action: "show_sheet", password: "pw" }]);
    assert.equal(await page.inputValue("#sheet-password"), "");
    await page.click("#change-folder");
    assert.equal(await h.visible(page, "folder-options"), true);
  });
});

test("a failed first start-with-session query keeps the option hidden", async () => {
  await h.withPage(env, { view: main, tab: "settings", startup: "Не удалось изменить или проверить автозапуск при входе в систему" },
    async (page) => {
      await page.waitForFunction(() => window.__stub.calls.some((c) => c.name === "startup"));
      await h.settle(page);
      assert.equal(await h.visible(page, "startup-label"), false);
      assert.equal(await h.visible(page, "error"), false);
    });
});

const qr = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAAAAAA6fptVAAAACklEQVR4nGP4DwABAQEAGZ0KJwAAAABJRU5ErkJggg==";

test("the sheet panel's buttons follow busy in both slots", async () => {
  const view = { step: 3, busy: true, recovery_required: true, sheet: "ABCD-EFGH", qr };
  await h.withPage(env, { view, tab: "settings" }, async (page) => {
    const disabled = () => page.evaluate(() =>
      Array.from(document.querySelectorAll("#sheet-panel button")).map((b) => b.disabled));
    assert.deepEqual(await disabled(), [true, true, true]);
    // The panel moves to the settings while the View is no longer busy.
    await h.setView(page, Object.assign({}, main, { busy: false, sheet: "ABCD-EFGH", qr }));
    assert.equal(await page.evaluate(() => document.getElementById("sheet-panel").parentElement.id), "settings-sheet");
    assert.deepEqual(await disabled(), [false, false, false]);
    await h.setView(page, { busy: true });
    assert.deepEqual(await disabled(), [true, true, true]);
    await h.setView(page, { busy: false });
    await page.click("#close-sheet");
    assert.deepEqual(await h.waitCall(page, "act"), [{ action: "hide_sheet" }]);
  });
});

test("the recovery sheet prints alone", async () => {
  const view = Object.assign({}, main, { sheet: "KQ7M-2XPD-9WHT-4C3N", qr });
  await h.withPage(env, { view, tab: "settings" }, async (page) => {
    assert.equal(await h.visible(page, "sheet-panel"), true);
    const pdf = path.join(os.tmpdir(), "sheet-" + process.pid + ".pdf");
    await page.emulateMedia({ media: "print" });
    await page.pdf({ path: pdf, format: "A4", printBackground: false });
    await page.emulateMedia({ media: "screen" });
    try {
      const text = execFileSync("pdftotext", ["-layout", pdf, "-"], { encoding: "utf8" });
      assert.match(text, /KQ7M-2XPD-9WHT-4C3N/);
      assert.match(text, /Лист восстановления/);
      for (const absent of ["Сорелинд облако", "Настройки", "Показать лист восстановления", "Печать", "Скрыть лист",
        "Сохранить в PDF", "Файлы"]) {
        assert.doesNotMatch(text, new RegExp(absent), absent);
      }
      execFileSync("pdftoppm", ["-png", "-r", "60", "-f", "1", "-l", "1", pdf,
        path.join(process.env.SC_PAGE_ARTIFACTS || path.join(__dirname, "artifacts"), "sheet-printed")]);
    } finally {
      fs.rmSync(pdf, { force: true });
    }
    // With no sheet the print button is not shown.
    await h.setView(page, { sheet: "", qr: "" });
    assert.equal(await h.visible(page, "print-sheet"), false);
    assert.equal(await page.evaluate(() => document.getElementById("sheet-qr").hasAttribute("src")), false);
  });
});

test("the recovery code wraps only between its groups, at any width of the panel, and copies as one line", async () => {
  const { SHEET, QR } = require("./screens");
  const checks = fs.readFileSync(path.join(__dirname, "layout_checks.js"), "utf8");
  const view = Object.assign({}, main, { sheet: SHEET, qr: QR });
  await h.withPage(env, { view, tab: "settings" }, async (page) => {
    assert.equal(await h.visible(page, "sheet-code"), true);
    await page.evaluate(checks);
    const lines = new Set();
    for (let width = 160; width <= 720; width += 16) {
      const seen = await page.evaluate((w) => {
        document.getElementById("sheet-panel").style.width = w + "px";
        const code = document.getElementById("sheet-code");
        return { problems: globalThis.scLayoutProblems.codeProblems(), text: code.textContent,
          lines: Math.round(code.getBoundingClientRect().height / parseFloat(getComputedStyle(code).lineHeight)) };
      }, width);
      assert.deepEqual(seen.problems, [], width + " px");
      assert.equal(seen.text, SHEET);
      lines.add(seen.lines);
    }
    // The code did wrap, at many different places.
    assert.ok(lines.size >= 4, "line counts seen: " + Array.from(lines).join(", "));
    await page.evaluate(() => { document.getElementById("sheet-panel").style.width = ""; });
    // Selected and copied, it is the code as the program wrote it.
    const copied = await page.evaluate(() => {
      const range = document.createRange();
      range.selectNodeContents(document.getElementById("sheet-code"));
      const selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      const text = String(selection);
      selection.removeAllRanges();
      return text;
    });
    assert.equal(copied, SHEET);
  });
});
