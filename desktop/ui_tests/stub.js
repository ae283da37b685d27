"use strict";
// The bridge stub: the same global name and promise contract as the program's
// bridge. It runs in the page before any of the page's own scripts.
// window.__stub holds what the tests steer: the View, the rows, failures, a
// hold on `model`, and the log of every call.
(() => {
  const view = {
    version: "", log_path: "", update_notice: "", update_ready: "", update_important: false,
    night_updates: true, close_to_tray: false, quota: 0, disks: [], default_folder: "", step: 0, status: "",
    error: "", busy: false, folder: "", disk: "", bytes: 0, pair_text: "", pair_code: "", pair_side: 0,
    sheet: "", qr: "", recovery_required: false, confirm_again: false, invites: [], invite_link: "",
    invite_site_missing: false, storage: null, file_count: 0, file_revision: 0, devices: [], checked: null,
    pending: 0, pending_bytes: 0, status_text: "", trash_count: 0, trash_revision: 0, mass_count: 0,
    update_requested: false,
  };
  const stub = {
    view,
    rows: [],
    trash: [],
    fail: {},
    hold: false,
    startup: false,
    calls: [],
    violations: [],
    models: 0,
    // What the look driver set: command name to reply, used before the above.
    replies: {},
    lookResult: null,
  };
  window.__stub = stub;
  document.addEventListener("securitypolicyviolation", (e) => {
    stub.violations.push(e.violatedDirective + " " + e.blockedURI);
  });
  const later = () => new Promise((resolve) => setTimeout(resolve, 0));
  const waitHold = async () => {
    while (stub.hold) await new Promise((resolve) => setTimeout(resolve, 20));
  };
  async function invoke(name, args) {
    stub.calls.push({ name, args: JSON.parse(JSON.stringify(args === undefined ? null : args)) });
    await later();
    if (name === "model") await waitHold();
    if (Object.prototype.hasOwnProperty.call(stub.fail, name)) throw stub.fail[name];
    if (name === "act" && /^look_/.test(args.action)) return look(args);
    if (name === "model") stub.models++;
    if (Object.prototype.hasOwnProperty.call(stub.replies, name)) {
      const reply = stub.replies[name];
      return name === "trash_rows" ? reply.slice(args.first, args.first + args.count) : reply;
    }
    switch (name) {
      case "model": {
        const copy = JSON.parse(JSON.stringify(stub.view));
        copy.version = "0.2.0";
        copy.file_count = stub.rows.length;
        return copy;
      }
      case "protected_rows": return stub.rows.filter((r) => r.hint === "");
      case "issue_rows": return stub.rows.filter((r) => r.hint !== "").slice(0, 100);
      case "trash_rows": {
        const start = Math.min(args.first, stub.trash.length);
        return stub.trash.slice(start, Math.min(stub.trash.length, start + Math.min(args.count, 100)));
      }
      case "startup":
        if (typeof stub.startup === "string") throw stub.startup;
        if (args.enabled !== null && args.enabled !== undefined) stub.startup = args.enabled;
        return stub.startup;
      case "trash_change": case "delete_rows": case "login": case "act": case "choose": case "preferences":
        return null;
      default:
        throw "unknown command " + name;
    }
  }
  // The look driver's actions (look_driver.js); the window and the
  // screenshots are the test's, reached through window.__lookHost.
  function look(args) {
    switch (args.action) {
      case "look_reply":
        stub.replies[args.command] = JSON.parse(args.reply);
        return stub.models;
      case "look_models": return stub.models;
      case "look_wait": return null;
      case "look_done":
        stub.lookResult = args.result;
        return null;
      default: return window.__lookHost(args);
    }
  }
  Object.defineProperty(window, "sorelindBridge", {
    value: Object.freeze({ invoke }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
