"use strict";
// The page script of the desktop program. The pure functions come first; under
// node they are exported for the tests, in the web view the page starts below.

// ---------------------------------------------------------------------------
// Formatting

const PLURAL_RULES = new Intl.PluralRules("ru");
const NUMBER_FORMAT = new Intl.NumberFormat("ru-RU");
const UNIT_FORMAT = new Intl.NumberFormat("ru-RU", { maximumFractionDigits: 1 });
const SERVICE_ROOT = "Всегда доступно";
const SERVICE_FOLDERS = ["Документы", "Изображения", "Загрузки"];
const SHARED_FOLDER = "Общая папка";
const TRASH_PAGE = 100;
const DAY_SECONDS = 86400;

function units(n) {
  let divisor = 1;
  let unit = "Б";
  if (n >= 1e9) { divisor = 1e9; unit = "ГБ"; }
  else if (n >= 1e6) { divisor = 1e6; unit = "МБ"; }
  else if (n >= 1e3) { divisor = 1e3; unit = "КБ"; }
  return UNIT_FORMAT.format(n / divisor) + " " + unit;
}

function number(n) {
  return NUMBER_FORMAT.format(n).replace(/[\u00a0\u202f]/g, " ");
}

function counted(n, forms) {
  const category = PLURAL_RULES.select(n);
  const form = category === "one" ? forms[0] : category === "few" ? forms[1] : forms[2];
  return number(n) + " " + form;
}

const fileCount = (n) => counted(n, ["файл", "файла", "файлов"]);
const objectCount = (n) => counted(n, ["объект", "объекта", "объектов"]);
const dayCount = (n) => counted(n, ["день", "дня", "дней"]);

const pad2 = (n) => String(n).padStart(2, "0");

function localDate(date) {
  return pad2(date.getDate()) + "." + pad2(date.getMonth() + 1) + "." + date.getFullYear();
}

function dateTime(seconds, nowMs = Date.now()) {
  const date = new Date(seconds * 1000);
  const now = new Date(nowMs);
  const time = pad2(date.getHours()) + ":" + pad2(date.getMinutes());
  const today = date.getFullYear() === now.getFullYear() && date.getMonth() === now.getMonth() &&
    date.getDate() === now.getDate();
  return today ? "сегодня, " + time : localDate(date) + " " + time;
}

function dateOnly(seconds) {
  return localDate(new Date(seconds * 1000));
}

function split(path) {
  const at = path.lastIndexOf("/");
  if (at < 0) return { name: path, parent: SHARED_FOLDER };
  return { name: path.slice(at + 1), parent: path.slice(0, at) };
}

// ---------------------------------------------------------------------------
// Status, quota, storage and the update banner

function partFull(usage, limit, stopPercent) {
  return limit > 0 && stopPercent != null && usage * 100 >= limit * stopPercent;
}

function quotaRule(view) {
  if (!view || view.step !== 4) return false;
  if (view.status === "quota") return true;
  const s = view.storage;
  if (!s) return false;
  return partFull(s.always_used_bytes, s.always_limit_bytes, s.stop_percent) ||
    partFull(s.used_bytes - s.always_used_bytes, s.quota_bytes - s.always_limit_bytes, s.stop_percent);
}

// The status line: { text, kind }.
function statusLine(view, quota) {
  const kind = quota ? "quota" : view.status;
  if (view.step !== 4) return { text: "", kind };
  if (view.status === "paused") return { text: "На паузе", kind };
  if (quota) return { text: "Место закончилось", kind };
  if (view.status === "working") return { text: "Синхронизация", kind };
  return { text: view.status_text || "Проверяем файлы", kind };
}

function meter(usage, limit, warnPercent, stopPercent) {
  const percent = limit !== 0 ? (usage * 100) / limit : 0;
  const full = stopPercent != null && percent >= stopPercent;
  const warn = warnPercent != null && percent >= warnPercent;
  return {
    percent,
    level: full ? "danger" : warn ? "warn" : "ok",
    hint: full ? "Место закончилось" : warn ? "● Осталось " + units(Math.max(0, limit - usage)) : "",
  };
}

function meters(storage) {
  const s = storage;
  const parts = [
    { name: "always", title: "Всегда доступно", usage: s.always_used_bytes, limit: s.always_limit_bytes,
      subtitle: "открывается всегда" },
    { name: "cloud", title: "Облако", usage: Math.max(0, s.used_bytes - s.always_used_bytes),
      limit: Math.max(0, s.quota_bytes - s.always_limit_bytes), subtitle: "когда компьютер в сети" },
  ];
  return parts.map((p) => Object.assign(meter(p.usage, p.limit, s.warn_percent, s.stop_percent), {
    name: p.name,
    label: p.title + " — " + units(p.usage) + " из " + units(p.limit) + ", " + p.subtitle,
  }));
}

function trashUsage(storage) {
  if (!storage || storage.trash_bytes == null) return "";
  let text = "В корзине — " + units(storage.trash_bytes);
  if (storage.trash_days != null) text += ", очистится сама через " + dayCount(storage.trash_days);
  return text;
}

function graceText(storage) {
  if (!storage || !storage.grace_until) return "";
  return "Установите программу снова и выделите резерв, иначе " + dateOnly(storage.grace_until) +
    " файлы вне папки «Всегда доступно» удалятся.";
}

// The update banner. `banner` is { last, dismissed }; returns what to show and
// whether an auto-hide is to be started, cancelled or left alone.
function bannerState(view, banner) {
  const ready = !!view.update_ready;
  const label = ready ? "Готово обновление " + view.update_ready : (view.update_notice || "");
  const changed = label !== banner.last;
  return {
    label,
    ready,
    warn: ready && view.update_important === true,
    changed,
    autoHide: changed && !ready && label !== "",
    hidden: label === "" || label === banner.dismissed,
    nowDisabled: view.update_requested === true,
  };
}

// ---------------------------------------------------------------------------
// Pairing

function pairText(text) {
  const match = /^(.*) · (\d+)$/s.exec(text);
  if (!match) return text;
  const d = new Date(Number(match[2]) * 1000);
  return match[1] + " · " + localDate(d) + ", " + pad2(d.getHours()) + ":" + pad2(d.getMinutes()) + ":" +
    pad2(d.getSeconds());
}

function pairCode(code) {
  return /^\d{6}$/.test(code) ? code.slice(0, 3) + " " + code.slice(3) : code;
}

function pairCardShown(view, recovering) {
  if (!view.pair_text || recovering) return false;
  return (view.step === 0 && view.pair_side !== 2) || (view.step === 4 && view.pair_side === 2);
}

// ---------------------------------------------------------------------------
// File tree

function isLocked(path) {
  if (path === SERVICE_ROOT) return true;
  const lower = path.toLocaleLowerCase("ru");
  return SERVICE_FOLDERS.some((name) => lower === (SERVICE_ROOT + "/" + name).toLocaleLowerCase("ru"));
}

function folderNode(path, name) {
  return { path, name, children: new Map(), locked: isLocked(path) };
}

function setupTree(rows) {
  const root = new Map();
  const top = folderNode(SERVICE_ROOT, SERVICE_ROOT);
  root.set(SERVICE_ROOT, top);
  for (const name of SERVICE_FOLDERS) {
    const path = SERVICE_ROOT + "/" + name;
    top.children.set(path, folderNode(path, name));
  }
  for (const row of rows) {
    const parts = row.name.split("/");
    let level = root;
    let path = "";
    for (let i = 0; i < parts.length - 1; i++) {
      path = i === 0 ? parts[0] : path + "/" + parts[i];
      let node = level.get(path);
      if (!node || !node.children) {
        node = folderNode(path, parts[i]);
        level.set(path, node);
      }
      level = node.children;
    }
    level.set(row.name, { name: parts[parts.length - 1], path: row.name, row });
  }
  return root;
}

function makeCollator() {
  return new Intl.Collator("ru", { numeric: true, sensitivity: "base" });
}

function compareNodes(a, b, sort, direction, collator) {
  const folderA = !!a.children;
  const folderB = !!b.children;
  if (folderA !== folderB) return folderA ? -1 : 1;
  let value = 0;
  if (sort === "state") {
    value = collator.compare(a.row ? a.row.state : "", b.row ? b.row.state : "");
  } else if (sort === "size" || sort === "date") {
    value = (a.row ? a.row[sort] : 0) - (b.row ? b.row[sort] : 0);
  }
  if (value === 0) value = collator.compare(a.name, b.name);
  return value * direction;
}

// Tree to the flat list of entries to show, each { node, depth }.
function flattenTree(root, options) {
  const query = (options.query || "").trim().toLocaleLowerCase("ru");
  const collator = options.collator || makeCollator();
  const out = [];
  const walk = (level, depth) => {
    const nodes = Array.from(level.values());
    nodes.sort((a, b) => compareNodes(a, b, options.sort, options.direction, collator));
    for (const node of nodes) {
      if (!query || node.name.toLocaleLowerCase("ru").includes(query)) {
        out.push({ node, depth: query ? 0 : depth });
      }
      if (node.children && (query || options.opened.has(node.path))) walk(node.children, depth + 1);
    }
  };
  walk(root, 0);
  return out;
}

// The rows of the virtual window.
function windowRange(scrollTop, clientHeight, rowHeight, length) {
  const first = Math.min(length, Math.max(0, Math.floor(scrollTop / rowHeight) - 2));
  const count = Math.ceil(clientHeight / rowHeight) + 5;
  const rows = Math.max(0, Math.min(count, length - first));
  return { first, count, rows, top: first * rowHeight, bottom: (length - first - rows) * rowHeight };
}

// Selection with the modifier keys. `sel` is { selection: Set, anchor };
// `position` maps a listed path to its place in the flat list.
function selectPath(sel, flatPaths, position, path, keys) {
  const extend = keys.ctrl || keys.meta || keys.toggle;
  if (keys.shift && sel.anchor != null && position.has(sel.anchor) && position.has(path)) {
    if (!extend) sel.selection.clear();
    const a = position.get(sel.anchor);
    const b = position.get(path);
    for (let i = Math.min(a, b); i <= Math.max(a, b); i++) sel.selection.add(flatPaths[i]);
    return;
  }
  if (extend) {
    if (sel.selection.has(path)) sel.selection.delete(path);
    else sel.selection.add(path);
  } else {
    sel.selection.clear();
    sel.selection.add(path);
  }
  sel.anchor = path;
}

function fileSummary(view, nowMs = Date.now()) {
  const total = view.file_count;
  const pending = view.pending;
  const suffix = view.checked != null
    ? " · последняя копия " + Math.max(0, Math.floor((nowMs / 1000 - view.checked) / 60)) + " мин назад"
    : "";
  if (view.status === "paused") return "Синхронизация на паузе…";
  if (pending) {
    return "Защищено " + number(total - pending) + " из " + number(total) + " · осталось " + fileCount(pending) +
      suffix;
  }
  if (total === 1) return "● Один файл защищён" + suffix;
  if (total > 1) return "● Все " + fileCount(total) + " защищены" + suffix;
  return "";
}

function issueItems(pending, rows) {
  const items = rows.map((row) => ({
    title: row.name,
    text: "● " + split(row.name).name + " — " + row.state + ". " + row.hint,
  }));
  if (pending > rows.length) items.push({ title: "", text: "И ещё " + fileCount(pending - rows.length) });
  return items;
}

// ---------------------------------------------------------------------------
// Trash

function daysLeft(deleted, days, nowMs = Date.now()) {
  if (days == null) return null;
  return Math.max(0, Math.ceil((deleted + days * DAY_SECONDS - nowMs / 1000) / DAY_SECONDS));
}

function trashPages(count) {
  return Math.max(1, Math.ceil(count / TRASH_PAGE));
}

function trashReadOffsets(count) {
  const offsets = [];
  for (let first = 0; first < count; first += TRASH_PAGE) offsets.push(first);
  return offsets;
}

function trashRedrawKey(view, page, nowMs = Date.now()) {
  return [view.trash_revision, view.trash_count, page, view.busy, view.status, Math.floor(nowMs / 60000)]
    .join("/");
}

function trashInfo(count, page, pages) {
  if (count === 0) return "Корзина пуста.";
  let text = fileCount(count);
  if (pages > 1) text += " · страница " + number(page + 1) + " из " + number(pages);
  return text;
}

// ---------------------------------------------------------------------------
// Devices and invitations

function deviceText(device) {
  const kind = device.kind === "computer" ? "Компьютер" : "Телефон";
  const states = { active: "Подтверждено", confirmation_required: "Нужно подтвердить заново",
    pending: "Ожидает подтверждения" };
  const state = Object.prototype.hasOwnProperty.call(states, device.status) ? states[device.status] : "Отключено";
  let presence = "";
  if (device.status === "active") {
    if (device.online) presence = " · В сети";
    else if (device.last_seen_minutes == null) presence = " · Ещё не был в сети";
    else presence = " · Был в сети " + device.last_seen_minutes + " мин назад";
  }
  return (device.name || kind) + " · " + kind + (device.this_device ? " · Этот компьютер" : "") + presence +
    " · " + state;
}

function deviceRevocable(device) {
  return !device.this_device && device.status === "active";
}

function inviteText(invite, index) {
  const state = invite.revoked ? "Отозвана" : invite.used_by != null ? "Использована" : "Не использована";
  return "Ссылка " + (index + 1) + " · " + state;
}

function inviteRevocable(invite) {
  return !invite.revoked && invite.used_by == null;
}

if (typeof module !== "undefined" && module.exports) {
  module.exports = {
    units, number, counted, fileCount, objectCount, dayCount, dateTime, dateOnly, split,
    quotaRule, statusLine, meter, meters, trashUsage, graceText, bannerState,
    pairText, pairCode, pairCardShown,
    isLocked, setupTree, makeCollator, compareNodes, flattenTree, windowRange, selectPath, fileSummary, issueItems,
    daysLeft, trashPages, trashReadOffsets, trashRedrawKey, trashInfo,
    deviceText, deviceRevocable, inviteText, inviteRevocable,
  };
}

// ---------------------------------------------------------------------------
// The page

if (typeof document !== "undefined") {
  startPage();
}

function startPage() {
  const $ = (id) => document.getElementById(id);
  const TABS = ["files", "trash", "devices", "settings"];
  const REFRESH_FAILED = "Не удалось открыть программу. Попробуйте ещё раз.";
  const SEND_FAILED = "Не удалось выполнить действие. Попробуйте ещё раз.";

  // View state
  let state = null;
  let step = -1;
  let busy = false;
  let recoveryRequired = false;
  let quotaHolds = false;
  let updateBanner = "";
  let updateDismissed = null;
  let updateTimer = null;
  let recovering = false;
  let drawnDisks = "";
  let deviceDrawn = "";
  let inviteDrawn = "";

  // File list
  const collator = makeCollator();
  let root = setupTree([]);
  let flat = [];
  let position = new Map();
  const opened = new Set([SERVICE_ROOT]);
  const sel = { selection: new Set(), anchor: null };
  let sort = "name";
  let sortDirection = 1;
  let treeKey = "";
  let issueKey = "";
  let drawn = null;

  // Trash
  let trashData = [];
  const trashSelected = new Set();
  let trashPage = 0;
  let trashRevision = -1;
  let trashKey = "";

  // ---- bridge ----------------------------------------------------------------

  function invoke(command, args) {
    return window.sorelindBridge.invoke(command, args === undefined ? {} : args);
  }

  async function send(command, args) {
    try {
      return await invoke(command, args);
    } catch (e) {
      error(SEND_FAILED);
      return undefined;
    }
  }

  // Every refresh applies the whole View, and most often nothing in it has
  // changed: texts are written only when they differ, so an unchanged View
  // leaves the document untouched and the engine draws nothing.
  function setText(element, value) {
    const wanted = value == null ? "" : String(value);
    if (element.textContent !== wanted) element.textContent = wanted;
  }

  function error(message) {
    const line = $("error");
    setText(line, message);
    line.hidden = !message;
  }

  function text(id, value) {
    setText($(id), value);
  }

  const blocked = () => !state || state.busy === true || state.status === "paused";

  // ---- tabs --------------------------------------------------------------------

  function storedTab() {
    let name = null;
    try { name = window.localStorage.getItem("active-tab"); } catch (e) { name = null; }
    return TABS.includes(name) ? name : "files";
  }

  function placeVisibility() {
    // One rule on every tab, the same at a tab switch and at each refresh.
    $("place").hidden = !(state && state.storage);
  }

  function tab(name) {
    for (const id of TABS) $(id).hidden = id !== name;
    for (const button of document.querySelectorAll("[data-tab]")) {
      if (button.dataset.tab === name) button.setAttribute("aria-current", "page");
      else button.removeAttribute("aria-current");
    }
    placeVisibility();
    hideMenu();
  }

  function chooseTab(name) {
    tab(name);
    try { window.localStorage.setItem("active-tab", name); } catch (e) { /* storage unavailable */ }
  }

  // ---- refresh loop ---------------------------------------------------------------

  // While the window is hidden (closed to the tray) nothing of the page is
  // seen, so the loop does not ask for the View; it waits for the page to be
  // shown again and then refreshes at once.
  let waitingForShow = false;

  async function refresh() {
    try {
      await run();
    } catch (e) {
      error(REFRESH_FAILED);
    }
    if (document.hidden) waitingForShow = true;
    else setTimeout(refresh, 400);
  }

  function pageShown() {
    if (document.hidden || !waitingForShow) return;
    waitingForShow = false;
    refresh();
  }

  async function run() {
    const view = await invoke("model");
    error(view.error);

    if (view.step !== step) changeStep(view.step);

    setupFaces(view);

    // `disk-use` and `finish` follow rules of their own below; setting them
    // here first would flip them back and forth at every refresh.
    for (const button of $("setup").querySelectorAll("button")) {
      if (button.id !== "disk-use" && button.id !== "finish") button.disabled = view.busy;
    }
    busy = view.busy;
    recoveryRequired = view.recovery_required;
    diskUseRule();
    updateFinish();

    text("step3-title", view.recovery_required ? "Лист восстановления" : "Облако готово к работе");
    $("sheet-ack").hidden = !view.recovery_required;

    sheetPanel(view);

    text("app-version", view.version);
    text("error-log", view.log_path || "");
    $("error-log").hidden = !view.log_path;
    $("error-log-title").hidden = !view.log_path;

    quotaHolds = quotaRule(view);
    notices(view);

    if (view.step === 1) {
      disks(view.disks, view.bytes);
      text("quota", units(view.quota));
      text("network-size", units(view.bytes));
    }
    if (view.step === 2) {
      text("default-folder", view.default_folder);
      $("folder-use").hidden = !view.default_folder;
    }
    text("size", units(view.bytes));

    $("night-updates").checked = view.night_updates;
    $("close-to-tray").checked = view.close_to_tray;
    text("folder-path", view.folder);
    text("reserved", units(view.bytes) + " · " + view.disk);

    state = view;

    const status = statusLine(view, quotaHolds);
    text("status", status.text);
    $("status").dataset.kind = status.kind;

    const grace = view.step === 4 ? graceText(view.storage) : "";
    text("storage-grace", grace);
    $("storage-grace").hidden = !grace;

    invitations(view);

    if (view.step === 4) {
      storageCard(view);
      await files(view);
      await trash();
      devices(view);
    }
  }

  function changeStep(next) {
    step = next;
    if (step !== 0) recoveryForm(false);
    $("saved").checked = false;
    $("setup").hidden = step === 4;
    $("desktop").hidden = step !== 4;
    ["login", "step1", "step2", "step3"].forEach((id, i) => { $(id).hidden = i !== step; });
    $("steps").querySelectorAll("li").forEach((item, i) => {
      if (i === step) item.setAttribute("aria-current", "step");
      else item.removeAttribute("aria-current");
    });
    sel.selection.clear();
    sel.anchor = null;
    drawn = null;
    $("delete").disabled = true;
    if (step !== 4) {
      // A later main screen (after a sign-out, another account) reads its lists afresh.
      treeKey = "";
      trashRevision = -1;
      trashKey = "";
    }
    if (step === 4) tab(storedTab());
  }

  function setupFaces(view) {
    $("login").hidden = !(view.step === 0 && view.pair_side !== 1 && !recovering);
    $("confirm-again").hidden = !(view.step === 0 && view.confirm_again);
    pairCard(view);
  }

  // ---- notices --------------------------------------------------------------------

  function notices(view) {
    const banner = bannerState(view, { last: updateBanner, dismissed: updateDismissed });
    const notice = $("update-notice");
    notice.classList.toggle("warn", banner.warn);
    if (banner.changed) {
      updateBanner = banner.label;
      clearTimeout(updateTimer);
      updateTimer = null;
      if (banner.autoHide) {
        const label = banner.label;
        updateTimer = setTimeout(() => {
          updateTimer = null;
          updateDismissed = label;
          notice.hidden = true;
        }, 10000);
      }
    }
    notice.hidden = banner.label === "" || banner.label === updateDismissed;
    text("update-text", banner.label);
    $("update-now").hidden = !banner.ready;
    $("update-later").hidden = !banner.ready;
    $("update-close").hidden = banner.ready;
    $("update-now").disabled = banner.nowDisabled;

    $("quota-notice").hidden = !quotaHolds;
    $("quota-tip").hidden = !(view.storage && view.storage.trash_bytes != null &&
      view.storage.trash_bytes >= 1048576);
    $("paused-notice").hidden = !(view.step === 4 && view.status === "paused");
  }

  function dismissUpdate() {
    updateDismissed = updateBanner;
    $("update-notice").hidden = true;
  }

  function storageCard(view) {
    placeVisibility();
    const storage = view.storage;
    if (!storage) return;
    text("place-title", "Место — " + units(storage.used_bytes) + " из " + units(storage.quota_bytes));
    for (const m of meters(storage)) {
      text(m.name + "-label", m.label);
      const bar = $(m.name + "-meter");
      const value = Math.min(100, m.percent);
      if (bar.value !== value) bar.value = value;
      bar.dataset.level = m.level;
      text(m.name + "-hint", m.hint);
    }
    text("trash-usage", trashUsage(storage));
    const shown = !!view.mass_count && !!storage.trash_days;
    $("mass").hidden = !shown;
    if (shown) {
      text("mass-text", "Вы удалили " + fileCount(view.mass_count) + " — срок хранения в корзине: " +
        dayCount(storage.trash_days));
    }
    $("mass-restore").disabled = view.busy || view.status === "paused";
  }

  // ---- setup steps, sign-in, pairing -------------------------------------------------

  function pairCard(view) {
    const card = $("pair");
    card.hidden = !pairCardShown(view, recovering);
    text("pair-text", pairText(view.pair_text || ""));
    text("pair-code", pairCode(view.pair_code || ""));
    const hasCode = !!view.pair_code;
    $("pair-compare").hidden = !hasCode;
    $("pair-yes").hidden = !hasCode;
    $("pair-warning").hidden = view.pair_side !== 2;
    $("pair-recovery").hidden = view.pair_side !== 1;
    $("pair-no").hidden = view.pair_side === 0;
    text("pair-yes", view.pair_side === 1 ? "Код совпадает" : "Подтвердить");
    text("pair-no", view.pair_side === 1 ? "Отмена" : "Отклонить");
    $("pair-yes").disabled = view.busy;
    $("pair-no").disabled = view.busy;
  }

  function recoveryForm(open) {
    recovering = open;
    $("recover").hidden = !open;
    if (!open) $("recover").reset();
    if (state) setupFaces(state);
  }

  function disks(list, bytes) {
    const key = JSON.stringify([list, bytes]);
    if (key === drawnDisks) return;
    drawnDisks = key;
    const select = $("disk-list");
    const chosen = select.value;
    select.replaceChildren();
    let again = false;
    for (const disk of list) {
      const option = document.createElement("option");
      option.value = disk.path;
      option.textContent = disk.path + " — свободно " + units(disk.free);
      option.disabled = disk.free < bytes;
      if (disk.path === chosen && !option.disabled) again = true;
      select.append(option);
    }
    if (again) select.value = chosen;
    else {
      const first = Array.from(select.options).find((o) => !o.disabled);
      select.value = first ? first.value : "";
      if (!first) select.selectedIndex = -1;
    }
    diskUseRule();
  }

  function diskUseRule() {
    const select = $("disk-list");
    const option = select.selectedIndex >= 0 ? select.options[select.selectedIndex] : null;
    // A long place is cut short in the closed list: its tooltip holds it whole.
    select.title = option ? option.textContent : "";
    $("disk-use").disabled = busy || !option || option.disabled;
  }

  function updateFinish() {
    $("finish").disabled = busy || (recoveryRequired && !$("saved").checked);
  }

  // ---- sheet panel and settings ---------------------------------------------------------

  function sheetPanel(view) {
    const panel = $("sheet-panel");
    const slot = $(view.step === 3 ? "setup-sheet" : "settings-sheet");
    if (panel.parentElement !== slot) slot.append(panel);
    $("sheet-title").hidden = view.step === 3;
    $("close-sheet").hidden = view.step === 3;
    panel.hidden = !view.sheet;
    sheetCode(view.sheet || "");
    const image = $("sheet-qr");
    if (view.qr) {
      if (image.getAttribute("src") !== view.qr) image.setAttribute("src", view.qr);
    } else if (image.hasAttribute("src")) {
      image.removeAttribute("src");
    }
    // The panel's buttons follow `busy` in either slot, so they never stay
    // disabled after the panel moved during a busy refresh.
    for (const button of panel.querySelectorAll("button")) button.disabled = view.busy;
  }

  // The code as plain text with a break opportunity after each hyphen, so it
  // wraps only between its groups; selected and copied it is the same text.
  function sheetCode(code) {
    const element = $("sheet-code");
    if (element.textContent === code) return;
    const parts = [];
    for (const group of code.split(/(?<=-)/)) {
      if (parts.length) parts.push(document.createElement("wbr"));
      parts.push(document.createTextNode(group));
    }
    element.replaceChildren(...parts);
  }

  async function updateStartup(wanted) {
    const box = $("startup");
    box.disabled = true;
    try {
      const reply = await invoke("startup", { enabled: wanted });
      $("startup-label").hidden = typeof reply !== "boolean";
      box.checked = reply === true;
    } catch (e) {
      if (wanted !== null) {
        box.checked = !wanted;
        error(String(e));
      }
    }
    box.disabled = false;
  }

  // ---- invitations and devices -----------------------------------------------------------

  function invitations(view) {
    const link = $("invite-link");
    const wanted = view.invite_link || "";
    if (link.value !== wanted) {
      link.value = wanted;
      text("invite-notice", "");
    }
    $("invite-result").hidden = !wanted;
    $("invite-site-missing").hidden = view.invite_site_missing !== true;
    $("invite-create").disabled = view.busy;
    const key = JSON.stringify([view.invites, view.busy]);
    if (key === inviteDrawn) return;
    inviteDrawn = key;
    const items = view.invites.map((invite, i) => {
      const item = document.createElement("li");
      item.textContent = inviteText(invite, i);
      if (inviteRevocable(invite)) {
        const button = document.createElement("button");
        button.type = "button";
        button.className = "secondary";
        button.textContent = "Отозвать";
        button.disabled = view.busy;
        button.addEventListener("click", () => send("act", { action: "invite_revoke", name: invite.id }));
        item.append(" ", button);
      }
      return item;
    });
    $("invite-list").replaceChildren(...items);
  }

  function devices(view) {
    const key = JSON.stringify(view.devices);
    if (key === deviceDrawn) return;
    deviceDrawn = key;
    const items = view.devices.map((device) => {
      const item = document.createElement("li");
      item.textContent = deviceText(device);
      if (deviceRevocable(device)) {
        const button = document.createElement("button");
        button.type = "button";
        button.className = "secondary";
        button.textContent = "Отключить";
        button.addEventListener("click", () => {
          if (window.confirm("Отключить это устройство?")) send("act", { action: "revoke", name: device.id });
        });
        item.append(" ", button);
      }
      return item;
    });
    $("device-list").replaceChildren(...items);
  }

  async function copyInvite() {
    const link = $("invite-link");
    try {
      await navigator.clipboard.writeText(link.value);
      text("invite-notice", "Ссылка скопирована.");
    } catch (e) {
      link.focus();
      link.select();
      let copied = false;
      try { copied = document.execCommand("copy"); } catch (err) { copied = false; }
      text("invite-notice", copied ? "Ссылка скопирована." : "Скопируйте выделенную ссылку вручную.");
    }
  }

  // ---- file list ------------------------------------------------------------------

  const ICONS = {
    folder: ["M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"],
    file: ["M6 3h8l4 4v14H6z", "M14 3v4h4"],
    lock: ["M6 11h12v9H6z", "M8.5 11V8a3.5 3.5 0 0 1 7 0v3"],
  };

  function rowIcon(kind) {
    const ns = "http://www.w3.org/2000/svg";
    const span = document.createElement("span");
    span.className = "row-icon";
    span.setAttribute("aria-hidden", "true");
    const svg = document.createElementNS(ns, "svg");
    svg.setAttribute("viewBox", "0 0 24 24");
    svg.setAttribute("fill", "none");
    svg.setAttribute("stroke", "currentColor");
    svg.setAttribute("stroke-width", "1.9");
    svg.setAttribute("stroke-linecap", "round");
    svg.setAttribute("stroke-linejoin", "round");
    for (const d of ICONS[kind]) {
      const path = document.createElementNS(ns, "path");
      path.setAttribute("d", d);
      svg.append(path);
    }
    span.append(svg);
    return span;
  }

  async function files(view) {
    if ($("files").hidden) return;
    text("file-summary", fileSummary(view));
    const revision = String(view.file_revision);
    if (revision !== treeKey) {
      const rows = await invoke("protected_rows");
      treeKey = revision;
      root = setupTree(rows);
      flatten();
    }
    const issues = view.pending ? await invoke("issue_rows") : [];
    const key = JSON.stringify([view.pending, issues]);
    if (key !== issueKey) {
      issueKey = key;
      $("issues").hidden = !view.pending;
      const items = issueItems(view.pending, issues).map((entry) => {
        const item = document.createElement("li");
        item.textContent = entry.text;
        if (entry.title) item.title = entry.title;
        return item;
      });
      $("issue-list").replaceChildren(...items);
    }
    renderFiles();
  }

  function flatten() {
    flat = flattenTree(root, { query: $("file-search").value, opened, sort, direction: sortDirection, collator });
    position = new Map();
    flat.forEach((entry, i) => position.set(entry.node.path, i));
    for (const path of Array.from(sel.selection)) if (!position.has(path)) sel.selection.delete(path);
    redraw();
  }

  function rowHeight() {
    const value = parseFloat(getComputedStyle(document.documentElement).getPropertyValue("--row-desktop"));
    return value > 0 ? value : 34;
  }

  function selectedNames() {
    return flat.filter((e) => sel.selection.has(e.node.path) && !e.node.locked).map((e) => e.node.path);
  }

  function selectionControls() {
    let n = 0;
    for (const path of sel.selection) {
      const at = position.get(path);
      if (at !== undefined && !flat[at].node.locked) n++;
    }
    const button = $("delete");
    setText(button, n > 0 ? "Удалить (" + number(n) + ")" : "Удалить");
    button.disabled = n === 0 || blocked();
    const all = $("file-all");
    const size = sel.selection.size;
    all.checked = flat.length > 0 && size === flat.length;
    all.indeterminate = size > 0 && size < flat.length;
  }

  function renderFiles() {
    selectionControls();
    const scroll = $("file-scroll");
    const h = rowHeight();
    const length = flat.length;
    const w = windowRange(scroll.scrollTop, scroll.clientHeight, h, length);
    if (drawn && drawn.first === w.first && drawn.count === w.count && drawn.list === flat) {
      // Same window of the same list: a change of selection is marked on the
      // drawn rows in place, so the row under the pointer stays the same
      // element and a double click on it still arrives.
      if (drawn.selection) {
        drawn.selection = false;
        markSelection();
      }
      return;
    }
    drawn = { first: w.first, count: w.count, list: flat, selection: false };
    $("file-table").setAttribute("aria-rowcount", String(length + 1));
    $("empty").hidden = length !== 0;
    const out = [spacer(w.top)];
    for (let i = 0; i < w.rows; i++) out.push(fileRow(flat[w.first + i], w.first + i + 2));
    out.push(spacer(w.bottom));
    $("rows").replaceChildren(...out);
  }

  function redraw() {
    drawn = null;
    renderFiles();
  }

  // Redraw after a change of the selection only.
  function redrawSelection() {
    if (drawn) drawn.selection = true;
    renderFiles();
  }

  function markSelection() {
    for (const row of $("rows").querySelectorAll("tr.file-row")) {
      const selected = sel.selection.has(row.dataset.path);
      row.setAttribute("aria-selected", selected ? "true" : "false");
      row.querySelector("input.row-check").checked = selected;
    }
  }

  function spacer(height) {
    const row = document.createElement("tr");
    row.className = "spacer";
    row.setAttribute("aria-hidden", "true");
    const cell = document.createElement("td");
    cell.colSpan = 5;
    cell.style.height = height + "px";
    row.append(cell);
    return row;
  }

  function fileRow(entry, rowIndex) {
    const node = entry.node;
    const folder = !!node.children;
    const selected = sel.selection.has(node.path);
    const row = document.createElement("tr");
    row.className = "file-row";
    row.dataset.path = node.path;
    row.setAttribute("aria-rowindex", String(rowIndex));
    row.setAttribute("aria-selected", selected ? "true" : "false");

    const checkCell = document.createElement("td");
    const box = document.createElement("input");
    box.type = "checkbox";
    box.className = "row-check";
    box.checked = selected;
    box.setAttribute("aria-label", "Выделить: " + node.name);
    checkCell.append(box);

    const nameCell = document.createElement("td");
    // The cell's own 8 px spacing plus 16 px a level, at most 16 levels.
    nameCell.style.paddingInlineStart = 8 + Math.min(entry.depth, 16) * 16 + "px";
    const name = document.createElement("div");
    name.className = "file-name";
    if (folder) {
      const expanded = opened.has(node.path);
      const expand = document.createElement("button");
      expand.type = "button";
      expand.className = "file-expand";
      expand.textContent = expanded ? "▾" : "▸";
      expand.dataset.expand = node.path;
      expand.setAttribute("aria-expanded", expanded ? "true" : "false");
      expand.setAttribute("aria-label", node.name);
      name.append(expand, rowIcon("folder"));
    } else {
      const gap = document.createElement("span");
      gap.className = "file-expand";
      name.append(gap, rowIcon("file"));
    }
    const label = document.createElement("span");
    label.className = "file-label";
    label.textContent = node.name;
    label.title = node.name;
    name.append(label);
    if (node.locked) {
      const lock = rowIcon("lock");
      lock.title = "Служебная папка";
      name.append(lock);
    }
    nameCell.append(name);

    const size = document.createElement("td");
    size.textContent = folder ? "—" : units(node.row.size);
    const date = document.createElement("td");
    date.textContent = folder ? "—" : dateTime(node.row.date);
    const stateCell = document.createElement("td");
    stateCell.className = "ok-text";
    stateCell.textContent = folder ? "" : "● Защищено";

    row.append(checkCell, nameCell, size, date, stateCell);
    return row;
  }

  function select(path, keys) {
    const flatPaths = flat.map((e) => e.node.path);
    selectPath(sel, flatPaths, position, path, keys);
    redrawSelection();
  }

  function allFiles(on) {
    sel.selection.clear();
    if (on) for (const entry of flat) sel.selection.add(entry.node.path);
    redrawSelection();
  }

  function openFile(path, action) {
    send("act", { action, name: path });
  }

  function toggleFolder(path) {
    if (opened.has(path)) opened.delete(path);
    else opened.add(path);
    flatten();
    const button = Array.from($("rows").querySelectorAll("button.file-expand"))
      .find((b) => b.dataset.expand === path);
    if (button) button.focus();
  }

  function hideMenu() {
    const menu = $("file-menu");
    if (!menu.hidden) {
      menu.hidden = true;
      menu.replaceChildren();
    }
  }

  function contextMenu(event, path) {
    event.preventDefault();
    if (!sel.selection.has(path)) select(path, {});
    const at = position.get(path);
    const locked = at !== undefined && flat[at].node.locked;
    const menu = $("file-menu");
    const item = (label, handler, disabled, title) => {
      const button = document.createElement("button");
      button.type = "button";
      button.setAttribute("role", "menuitem");
      button.textContent = label;
      button.disabled = !!disabled;
      if (title) button.title = title;
      button.addEventListener("click", () => { hideMenu(); handler(); });
      return button;
    };
    menu.replaceChildren(
      item("Открыть", () => openFile(path, "open_item")),
      item("Показать в папке", () => openFile(path, "reveal_item")),
      item("Удалить", () => deleteSelection(), locked || blocked(), locked ? "Служебная папка" : ""),
    );
    menu.hidden = false;
    const rect = menu.getBoundingClientRect();
    menu.style.left = Math.max(4, Math.min(event.clientX, window.innerWidth - rect.width - 4)) + "px";
    menu.style.top = Math.max(4, Math.min(event.clientY, window.innerHeight - rect.height - 4)) + "px";
    menu.querySelector("button").focus();
  }

  async function deleteSelection() {
    const names = selectedNames();
    if (names.length === 0 || blocked()) return;
    if (!window.confirm("Переместить в корзину: " + number(names.length) + "?")) return;
    await send("delete_rows", { names });
    sel.selection.clear();
    sel.anchor = null;
    redrawSelection();
  }

  function sortBy(key, button) {
    if (key === sort) sortDirection = -sortDirection;
    else { sort = key; sortDirection = 1; }
    for (const cell of $("file-table").querySelectorAll("th")) cell.removeAttribute("aria-sort");
    button.closest("th").setAttribute("aria-sort", sortDirection === 1 ? "ascending" : "descending");
    flatten();
  }

  // ---- trash ------------------------------------------------------------------------

  async function trash() {
    if (!state || $("trash").hidden) return;
    const view = state;
    const count = view.trash_count;
    const pages = trashPages(count);
    trashPage = Math.min(Math.max(0, trashPage), pages - 1);
    const key = trashRedrawKey(view, trashPage);
    if (key === trashKey) return;
    if (view.trash_revision !== trashRevision || trashData.length !== count) {
      const rows = [];
      for (const first of trashReadOffsets(count)) {
        rows.push(...await invoke("trash_rows", { first, count: TRASH_PAGE }));
      }
      trashData = rows;
      trashRevision = view.trash_revision;
      const ids = new Set(rows.map((r) => r.id));
      for (const id of Array.from(trashSelected)) if (!ids.has(id)) trashSelected.delete(id);
    }
    trashKey = key;
    const days = view.storage && view.storage.trash_days != null ? view.storage.trash_days : null;
    $("trash-pages").hidden = pages === 1;
    $("trash-prev").disabled = trashPage === 0;
    $("trash-next").disabled = trashPage === pages - 1;
    text("trash-info", trashInfo(count, trashPage, pages));
    const now = Date.now();
    const rows = trashData.slice(trashPage * TRASH_PAGE, trashPage * TRASH_PAGE + TRASH_PAGE).map((entry) => {
      const parts = split(entry.path);
      const row = document.createElement("tr");
      const checkCell = document.createElement("td");
      const box = document.createElement("input");
      box.type = "checkbox";
      box.className = "trash-check";
      box.value = entry.id;
      box.setAttribute("aria-label", parts.name);
      box.addEventListener("change", () => {
        if (box.checked) trashSelected.add(entry.id);
        else trashSelected.delete(entry.id);
        trashControls();
      });
      checkCell.append(box);
      const cells = [parts.name, parts.parent, dateTime(entry.deleted, now)].map((value) => {
        const cell = document.createElement("td");
        cell.textContent = value;
        return cell;
      });
      // A name or folder cut short by its column shows whole in its tooltip.
      cells[0].title = parts.name;
      cells[1].title = parts.parent;
      const left = document.createElement("td");
      const r = daysLeft(entry.deleted, days, now);
      left.textContent = r == null ? "—" : dayCount(r);
      if (r != null && r <= 3) left.className = "expires";
      const size = document.createElement("td");
      size.textContent = units(entry.size);
      row.append(checkCell, ...cells, left, size);
      return row;
    });
    $("trash-list").replaceChildren(...rows);
    trashControls();
  }

  function trashControls() {
    const n = trashSelected.size;
    const m = trashData.length;
    const isBlocked = blocked();
    const all = $("trash-all");
    all.checked = n > 0 && n === m;
    all.indeterminate = n > 0 && n < m;
    all.disabled = m === 0 || isBlocked;
    $("restore-all").hidden = n > 0;
    $("restore-all").disabled = m === 0 || isBlocked;
    const restore = $("trash-restore");
    const remove = $("trash-remove");
    restore.hidden = n === 0;
    remove.hidden = n === 0;
    restore.disabled = isBlocked;
    remove.disabled = isBlocked;
    restore.textContent = "Восстановить (" + number(n) + ")";
    remove.textContent = "Удалить навсегда (" + number(n) + ")";
    for (const box of $("trash-list").querySelectorAll("input.trash-check")) {
      box.checked = trashSelected.has(box.value);
      box.disabled = isBlocked;
    }
  }

  async function changeTrash(ids, restore) {
    if (blocked()) return;
    await send("trash_change", { ids, restore });
    trashSelected.clear();
    trashControls();
    trashKey = "";
  }

  // ---- wiring -----------------------------------------------------------------------

  function wire() {
    for (const element of document.querySelectorAll("[data-action]")) {
      element.addEventListener("click", () => send("act", { action: element.dataset.action }));
    }
    for (const element of document.querySelectorAll("[data-choice]")) {
      element.addEventListener("click", () => send("choose", { action: element.dataset.choice }));
    }
    for (const button of document.querySelectorAll("[data-tab]")) {
      button.addEventListener("click", () => chooseTab(button.dataset.tab));
    }

    $("update-later").addEventListener("click", dismissUpdate);
    $("update-close").addEventListener("click", dismissUpdate);
    $("paused-change-folder").addEventListener("click", () => {
      chooseTab("settings");
      $("folder-options").hidden = false;
      $("folder-options").querySelector("button").focus();
    });

    // Sign-in
    $("login").addEventListener("submit", (event) => {
      event.preventDefault();
      const password = $("password").value;
      $("password").value = "";
      send("login", { email: $("email").value, password, transfer: event.submitter === $("transfer") });
    });
    $("pair-recovery-link").addEventListener("click", (event) => {
      event.preventDefault();
      $("recover-email").value = $("email").value;
      recoveryForm(true);
    });
    $("recover-cancel").addEventListener("click", () => recoveryForm(false));
    $("recover").addEventListener("submit", (event) => {
      event.preventDefault();
      const fromFile = event.submitter === $("recover-file");
      const code = $("recover-code").value;
      if (!fromFile && code.trim() === "") {
        error("Введите код с листа восстановления.");
        return;
      }
      const password = $("recover-password").value;
      $("recover-password").value = "";
      $("recover-code").value = "";
      send("choose", {
        action: fromFile ? "recover_file" : "recover_code",
        email: $("recover-email").value,
        password,
        code: fromFile ? "" : code,
      });
    });

    // Steps 1 and 3
    $("disk-list").addEventListener("change", diskUseRule);
    $("disk-use").addEventListener("click", () => send("choose", { action: "listed_disk", code: $("disk-list").value }));
    $("saved").addEventListener("change", updateFinish);
    $("finish").addEventListener("click", () => send("act", { action: $("saved").checked ? "finish_saved" : "finish" }));

    // Storage card
    $("mass-restore").addEventListener("click", () => changeTrash(null, true));

    // Files
    $("file-search").addEventListener("input", () => {
      $("file-scroll").scrollTop = 0;
      flatten();
    });
    for (const button of document.querySelectorAll("button.sort")) {
      button.addEventListener("click", () => sortBy(button.dataset.sort, button));
    }
    $("file-all").addEventListener("change", () => allFiles($("file-all").checked));
    $("delete").addEventListener("click", deleteSelection);
    $("file-scroll").addEventListener("scroll", renderFiles);
    if (typeof ResizeObserver !== "undefined") new ResizeObserver(() => renderFiles()).observe($("file-scroll"));
    const rows = $("rows");
    // Shift with a press on a row extends the selection of rows, not the
    // engine's text selection.
    rows.addEventListener("mousedown", (event) => {
      if (event.shiftKey) event.preventDefault();
    });
    rows.addEventListener("click", (event) => {
      const row = event.target.closest("tr.file-row");
      if (!row) return;
      const path = row.dataset.path;
      const expand = event.target.closest("button.file-expand");
      if (expand) {
        toggleFolder(expand.dataset.expand);
        return;
      }
      if (event.target.matches("input.row-check")) {
        select(path, { toggle: true });
        const box = Array.from(rows.querySelectorAll("tr.file-row")).find((r) => r.dataset.path === path);
        if (box) box.querySelector("input.row-check").focus();
        return;
      }
      select(path, { shift: event.shiftKey, ctrl: event.ctrlKey, meta: event.metaKey });
    });
    rows.addEventListener("dblclick", (event) => {
      const row = event.target.closest("tr.file-row");
      if (!row || event.target.closest("input, button")) return;
      const at = position.get(row.dataset.path);
      if (at === undefined) return;
      const node = flat[at].node;
      if (node.children) toggleFolder(node.path);
      else openFile(node.path, "open_item");
    });
    rows.addEventListener("contextmenu", (event) => {
      const row = event.target.closest("tr.file-row");
      if (row) contextMenu(event, row.dataset.path);
    });
    document.addEventListener("click", (event) => {
      if (!$("file-menu").contains(event.target)) hideMenu();
    });
    document.addEventListener("keydown", (event) => {
      if (event.key === "Escape") {
        hideMenu();
        return;
      }
      if ($("desktop").hidden || $("files").hidden) return;
      const target = event.target;
      const field = target instanceof HTMLElement && (target.isContentEditable || target.tagName === "TEXTAREA" ||
        (target.tagName === "INPUT" && target.type !== "checkbox"));
      if (field) return;
      if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "a") {
        event.preventDefault();
        allFiles(true);
      } else if (event.key === "Delete") {
        event.preventDefault();
        deleteSelection();
      }
    });

    // Trash
    $("trash-all").addEventListener("change", () => {
      trashSelected.clear();
      if ($("trash-all").checked) for (const row of trashData) trashSelected.add(row.id);
      trashControls();
    });
    $("restore-all").addEventListener("click", () => changeTrash(null, true));
    $("trash-restore").addEventListener("click", () => changeTrash(Array.from(trashSelected), true));
    $("trash-remove").addEventListener("click", () => {
      const ids = Array.from(trashSelected);
      if (window.confirm("Удалить навсегда: " + objectCount(ids.length) + "? Восстановить их не получится.")) {
        changeTrash(ids, false);
      }
    });
    const page = (delta) => {
      trashPage += delta;
      trash().catch(() => {});
    };
    $("trash-prev").addEventListener("click", () => page(-1));
    $("trash-next").addEventListener("click", () => page(1));

    // Devices and invitations
    $("invitations").addEventListener("toggle", () => {
      send("act", { action: $("invitations").open ? "invite_list" : "invite_hide" });
    });
    $("invite-create").addEventListener("click", () => send("act", { action: "invite_create" }));
    $("invite-hide").addEventListener("click", () => send("act", { action: "invite_hide" }));
    $("invite-copy").addEventListener("click", copyInvite);

    // Settings
    const preferences = () => send("preferences", {
      nightUpdates: $("night-updates").checked,
      closeToTray: $("close-to-tray").checked,
    });
    $("night-updates").addEventListener("change", preferences);
    $("close-to-tray").addEventListener("change", preferences);
    $("startup").addEventListener("change", () => updateStartup($("startup").checked));
    $("show-sheet").addEventListener("submit", (event) => {
      event.preventDefault();
      const password = $("sheet-password").value;
      $("sheet-password").value = "";
      send("choose", { action: "show_sheet", password });
    });
    $("print-sheet").addEventListener("click", () => {
      if (!$("sheet-panel").hidden) window.print();
    });
    $("change-folder").addEventListener("click", () => {
      $("folder-options").hidden = !$("folder-options").hidden;
    });
  }

  function start() {
    wire();
    tab(storedTab());
    document.addEventListener("visibilitychange", pageShown);
    refresh();
    updateStartup(null);
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
}
