"use strict";
// The page in Debian's chromium: first view, sign-in, pairing card, recovery,
// disk list, finish rule and failures.
const test = require("node:test");
const assert = require("node:assert/strict");
const h = require("./harness");

let env;
test.before(async () => { env = await h.launch(); });
test.after(async () => { if (env) await env.close(); });

const withPage = (setup, body, options) => h.withPage(env, setup, body, options);

test("the first view shows the sign-in form at step 0, with the page's own assets under the policy", async () => {
  await withPage({}, async (page) => {
    assert.equal(await h.visible(page, "login"), true);
    assert.equal(await h.visible(page, "desktop"), false);
    assert.equal(await h.visible(page, "pair"), false);
    assert.equal(await h.visible(page, "sheet-panel"), false);
    assert.equal(await page.evaluate(() => document.getElementById("sheet-panel").parentElement.id), "settings-sheet");
    const current = await page.evaluate(() =>
      Array.from(document.querySelectorAll("#steps li")).map((li) => li.getAttribute("aria-current")));
    assert.deepEqual(current, ["step", null, null, null]);
    assert.equal(await h.textOf(page, "status"), "");
    // The fonts load from the page's own folder.
    await page.evaluate(() => document.fonts.ready);
    const fonts = await page.evaluate(async () => {
      await Promise.all([document.fonts.load("16px Inter", "Вход"), document.fonts.load("16px Manrope", "Вход"),
        document.fonts.load("16px 'JetBrains Mono'", "123")]);
      return ["Inter", "Manrope", "JetBrains Mono"].map((f) => document.fonts.check("16px '" + f + "'", "Вход"));
    });
    assert.deepEqual(fonts, [true, true, true]);
    // An inline style in markup has no effect under the policy.
    const inline = await page.evaluate(() => {
      const probe = document.createElement("div");
      probe.setAttribute("style", "width: 123px");
      document.body.append(probe);
      const width = probe.getBoundingClientRect().width;
      probe.remove();
      return width;
    });
    assert.notEqual(inline, 123);
    // So is a connection to any address, the page's own site included.
    const fetched = await page.evaluate(() => fetch("/index.html").then(() => "loaded", () => "refused"));
    assert.equal(fetched, "refused");
    await page.evaluate(() => { window.__stub.violations = []; });
    await h.shot(page, "step0-sign-in");
  });
});

test("sign-in with Enter sends login with transfer false and empties the password", async () => {
  await withPage({}, async (page) => {
    await page.fill("#email", "anna@example.org");
    await page.fill("#password", "secret pass");
    await page.press("#password", "Enter");
    const sent = await h.waitCall(page, "login");
    assert.deepEqual(sent, [{ email: "anna@example.org", password: "secret pass", transfer: false }]);
    assert.equal(await page.inputValue("#password"), "");
    assert.equal(await page.inputValue("#email"), "anna@example.org");
    await page.fill("#password", "other");
    await page.click("#transfer");
    await page.waitForFunction(() => window.__stub.calls.filter((c) => c.name === "login").length === 2);
    assert.deepEqual((await h.calls(page, "login"))[1], { email: "anna@example.org", password: "other", transfer: true });
    assert.equal(await page.inputValue("#password"), "");
  });
});

test("pairing card: this computer asks to join (side 1)", async () => {
  const view = { step: 0, pair_side: 1, pair_text: "Подтвердите вход на другом компьютере", pair_code: "123456" };
  await withPage({ view }, async (page) => {
    assert.equal(await h.visible(page, "pair"), true);
    assert.equal(await h.visible(page, "login"), false);
    assert.equal(await h.textOf(page, "pair-code"), "123 456");
    assert.equal(await h.textOf(page, "pair-yes"), "Код совпадает");
    assert.equal(await h.textOf(page, "pair-no"), "Отмена");
    assert.equal(await h.visible(page, "pair-compare"), true);
    assert.equal(await h.visible(page, "pair-recovery"), true);
    assert.equal(await h.visible(page, "pair-warning"), false);
    await h.shot(page, "pair-side1");
    await page.click("#pair-no");
    assert.deepEqual(await h.waitCall(page, "act"), [{ action: "pair_no" }]);
  });
});

test("pairing card: another device asks this one (side 2) on the main screen", async () => {
  const at = Math.floor(Date.UTC(2026, 11, 16, 9, 30, 15) / 1000);
  const view = { step: 4, status: "protected", status_text: "Защищено", pair_side: 2,
    pair_text: "Вход с нового компьютера · " + at, pair_code: "654321" };
  await withPage({ view }, async (page) => {
    assert.equal(await h.visible(page, "pair"), true);
    const expected = await page.evaluate((s) => {
      const d = new Date(s * 1000);
      const p = (n) => String(n).padStart(2, "0");
      return "Вход с нового компьютера · " + p(d.getDate()) + "." + p(d.getMonth() + 1) + "." + d.getFullYear() +
        ", " + p(d.getHours()) + ":" + p(d.getMinutes()) + ":" + p(d.getSeconds());
    }, at);
    assert.equal(await h.textOf(page, "pair-text"), expected);
    assert.equal(await h.textOf(page, "pair-yes"), "Подтвердить");
    assert.equal(await h.textOf(page, "pair-no"), "Отклонить");
    assert.equal(await h.visible(page, "pair-warning"), true);
    assert.equal(await h.visible(page, "pair-recovery"), false);
    await h.setView(page, { busy: true });
    assert.equal(await page.isDisabled("#pair-yes"), true);
    await h.shot(page, "pair-side2");
  });
});

test("recovery: an empty code shows its text and sends nothing; the file route sends an empty code", async () => {
  await withPage({}, async (page) => {
    await page.fill("#email", "anna@example.org");
    // After "Переношу облако…" the View brings this computer's request.
    await h.setView(page, { pair_side: 1, pair_text: "Подтвердите вход", pair_code: "123456" });
    assert.equal(await h.visible(page, "login"), false);
    await page.click("#pair-recovery-link");
    assert.equal(await h.visible(page, "recover"), true);
    assert.equal(await h.visible(page, "pair"), false);
    assert.equal(await page.inputValue("#recover-email"), "anna@example.org");
    await page.fill("#recover-password", "pw");
    await page.fill("#recover-code", "   ");
    await page.evaluate(() => { window.__stub.hold = true; });
    await page.click("#recover button[type=submit]:not(#recover-file)");
    assert.equal(await h.textOf(page, "error"), "Введите код с листа восстановления.");
    assert.equal(await h.visible(page, "error"), true);
    assert.deepEqual(await h.calls(page, "choose"), []);
    assert.equal(await page.inputValue("#recover-password"), "pw");
    await h.shot(page, "recovery-empty-code");
    await page.evaluate(() => { window.__stub.hold = false; });
    await h.settle(page);
    assert.equal(await h.visible(page, "error"), false, "the next refresh replaces the message");
    await page.fill("#recover-code", "ABCD-1234");
    await page.click("#recover-file");
    assert.deepEqual(await h.waitCall(page, "choose"),
      [{ action: "recover_file", email: "anna@example.org", password: "pw", code: "" }]);
    assert.equal(await page.inputValue("#recover-password"), "");
    assert.equal(await page.inputValue("#recover-code"), "");
    await page.fill("#recover-password", "pw2");
    await page.fill("#recover-code", " A1 ");
    await page.click("#recover button[type=submit]:not(#recover-file)");
    await page.waitForFunction(() => window.__stub.calls.filter((c) => c.name === "choose").length === 2);
    assert.deepEqual((await h.calls(page, "choose"))[1],
      { action: "recover_code", email: "anna@example.org", password: "pw2", code: " A1 " });
    await page.click("#recover-cancel");
    assert.equal(await h.visible(page, "recover"), false);
    assert.equal(await page.inputValue("#recover-email"), "");
    assert.equal(await h.visible(page, "pair"), true);
  });
});

test("step 1: the disk list offers every disk and disables one without room", async () => {
  const GB = 1e9;
  const view = { step: 1, bytes: 5 * GB, quota: 20 * GB,
    disks: [{ path: "/", free: 50 * GB }, { path: "/media/small", free: 1 * GB }] };
  await withPage({ view }, async (page) => {
    assert.equal(await h.visible(page, "step1"), true);
    const options = await page.evaluate(() => Array.from(document.querySelectorAll("#disk-list option"))
      .map((o) => [o.value, o.textContent, o.disabled]));
    assert.deepEqual(options, [["/", "/ — свободно 50 ГБ", false], ["/media/small", "/media/small — свободно 1 ГБ", true]]);
    assert.equal(await h.textOf(page, "size"), "5 ГБ");
    assert.equal(await h.textOf(page, "quota"), "20 ГБ");
    assert.equal(await h.textOf(page, "network-size"), "5 ГБ");
    assert.equal(await page.isDisabled("#disk-use"), false);
    assert.equal(await page.getAttribute("#disk-list", "title"), "/ — свободно 50 ГБ");
    await h.shot(page, "step1-disks");
    await page.click("#disk-use");
    assert.deepEqual(await h.waitCall(page, "choose"), [{ action: "listed_disk", code: "/" }]);
    await h.setView(page, { disks: [{ path: "/media/small", free: 1 * GB }] });
    assert.equal(await page.isDisabled("#disk-use"), true);
    assert.equal(await page.isDisabled("[data-choice=disk]"), false);
    await h.setView(page, { busy: true });
    assert.equal(await page.isDisabled("[data-choice=disk]"), true);
  });
});

test("step 3: the finish rule and the sheet panel in the setup card", async () => {
  const qr = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAAAAAA6fptVAAAACklEQVR4nGP4DwABAQEAGZ0KJwAAAABJRU5ErkJggg==";
  const view = { step: 3, recovery_required: true, sheet: "ABCD-EFGH-1234-5678", qr };
  await withPage({ view }, async (page) => {
    assert.equal(await page.evaluate(() => document.getElementById("sheet-panel").parentElement.id), "setup-sheet");
    assert.equal(await h.visible(page, "sheet-panel"), true);
    assert.equal(await h.visible(page, "sheet-title"), false);
    assert.equal(await h.visible(page, "close-sheet"), false);
    assert.equal(await h.textOf(page, "step3-title"), "Лист восстановления");
    assert.equal(await page.isDisabled("#finish"), true);
    await h.shot(page, "step3-sheet");
    await page.check("#saved");
    assert.equal(await page.isDisabled("#finish"), false);
    await page.click("#finish");
    assert.deepEqual(await h.waitCall(page, "act"), [{ action: "finish_saved" }]);
    await h.clearCalls(page);
    await h.setView(page, { recovery_required: false });
    assert.equal(await h.textOf(page, "step3-title"), "Облако готово к работе");
    assert.equal(await h.visible(page, "sheet-ack"), false);
    await page.evaluate(() => { document.getElementById("saved").checked = false; });
    await page.click("#finish");
    assert.deepEqual(await h.waitCall(page, "act"), [{ action: "finish" }]);
    await h.setView(page, { busy: true });
    assert.equal(await page.isDisabled("#finish"), true);
  });
});

test("a rejected command and a failed refresh show their texts", async () => {
  await withPage({ fail: { login: "Io" } }, async (page) => {
    await page.fill("#email", "anna@example.org");
    await page.fill("#password", "x");
    await page.evaluate(() => { window.__stub.hold = true; });
    await page.press("#password", "Enter");
    await page.waitForFunction(() => document.getElementById("error").textContent !== "");
    assert.equal(await h.textOf(page, "error"), "Не удалось выполнить действие. Попробуйте ещё раз.");
    await page.evaluate(() => { window.__stub.fail.model = "broken"; window.__stub.hold = false; });
    await page.waitForFunction(() =>
      document.getElementById("error").textContent === "Не удалось открыть программу. Попробуйте ещё раз.");
    await h.shot(page, "refresh-failed");
    // The loop goes on and the next good View replaces the message with its own error.
    await page.evaluate(() => { delete window.__stub.fail.model; window.__stub.view.error = "Неверный пароль"; });
    await page.waitForFunction(() => document.getElementById("error").textContent === "Неверный пароль");
  });
});

