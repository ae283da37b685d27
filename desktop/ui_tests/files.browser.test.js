"use strict";
// The file list in Debian's chromium: the virtual window, selection and
// deletion, the file menu, and the time to draw 50,000 rows.
const test = require("node:test");
const assert = require("node:assert/strict");
const h = require("./harness");

let env;
test.before(async () => { env = await h.launch(); });
test.after(async () => { if (env) await env.close(); });

const main = { step: 4, status: "protected", status_text: "Защищено", file_revision: 1 };

// The data rows drawn in the table body: [first aria-rowindex, last, count, spacer heights].
const drawnRows = (page) => page.evaluate(() => {
  const rows = Array.from(document.querySelectorAll("#rows tr.file-row"));
  const spacers = Array.from(document.querySelectorAll("#rows tr.spacer td")).map((td) => td.style.height);
  return {
    first: rows.length ? Number(rows[0].getAttribute("aria-rowindex")) : null,
    last: rows.length ? Number(rows[rows.length - 1].getAttribute("aria-rowindex")) : null,
    count: rows.length,
    all: document.querySelectorAll("#rows tr").length,
    spacers,
    height: rows.length ? rows[0].getBoundingClientRect().height : null,
  };
});

test("a tree of 1,000 entries keeps only the visible window in the document", async () => {
  // 996 files and the four service folders ("Всегда доступно" starts expanded).
  await h.withPage(env, { view: main, flatRows: 996 }, async (page) => {
    await page.waitForFunction(() => document.querySelectorAll("#rows tr.file-row").length > 0);
    // A 340 px viewport of the scrolling block (which otherwise takes the
    // height the section leaves it).
    await page.evaluate(() => {
      const scroll = document.getElementById("file-scroll");
      scroll.style.flex = "none";
      scroll.style.maxHeight = "none";
      scroll.style.height = 340 + (scroll.offsetHeight - scroll.clientHeight) + "px";
    });
    await page.waitForFunction(() => document.getElementById("file-scroll").clientHeight === 340);
    await page.waitForFunction(() => document.querySelectorAll("#rows tr.file-row").length === 15);
    let drawn = await drawnRows(page);
    assert.equal(await page.getAttribute("#file-table", "aria-rowcount"), "1001");
    assert.deepEqual([drawn.first, drawn.last, drawn.all], [2, 16, 17]);
    assert.deepEqual(drawn.spacers, ["0px", 985 * 34 + "px"]);
    assert.equal(drawn.height, 34);
    await h.shot(page, "files-1000-top");
    await page.evaluate(() => { document.getElementById("file-scroll").scrollTop = 3400; });
    await page.waitForFunction(() => document.querySelector("#rows tr.file-row").getAttribute("aria-rowindex") === "100");
    drawn = await drawnRows(page);
    assert.deepEqual([drawn.first, drawn.last, drawn.all], [100, 114, 17], "rows 98 to 112");
    assert.deepEqual(drawn.spacers, [98 * 34 + "px", (1000 - 113) * 34 + "px"]);
    await h.shot(page, "files-1000-scrolled");
  });
});

test("Shift-select, then Delete confirms and sends delete_rows with the paths in display order", async () => {
  await h.withPage(env, { view: main, flatRows: 30 }, async (page) => {
    await page.waitForFunction(() => document.querySelectorAll("#rows tr.file-row").length > 10);
    const paths = await page.evaluate(() =>
      Array.from(document.querySelectorAll("#rows tr.file-row")).map((r) => r.dataset.path));
    const row = (i) => `#rows tr.file-row:nth-child(${i + 2}) td:nth-child(3)`;
    await page.click(row(5));
    await page.click(row(8), { modifiers: ["Shift"] });
    await page.click(row(0), { modifiers: ["Control"] }); // the locked service folder
    assert.equal(await page.textContent("#delete"), "Удалить (4)");
    const selected = await page.evaluate(() =>
      Array.from(document.querySelectorAll("#rows tr.file-row[aria-selected=true]")).map((r) => r.dataset.path));
    assert.deepEqual(selected, [paths[0], ...paths.slice(5, 9)]);
    await h.shot(page, "files-selection");
    // Delete typed in the search field edits the field only.
    await page.focus("#file-search");
    await page.keyboard.press("Delete");
    assert.deepEqual(await h.calls(page, "delete_rows"), []);
    let message = null;
    page.once("dialog", (dialog) => { message = dialog.message(); dialog.dismiss(); });
    await page.focus("#file-scroll");
    await page.keyboard.press("Delete");
    await page.waitForFunction(() => true);
    assert.equal(message, "Переместить в корзину: 4?");
    assert.deepEqual(await h.calls(page, "delete_rows"), [], "declined: nothing sent");
    assert.equal(await page.textContent("#delete"), "Удалить (4)");
    page.once("dialog", (dialog) => dialog.accept());
    await page.keyboard.press("Delete");
    assert.deepEqual(await h.waitCall(page, "delete_rows"), [{ names: paths.slice(5, 9) }]);
    await page.waitForFunction(() => document.querySelectorAll("#rows tr[aria-selected=true]").length === 0);
    assert.equal(await page.textContent("#delete"), "Удалить");
    // Ctrl+A selects every entry.
    await page.keyboard.press("Control+a");
    assert.equal(await page.isChecked("#file-all"), true);
  });
});

test("picking rows with the pointer never selects text: Shift-clicks, a double click, a Shift-click after text", async () => {
  await h.withPage(env, { view: main, flatRows: 30 }, async (page) => {
    await page.waitForFunction(() => document.querySelectorAll("#rows tr.file-row").length > 10);
    const selectedText = () => page.evaluate(() => String(window.getSelection()));
    const pickedRows = () => page.evaluate(() => document.querySelectorAll("#rows tr[aria-selected=true]").length);
    const row = (i) => `#rows tr.file-row:nth-child(${i + 2})`;
    // A range and a range added to it, clicked on names, sizes and dates.
    await page.click(row(6) + " .file-label");
    await page.click(row(12) + " td:nth-child(4)", { modifiers: ["Shift"] });
    assert.equal(await pickedRows(), 7);
    await page.click(row(2) + " td:nth-child(3)", { modifiers: ["Control"] });
    await page.click(row(4) + " td:nth-child(5)", { modifiers: ["Control", "Shift"] });
    assert.equal(await pickedRows(), 10);
    assert.equal(await selectedText(), "");
    // A double click on a folder's name toggles it and selects no word.
    await page.dblclick(row(0) + " .file-label");
    assert.equal(await selectedText(), "");
    // A press in the summary's text starts a text selection there; a
    // Shift-click on a row picks the row and does not stretch that selection
    // over the table.
    await page.click("#file-summary");
    await page.click(row(8) + " .file-label", { modifiers: ["Shift"] });
    assert.equal(await selectedText(), "");
  });
});

test("the file menu opens items, and its Delete is disabled on a service folder", async () => {
  const rows = [{ name: "Отчёт.docx", size: 5, date: 1765000000, state: "Защищено", hint: "" }];
  await h.withPage(env, { view: main, rows }, async (page) => {
    await page.waitForFunction(() => document.querySelector("#rows tr[data-path='Отчёт.docx']"));
    await page.click("#rows tr[data-path='Отчёт.docx'] .file-label", { button: "right" });
    assert.equal(await h.visible(page, "file-menu"), true);
    const items = await page.evaluate(() => Array.from(document.querySelectorAll("#file-menu [role=menuitem]"))
      .map((b) => [b.textContent, b.disabled]));
    assert.deepEqual(items, [["Открыть", false], ["Показать в папке", false], ["Удалить", false]]);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Открыть");
    await h.shot(page, "files-menu");
    await page.click("#file-menu [role=menuitem]:nth-child(2)");
    assert.deepEqual(await h.waitCall(page, "act"), [{ action: "reveal_item", name: "Отчёт.docx" }]);
    assert.equal(await h.visible(page, "file-menu"), false);
    await page.click("#rows tr[data-path='Всегда доступно'] .file-label", { button: "right" });
    const locked = await page.evaluate(() => {
      const b = document.querySelector("#file-menu [role=menuitem]:nth-child(3)");
      return [b.disabled, b.title];
    });
    assert.deepEqual(locked, [true, "Служебная папка"]);
    await page.keyboard.press("Escape");
    assert.equal(await h.visible(page, "file-menu"), false);
    // A double click on a folder collapses it; on a file it opens the file.
    await page.dblclick("#rows tr[data-path='Всегда доступно'] .file-label");
    await page.waitForFunction(() => !document.querySelector("#rows tr[data-path='Всегда доступно/Документы']"));
    await page.dblclick("#rows tr[data-path='Отчёт.docx'] .file-label");
    await page.waitForFunction(() => window.__stub.calls.filter((c) => c.name === "act").length === 2);
    assert.deepEqual((await h.calls(page, "act"))[1], { action: "open_item", name: "Отчёт.docx" });
  });
});

test("50,000 rows: protected_rows and the drawing of the tree, with only the window in the document", async () => {
  await h.withPage(env, { view: Object.assign({}, main, { file_revision: 0 }), flatRows: 50000 }, async (page) => {
    await page.waitForFunction(() => document.querySelectorAll("#rows tr.file-row").length > 0);
    // Time a fresh read: from the call of protected_rows to the new window in the document.
    const ms = await page.evaluate(() => new Promise((resolve) => {
      const stub = window.__stub;
      const body = document.getElementById("rows");
      let started = null;
      const original = stub.calls.push.bind(stub.calls);
      stub.calls.push = (entry) => {
        if (entry.name === "protected_rows") started = performance.now();
        return original(entry);
      };
      new MutationObserver((_, observer) => {
        if (started !== null) { observer.disconnect(); resolve(performance.now() - started); }
      }).observe(body, { childList: true });
      stub.view.file_revision = 2;
    }));
    const drawn = await drawnRows(page);
    assert.ok(drawn.all <= 40, "only the window is drawn: " + drawn.all);
    assert.equal(await page.getAttribute("#file-table", "aria-rowcount"), "50005");
    console.log(`50,000 rows: protected_rows reply, tree, sort and first window in ${Math.round(ms)} ms`);
    await page.evaluate(() => { document.getElementById("file-scroll").scrollTop = 34 * 40000; });
    await page.waitForFunction(() => Number(document.querySelector("#rows tr.file-row").getAttribute("aria-rowindex")) > 39000);
    await h.shot(page, "files-50000-scrolled");
  });
});

test("a failed protected_rows fails the refresh, skips the devices, and the tree is read again", async () => {
  const devices = [{ id: "d", name: "Ноутбук", kind: "computer", status: "active", this_device: true, online: true,
    last_seen_minutes: null }];
  const rows = [{ name: "a.txt", size: 1, date: 1765000000, state: "Защищено", hint: "" }];
  await h.withPage(env, { view: Object.assign({}, main, { devices }), rows, fail: { protected_rows: "Io" } },
    async (page) => {
      await page.waitForFunction(() =>
        document.getElementById("error").textContent === "Не удалось открыть программу. Попробуйте ещё раз.");
      assert.equal(await page.evaluate(() => document.querySelectorAll("#device-list li").length), 0);
      const before = (await h.calls(page, "protected_rows")).length;
      await h.settle(page);
      assert.ok((await h.calls(page, "protected_rows")).length > before, "read again at the next run");
      await page.evaluate(() => { delete window.__stub.fail.protected_rows; });
      await page.waitForFunction(() => document.querySelector("#rows tr[data-path='a.txt']"));
      await page.waitForFunction(() => document.querySelectorAll("#device-list li").length === 1);
      assert.equal(await h.visible(page, "error"), false);
    });
});

test("the stored tab opens at step 4 when it is one of the four, else the files", async () => {
  for (const [stored, shown] of [["trash", "trash"], ["nonsense", "files"]]) {
    await h.withPage(env, { view: main, tab: stored }, async (page) => {
      assert.equal(await h.visible(page, shown), true, stored);
      assert.equal(await page.getAttribute(`[data-tab=${shown}]`, "aria-current"), "page");
    });
  }
});
