"use strict";
// The page's screens as a user meets them, each a full View with the rows the
// bridge answers: the four setup steps with the pairing card, and the main
// screen's four tabs with and without notices. The look tests drive the page
// into each of them, in Debian's chromium and in the program's own window.
// Loaded by node (module.exports) and, as plain text, into the page
// (globalThis.scLookScreens).
(function (root) {
  // A QR-like image of 37 by 37 pixels, as the sheet's image is drawn scaled.
  const QR = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAACUAAAAlCAAAAADg9X/fAAABAklEQVR42q1Uyw7DMAjz//+0pzX" +
    "xg2SHHlZNnUQJ2MYEfPPgbRbW4xMg8ATHF1TRlfF9dWz9nnPk+seqr3TcWbvY7vcz66m/YOyeM6swMw0xcZlJfXGg2U9lnNZRmjtKihWmaJm" +
    "YCkhUbp7qIJkJddpUeWgfhOEWfaQ41N/crmlT6I2PecHo65jJsk4oS+A9iIZhK0hxOCPzPOZY9aNaVDVMlxuIBQk9qLIj0eowWGHjd0d7Tob" +
    "1bI0yQ+sCQZd5GJqsE0hdb2xdLQqn6T2dDDnevndb/OKUS/smJtap1VtlYdmW6q0tspLCKzHuCbaHbZiJS83KocBxf6HdeLj7jzfmB6AILf3" +
    "OMYI0AAAAAElFTkSuQmCC";
  // A sheet code as the program writes it: a prefix and nine groups.
  const SHEET = "sc2s-" + ["0f3a9c1e7b", "5d20e84c19", "a7b3f0621d", "38c5e9d04a", "e1067fb2c3", "9a4d2c8e57",
    "62f0b91a3e", "d8e35c7b06", "47a1d9f2e8"].join("-");

  const NAMES = [
    "Отчёт за квартал.docx", "Договор аренды офиса на Садовой улице с приложениями и актом приёмки.pdf",
    "бюджет 2026.xlsx", "IMG_20250814_183012.jpg", "Презентация для совета директоров (окончательная версия).pptx",
    "заметки.txt", "Скан паспорта.pdf", "Фотографии с дачи — август, сентябрь и октябрь.zip", "план.md",
    "Счёт № 1487 от 12.11.2025.pdf",
  ];

  function fileRows(now, count) {
    const rows = [];
    for (let i = 0; i < count; i++) {
      const folder = i % 4 === 0 ? "" : i % 4 === 1 ? "Фото/" : i % 4 === 2 ? "Работа/Проекты/" : "Всегда доступно/Документы/";
      // Half of the files changed today, the rest over the last months.
      const date = i % 2 === 0 ? now - 600 - i * 60 : now - 86400 * (3 + i);
      rows.push({ name: folder + NAMES[i % NAMES.length].replace(/(\.[a-z]+)$/, (ext) => (i < 10 ? "" : " " + i) + ext),
        size: 1200 + i * 734511, date, state: "Защищено", hint: "" });
    }
    return rows;
  }

  function trashRows(now, count) {
    const rows = [];
    for (let i = 0; i < count; i++) {
      const folder = i % 3 === 0 ? "" : i % 3 === 1 ? "Работа/Проекты/Старые черновики 2024 года/" : "Фото/";
      rows.push({ id: "t" + i, path: folder + NAMES[(i * 3) % NAMES.length], size: 5400 + i * 1234567,
        // Some were deleted today, the oldest ones run out of days.
        deleted: i < 4 ? now - 300 - i * 900 : now - 86400 * (i - 2) });
    }
    return rows;
  }

  const DEVICES = [
    { id: "d1", name: "Ноутбук Анны", kind: "computer", status: "active", this_device: true, online: true,
      last_seen_minutes: 0 },
    { id: "d2", name: "Рабочий компьютер в бухгалтерии на третьем этаже", kind: "computer", status: "active",
      this_device: false, online: false, last_seen_minutes: 42 },
    { id: "d3", name: "Телефон Анны", kind: "phone", status: "active", this_device: false, online: true,
      last_seen_minutes: 0 },
    { id: "d4", name: "", kind: "computer", status: "confirmation_required", this_device: false, online: false,
      last_seen_minutes: null },
    { id: "d5", name: "Старый ноутбук", kind: "computer", status: "pending", this_device: false, online: false,
      last_seen_minutes: null },
  ];

  const INVITES = [
    { id: "i1", used_by: "u7", revoked: false },
    { id: "i2", used_by: null, revoked: true },
    { id: "i3", used_by: null, revoked: false },
  ];

  // Every field of the View, as the program sends it.
  function baseView(now) {
    return {
      version: "0.2.0", log_path: "/home/anna/.local/share/com.mirvandel.SorelindCloud/errors.log",
      update_notice: "", update_ready: "", update_important: false, night_updates: true, close_to_tray: false,
      quota: 100e9, disks: [], default_folder: "", step: 4, status: "protected", error: "", busy: false,
      folder: "/home/anna/Сорелинд облако", disk: "/home", bytes: 64e9, pair_text: "", pair_code: "", pair_side: 0,
      sheet: "", qr: "", recovery_required: false, confirm_again: false, invites: [], invite_link: "",
      invite_site_missing: false,
      storage: { used_bytes: 7.5e9, quota_bytes: 100e9, always_used_bytes: 4.2e9, always_limit_bytes: 5e9,
        grace_until: null, trash_bytes: 2.4e9, trash_days: 30, mass_delete_count: 50, mass_delete_seconds: 600,
        warn_percent: 80, stop_percent: 100 },
      file_count: 0, file_revision: 1, devices: DEVICES, checked: now - 120, pending: 0, pending_bytes: 0,
      status_text: "Защищено", trash_count: 0, trash_revision: 1, mass_count: 0, update_requested: false,
    };
  }

  // [{ name, main, tab, open, clicks, picked, scrolls, view, rows, issues, trash }]: `open`
  // lists disclosure blocks to open, `clicks` elements to click with the
  // pointer once drawn ({ selector, shift }) and `picked` what they pick
  // ({ selector, count }), `scrolls` the blocks that may scroll on the main
  // screen.
  function screens(nowSeconds) {
    const now = Math.floor(nowSeconds);
    const rows = fileRows(now, 240);
    const trash = trashRows(now, 40);
    const base = baseView(now);
    // On the main screen the window never scrolls; the file and trash tabs
    // scroll only their tables, the other tabs their content column.
    // The list of files that need attention shows a few items and scrolls
    // the rest.
    const scrolls = { files: ["#file-scroll", "#issue-list"], trash: [".trash-scroll"], devices: ["#desktop-content"],
      settings: ["#desktop-content"] };
    const main = (name, tab, view, extra) => Object.assign({
      name, main: true, tab, open: [], clicks: [], rows, issues: [], trash, scrolls: scrolls[tab],
      view: Object.assign({}, base, { file_count: rows.length, trash_count: trash.length }, view),
    }, extra || {});
    const setup = (name, view) => ({ name, main: false, tab: null, open: [], clicks: [], rows: [], issues: [], trash: [],
      scrolls: null,
      view: Object.assign({}, base, { storage: null, devices: [], status: "", status_text: "" }, view) });
    // A backlog: the first hundred of 150 waiting files carry their hint.
    const issues = rows.slice(0, 100).map((row) => Object.assign({}, row, { state: "В очереди",
      hint: "Программа попробует отправить файл снова." }));
    return [
      setup("sign-in", { step: 0 }),
      setup("pairing", { step: 0, pair_side: 1, pair_text: "Подтвердите вход на компьютере, где облако уже работает",
        pair_code: "482913" }),
      setup("reserve-disk", { step: 1, disks: [{ path: "/home", free: 412e9 }, { path: "/media/anna/Архив", free: 38e9 },
        { path: "/dev/shm", free: 8e9 }] }),
      setup("folder", { step: 2, default_folder: "/home/anna/Сорелинд облако" }),
      setup("sheet", { step: 3, recovery_required: true, sheet: SHEET, qr: QR }),
      main("files", "files", {}, {
        // A range picked with the pointer: a click, then Shift and a click.
        clicks: [{ selector: "#rows tr:nth-child(3) td:nth-child(3)" },
          { selector: "#rows tr:nth-child(9) td:nth-child(4)", shift: true }],
        picked: { selector: "#rows tr[aria-selected=true]", count: 7 } }),
      main("files-notices", "files", {
        update_ready: "0.3.0", update_important: true, pending: 150, status: "working",
        storage: Object.assign({}, base.storage, { grace_until: now + 86400 * 12 }),
      }, { issues }),
      main("files-quota", "files", { status: "quota", error: "Не удалось отправить файл. Программа попробует снова.",
        storage: Object.assign({}, base.storage, { used_bytes: 100e9, always_used_bytes: 5e9 }) }, {
        // Sorted by state: the widest head, "Состояние ↑".
        clicks: [{ selector: "button.sort[data-sort=state]" }],
        picked: { selector: "#file-table th[aria-sort=ascending]", count: 1 } }),
      main("files-pairing", "files", { pair_side: 2, pair_code: "482913",
        pair_text: "Новый компьютер просит доступ к облаку · " + (now - 60) }),
      main("files-paused", "files", { status: "paused", mass_count: 120, update_notice: "Установлена версия 0.2.0" }),
      main("trash", "trash", { mass_count: 120 }, {
        clicks: [{ selector: "#trash-list tr:nth-child(2) input" }, { selector: "#trash-list tr:nth-child(3) input" }],
        picked: { selector: "#trash-list input:checked", count: 2 } }),
      main("devices", "devices", { invites: INVITES, invite_link: "https://sorelind.example/join/5c1f0e8a2d7b4e39" },
        { open: ["invitations"] }),
      main("settings", "settings", {}),
      main("settings-sheet", "settings", { sheet: SHEET, qr: QR }),
    ];
  }

  const api = { screens, SHEET, QR };
  if (typeof module !== "undefined" && module.exports) module.exports = api;
  else root.scLookScreens = api;
})(typeof globalThis !== "undefined" ? globalThis : this);
