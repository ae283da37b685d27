"use strict";
// The page's pure functions, under node. Run with TZ=Europe/Moscow (UTC+3, no
// daylight saving) so that local dates and times are fixed.
const test = require("node:test");
const assert = require("node:assert/strict");
const page = require("../ui/app.js");

const NBSP = /[\u00a0\u202f]/g;

test("the time zone is fixed for these tests", () => {
  assert.equal(new Date(0).getTimezoneOffset(), -180);
});

test("units: unit chosen before rounding, one fraction digit, decimal comma", () => {
  const cases = [
    [0, "0 Б"], [1, "1 Б"], [999, "999 Б"], [1000, "1 КБ"], [1500, "1,5 КБ"], [1050, "1,1 КБ"],
    [1049, "1 КБ"], [999950, "1 000 КБ"], [1500000, "1,5 МБ"], [64000000000, "64 ГБ"],
    [1250000000, "1,3 ГБ"], [1234567890123, "1 234,6 ГБ"],
  ];
  for (const [n, want] of cases) assert.equal(page.units(n).replace(NBSP, " "), want.replace(NBSP, " "), String(n));
});

test("number: groups with ordinary spaces", () => {
  const cases = [[0, "0"], [7, "7"], [12345, "12 345"], [1234567, "1 234 567"], [50000, "50 000"]];
  for (const [n, want] of cases) assert.equal(page.number(n), want);
  assert.doesNotMatch(page.number(123456789), NBSP);
});

test("plurals follow the number", () => {
  const cases = [
    [1, "1 файл", "1 объект", "1 день"], [2, "2 файла", "2 объекта", "2 дня"],
    [5, "5 файлов", "5 объектов", "5 дней"], [11, "11 файлов", "11 объектов", "11 дней"],
    [21, "21 файл", "21 объект", "21 день"], [22, "22 файла", "22 объекта", "22 дня"],
    [0, "0 файлов", "0 объектов", "0 дней"], [111, "111 файлов", "111 объектов", "111 дней"],
    [1001, "1 001 файл", "1 001 объект", "1 001 день"],
  ];
  for (const [n, file, object, day] of cases) {
    assert.equal(page.fileCount(n), file);
    assert.equal(page.objectCount(n), object);
    assert.equal(page.dayCount(n), day);
  }
});

test("dateTime: today, other days, local time", () => {
  const now = Date.UTC(2026, 2, 15, 12, 0, 0); // 15:00 in Moscow
  const cases = [
    [Date.UTC(2026, 2, 15, 6, 5, 0) / 1000, "сегодня, 09:05"],
    [Date.UTC(2026, 2, 14, 20, 59, 0) / 1000, "14.03.2026 23:59"],
    [Date.UTC(2026, 2, 14, 21, 0, 0) / 1000, "сегодня, 00:00"],
    [Date.UTC(2025, 0, 2, 3, 4, 0) / 1000, "02.01.2025 06:04"],
  ];
  for (const [seconds, want] of cases) assert.equal(page.dateTime(seconds, now), want);
  assert.equal(page.dateOnly(Date.UTC(2026, 6, 1, 0, 0, 0) / 1000), "01.07.2026");
});

test("split: name and parent", () => {
  assert.deepEqual(page.split("a.txt"), { name: "a.txt", parent: "Общая папка" });
  assert.deepEqual(page.split("Папка/x/y.txt"), { name: "y.txt", parent: "Папка/x" });
});

const view = (fields) => Object.assign({ step: 4, status: "protected", status_text: "Защищено", storage: null }, fields);
const storage = (fields) => Object.assign({
  used_bytes: 0, quota_bytes: 1000, always_used_bytes: 0, always_limit_bytes: 100, grace_until: null,
  trash_bytes: null, trash_days: null, warn_percent: 80, stop_percent: 100,
}, fields);

test("quota rule", () => {
  const cases = [
    [view({ status: "quota" }), true],
    [view({ status: "quota", step: 3 }), false],
    [view({}), false],
    [view({ storage: storage({ always_used_bytes: 100, used_bytes: 100 }) }), true],
    [view({ storage: storage({ always_used_bytes: 99, used_bytes: 99 }) }), false],
    [view({ storage: storage({ used_bytes: 900 }) }), true],
    [view({ storage: storage({ used_bytes: 899 }) }), false],
    [view({ storage: storage({ used_bytes: 900, stop_percent: null }) }), false],
    [view({ storage: storage({ always_used_bytes: 5, always_limit_bytes: 0 }) }), false],
  ];
  cases.forEach(([v, want], i) => assert.equal(page.quotaRule(v), want, "case " + i));
});

test("status choice", () => {
  const cases = [
    [view({ step: 2, status: "paused" }), false, ""],
    [view({ status: "paused" }), true, "На паузе"],
    [view({ status: "quota" }), true, "Место закончилось"],
    [view({ status: "working", status_text: "Синхронизация: осталось 3 файла" }), false, "Синхронизация"],
    [view({ status: "offline", status_text: "Нет связи" }), false, "Нет связи"],
    [view({ status: "", status_text: "" }), false, "Проверяем файлы"],
  ];
  for (const [v, quota, want] of cases) assert.equal(page.statusLine(v, quota).text, want);
  assert.equal(page.statusLine(view({ status: "paused" }), true).kind, "quota");
  assert.equal(page.statusLine(view({ status: "offline" }), false).kind, "offline");
});

test("meter levels", () => {
  const cases = [
    [50, 100, 80, 100, "ok", ""], [80, 100, 80, 100, "warn", "● Осталось 20 Б"],
    [100, 100, 80, 100, "danger", "Место закончилось"], [150, 100, 80, 100, "danger", "Место закончилось"],
    [5, 0, 80, 100, "ok", ""], [90, 100, null, null, "ok", ""],
  ];
  for (const [usage, limit, warn, stop, level, hint] of cases) {
    const m = page.meter(usage, limit, warn, stop);
    assert.equal(m.level, level, `${usage}/${limit}`);
    assert.equal(m.hint, hint);
  }
  const [always, cloud] = page.meters(storage({ used_bytes: 2000000, quota_bytes: 10000000,
    always_used_bytes: 500000, always_limit_bytes: 1000000 }));
  assert.equal(always.label, "Всегда доступно — 500 КБ из 1 МБ, открывается всегда");
  assert.equal(cloud.label, "Облако — 1,5 МБ из 9 МБ, когда компьютер в сети");
  assert.equal(page.trashUsage(storage({ trash_bytes: 2048, trash_days: 21 })),
    "В корзине — 2 КБ, очистится сама через 21 день");
  assert.equal(page.trashUsage(storage({})), "");
});

test("update banner state", () => {
  const fresh = { last: "", dismissed: null };
  let s = page.bannerState({ update_ready: "0.3.0", update_important: true, update_notice: "x" }, fresh);
  assert.equal(s.label, "Готово обновление 0.3.0");
  assert.ok(s.warn && s.ready && s.changed && !s.autoHide && !s.hidden);
  s = page.bannerState({ update_ready: "", update_notice: "Обновлено до 0.2.0" }, fresh);
  assert.ok(s.autoHide && !s.warn);
  s = page.bannerState({ update_ready: "0.3.0", update_notice: "" },
    { last: "Готово обновление 0.3.0", dismissed: "Готово обновление 0.3.0" });
  assert.ok(s.hidden && !s.changed);
  s = page.bannerState({ update_ready: "", update_notice: "" }, fresh);
  assert.ok(s.hidden);
});

test("pairing code and timestamp", () => {
  assert.equal(page.pairCode("123456"), "123 456");
  assert.equal(page.pairCode("12345"), "12345");
  assert.equal(page.pairCode("1234567"), "1234567");
  assert.equal(page.pairCode(""), "");
  const at = Date.UTC(2026, 11, 16, 19, 4, 5) / 1000;
  assert.equal(page.pairText("Запрос от ноутбука · " + at), "Запрос от ноутбука · 16.12.2026, 22:04:05");
  assert.equal(page.pairText("Запрос · 12a"), "Запрос · 12a");
  assert.equal(page.pairText("Без времени"), "Без времени");
});

test("pairing card visibility", () => {
  const cases = [
    [{ pair_text: "t", step: 0, pair_side: 1 }, false, true],
    [{ pair_text: "t", step: 0, pair_side: 0 }, false, true],
    [{ pair_text: "t", step: 0, pair_side: 2 }, false, false],
    [{ pair_text: "t", step: 4, pair_side: 2 }, false, true],
    [{ pair_text: "t", step: 4, pair_side: 1 }, false, false],
    [{ pair_text: "t", step: 2, pair_side: 2 }, false, false],
    [{ pair_text: "", step: 0, pair_side: 1 }, false, false],
    [{ pair_text: "t", step: 0, pair_side: 1 }, true, false],
  ];
  for (const [v, recovering, want] of cases) assert.equal(page.pairCardShown(v, recovering), want, JSON.stringify(v));
});

const row = (name, size = 1, date = 1, state = "Защищено") => ({ name, size, date, state, hint: "" });
const paths = (flat) => flat.map((e) => e.node.path);
const opts = (fields) => Object.assign({ query: "", opened: new Set(["Всегда доступно"]), sort: "name", direction: 1 }, fields);

test("tree: service folders always present, rows placed under their folders", () => {
  const root = page.setupTree([row("b.txt"), row("Всегда доступно/Документы/a.pdf"), row("Папка/x"), row("Папка/y")]);
  const flat = page.flattenTree(root, opts({ opened: new Set(["Всегда доступно", "Всегда доступно/Документы"]) }));
  assert.deepEqual(paths(flat), [
    "Всегда доступно", "Всегда доступно/Документы", "Всегда доступно/Документы/a.pdf", "Всегда доступно/Загрузки",
    "Всегда доступно/Изображения", "Папка", "b.txt",
  ]);
  assert.deepEqual(flat.map((e) => e.depth), [0, 1, 2, 1, 1, 0, 0]);
  assert.equal(flat[0].node.locked, true);
  assert.equal(flat[1].node.locked, true);
  assert.equal(flat[5].node.locked, false);
  assert.equal(page.isLocked("всегда доступно/документы"), true);
  assert.equal(page.isLocked("Всегда доступно/Документы/x"), false);
  const empty = page.flattenTree(page.setupTree([]), opts({}));
  assert.equal(empty.length, 4);
});

test("sorting: folders first, numeric collation, direction", () => {
  const rows = [row("file10.txt", 5, 30), row("file2.txt", 5, 10), row("B.txt", 1, 20), row("a.txt", 9, 40),
    row("dir/z")];
  const root = page.setupTree(rows);
  const top = (sort, direction) => paths(page.flattenTree(root, opts({ sort, direction, opened: new Set() })));
  assert.deepEqual(top("name", 1), ["Всегда доступно", "dir", "a.txt", "B.txt", "file2.txt", "file10.txt"]);
  assert.deepEqual(top("name", -1), ["dir", "Всегда доступно", "file10.txt", "file2.txt", "B.txt", "a.txt"]);
  assert.deepEqual(top("size", 1).slice(2), ["B.txt", "file2.txt", "file10.txt", "a.txt"]);
  assert.deepEqual(top("size", -1).slice(2), ["a.txt", "file10.txt", "file2.txt", "B.txt"]);
  assert.deepEqual(top("date", 1).slice(2), ["file2.txt", "B.txt", "file10.txt", "a.txt"]);
  const states = page.setupTree([row("x", 1, 1, "В очереди"), row("y", 1, 1, "Ждёт связи"), row("z", 1, 1, "в очереди")]);
  assert.deepEqual(paths(page.flattenTree(states, opts({ sort: "state", opened: new Set() }))).slice(1), ["x", "z", "y"]);
});

test("search flattening: matches at depth 0, inside collapsed folders, parents not listed", () => {
  const root = page.setupTree([row("Отчёты/2024/отчёт.docx"), row("Отчёты/план.txt"), row("ОТЧЁТ.pdf")]);
  const flat = page.flattenTree(root, opts({ query: "  отчёт ", opened: new Set() }));
  assert.deepEqual(paths(flat), ["Отчёты", "Отчёты/2024/отчёт.docx", "ОТЧЁТ.pdf"]);
  assert.ok(flat.every((e) => e.depth === 0));
  assert.deepEqual(paths(page.flattenTree(root, opts({ query: "нет такого" }))), []);
});

test("virtual window arithmetic", () => {
  assert.deepEqual(page.windowRange(0, 340, 34, 1000), { first: 0, count: 15, rows: 15, top: 0, bottom: 985 * 34 });
  const scrolled = page.windowRange(3400, 340, 34, 1000);
  assert.equal(scrolled.first, 98);
  assert.equal(scrolled.first + scrolled.rows - 1, 112);
  assert.equal(scrolled.top, 98 * 34);
  assert.equal(scrolled.bottom, (1000 - 113) * 34);
  assert.deepEqual(page.windowRange(0, 340, 34, 0), { first: 0, count: 15, rows: 0, top: 0, bottom: 0 });
  const tail = page.windowRange(34 * 990, 340, 34, 1000);
  assert.equal(tail.first + tail.rows, 1000);
  assert.equal(tail.bottom, 0);
});

test("selection with Shift and Ctrl", () => {
  const flatPaths = ["a", "b", "c", "d", "e"];
  const position = new Map(flatPaths.map((p, i) => [p, i]));
  const sel = { selection: new Set(), anchor: null };
  const pick = (path, keys = {}) => page.selectPath(sel, flatPaths, position, path, keys);
  pick("d", { shift: true }); // no anchor: a plain click
  assert.deepEqual([...sel.selection], ["d"]);
  assert.equal(sel.anchor, "d");
  pick("b", { shift: true });
  assert.deepEqual([...sel.selection].sort(), ["b", "c", "d"]);
  assert.equal(sel.anchor, "d");
  pick("e", { ctrl: true });
  assert.deepEqual([...sel.selection].sort(), ["b", "c", "d", "e"]);
  assert.equal(sel.anchor, "e");
  pick("c", { meta: true });
  assert.deepEqual([...sel.selection].sort(), ["b", "d", "e"]);
  pick("a", { shift: true, ctrl: true }); // extends, keeps the rest
  assert.deepEqual([...sel.selection].sort(), ["a", "b", "c", "d", "e"]);
  pick("b");
  assert.deepEqual([...sel.selection], ["b"]);
  sel.anchor = "gone";
  pick("d", { shift: true }); // anchor no longer listed: a plain click
  assert.deepEqual([...sel.selection], ["d"]);
  pick("d", { toggle: true });
  assert.deepEqual([...sel.selection], []);
});

test("file summary and issue list", () => {
  const now = Date.UTC(2026, 0, 1, 12, 0, 0);
  const checked = now / 1000 - 185;
  const cases = [
    [{ file_count: 21, pending: 0, checked: null }, "● Все 21 файл защищены"],
    [{ file_count: 1, pending: 0, checked }, "● Один файл защищён · последняя копия 3 мин назад"],
    [{ file_count: 12000, pending: 2, checked: null }, "Защищено 11 998 из 12 000 · осталось 2 файла"],
    [{ file_count: 5, pending: 1, status: "paused" }, "Синхронизация на паузе…"],
    [{ file_count: 0, pending: 0, checked: null }, ""],
    [{ file_count: 2, pending: 0, checked: now / 1000 + 100 }, "● Все 2 файла защищены · последняя копия 0 мин назад"],
  ];
  for (const [v, want] of cases) assert.equal(page.fileSummary(Object.assign({ status: "protected" }, v), now), want);
  const issues = Array.from({ length: 100 }, (_, i) => ({ name: "d/f" + i, state: "В очереди", hint: "Ждём." }));
  const items = page.issueItems(150, issues);
  assert.equal(items.length, 101);
  assert.equal(items[0].text, "● f0 — В очереди. Ждём.");
  assert.equal(items[0].title, "d/f0");
  assert.equal(items[100].text, "И ещё 50 файлов");
});

test("trash: days left, paging, reads and redraw keys", () => {
  const now = Date.UTC(2026, 0, 10, 0, 0, 0);
  const s = now / 1000;
  assert.equal(page.daysLeft(s - 27.5 * 86400, 30, now), 3);
  assert.equal(page.daysLeft(s - 31 * 86400, 30, now), 0);
  assert.equal(page.daysLeft(s, 30, now), 30);
  assert.equal(page.daysLeft(s, null, now), null);
  assert.equal(page.trashPages(0), 1);
  assert.equal(page.trashPages(100), 1);
  assert.equal(page.trashPages(250), 3);
  assert.deepEqual(page.trashReadOffsets(0), []);
  assert.deepEqual(page.trashReadOffsets(250), [0, 100, 200]);
  assert.deepEqual(page.trashReadOffsets(200), [0, 100]);
  assert.equal(page.trashInfo(0, 0, 1), "Корзина пуста.");
  assert.equal(page.trashInfo(250, 2, 3), "250 файлов · страница 3 из 3");
  assert.equal(page.trashInfo(21, 0, 1), "21 файл");
  const v = { trash_revision: 4, trash_count: 250, busy: false, status: "protected" };
  const key = page.trashRedrawKey(v, 2, now);
  assert.equal(key, "4/250/2/false/protected/" + Math.floor(now / 60000));
  assert.equal(page.trashRedrawKey(v, 2, now + 59999 - (now % 60000)), key);
  assert.notEqual(page.trashRedrawKey(v, 2, now + 60000), key);
  assert.notEqual(page.trashRedrawKey(Object.assign({}, v, { busy: true }), 2, now), key);
});

test("device and invitation texts", () => {
  const d = (fields) => Object.assign({ id: "x", name: "Ноутбук", kind: "computer", status: "active",
    this_device: false, online: false, last_seen_minutes: null }, fields);
  const cases = [
    [d({ name: null, online: true }), "Компьютер · Компьютер · В сети · Подтверждено", true],
    [d({ name: "", this_device: true, online: true }), "Компьютер · Компьютер · Этот компьютер · В сети · Подтверждено", false],
    [d({}), "Ноутбук · Компьютер · Ещё не был в сети · Подтверждено", true],
    [d({ last_seen_minutes: 0 }), "Ноутбук · Компьютер · Был в сети 0 мин назад · Подтверждено", true],
    [d({ kind: "phone", status: "pending", online: true }), "Ноутбук · Телефон · Ожидает подтверждения", false],
    [d({ status: "confirmation_required" }), "Ноутбук · Компьютер · Нужно подтвердить заново", false],
    [d({ status: "revoked" }), "Ноутбук · Компьютер · Отключено", false],
    [d({ status: "toString" }), "Ноутбук · Компьютер · Отключено", false],
  ];
  for (const [device, want, revocable] of cases) {
    assert.equal(page.deviceText(device), want);
    assert.equal(page.deviceRevocable(device), revocable);
  }
  const invites = [
    [{ id: "a", used_by: null, revoked: false }, "Ссылка 1 · Не использована", true],
    [{ id: "b", used_by: "u", revoked: false }, "Ссылка 2 · Использована", false],
    [{ id: "c", used_by: "u", revoked: true }, "Ссылка 3 · Отозвана", false],
  ];
  invites.forEach(([invite, want, revocable], i) => {
    assert.equal(page.inviteText(invite, i), want);
    assert.equal(page.inviteRevocable(invite), revocable);
  });
});

test("the page speaks of this system: no other system's words in its texts", () => {
  const fs = require("node:fs");
  const path = require("node:path");
  for (const name of ["index.html", "app.js"]) {
    const text = fs.readFileSync(path.join(__dirname, "..", "ui", name), "utf8");
    for (const word of ["Windows", "Проводник"]) assert.doesNotMatch(text, new RegExp(word), `${name}: ${word}`);
  }
});
