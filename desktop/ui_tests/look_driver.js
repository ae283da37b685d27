"use strict";
// Drives the page through every screen of screens.js in one window size and
// colour scheme, checks each with layout_checks.js and has the host take a
// screenshot of it. It runs inside the page, after screens.js and
// layout_checks.js, with globalThis.scLookConfig = { engine, scheme, width,
// height, part } (part: "setup" or "main" for only those screens), and talks
// to its host only through the page's bridge, with `act` actions the host's
// stand-in shell answers:
//   look_window {width, height, dark}  resize the window, switch the scheme
//   look_reply {command, reply}        what a command answers from now on
//   look_models                        how many `model` calls have arrived
//   look_click {x, y, shift}           a click of the pointer at (x, y)
//   look_shot {name}                   a screenshot of the window
//   look_wait {what}                   what the driver waits for next
//   look_done {result}                 the report, a JSON list of
//                                      { screen, problems }
// Every wait has a bound, generous for a loaded two-core machine; one that
// runs out ends the run with a problem naming what was awaited and what was
// seen instead.
(async () => {
  const config = globalThis.scLookConfig;
  const WAIT_BOUND_MS = 120000;
  // The host answers every action at once but for a size or a snapshot,
  // which it bounds itself (within 120 s); this bound is the later one, so
  // the host names what it saw first.
  const ANSWER_BOUND_MS = 180000;
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const bounded = (promise, ms, what, seen) => {
    let timer;
    const overdue = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error("waited " + ms / 1000 + " s for " + what + "; saw " + seen())), ms);
    });
    return Promise.race([promise, overdue]).finally(() => clearTimeout(timer));
  };
  const act = (args) => bounded(window.sorelindBridge.invoke("act", args), ANSWER_BOUND_MS,
    "the host's answer to " + args.action, () => "no answer");
  const waitingFor = (what) => act({ action: "look_wait", what });
  // Polls `ready` until it holds.
  const within = async (what, ready, seen) => {
    await waitingFor(what);
    const end = Date.now() + WAIT_BOUND_MS;
    while (!(await ready())) {
      if (Date.now() > end) throw new Error("waited " + WAIT_BOUND_MS / 1000 + " s for " + what + "; saw " + await seen());
      await sleep(50);
    }
  };
  // Awaits `promise` for as long as the bound allows.
  const awaited = async (what, promise, seen) => {
    await waitingFor(what);
    return bounded(promise, WAIT_BOUND_MS, what, seen);
  };
  const results = [];
  // A script error of the page while it is driven counts against the screen
  // shown at the time. The engine's notice that a size change came too late
  // for this frame's ResizeObserver round is no error of the page's: the
  // change is delivered in the next frame, and the engine raises the notice
  // whenever its own layout settles a box late (a scroll bar added, a loaded
  // machine's frames falling behind), even for a callback that changes
  // nothing.
  const errors = [];
  const engineNotice = "ResizeObserver loop completed with undelivered notifications.";
  window.addEventListener("error", (event) => {
    if (event.message !== engineNotice) errors.push("script error: " + event.message);
  });
  window.addEventListener("unhandledrejection", (event) => errors.push("unhandled rejection: " + String(event.reason)));
  try {
    const dark = config.scheme === "dark";
    await act({ action: "look_window", width: config.width, height: config.height, dark });
    const darkQuery = window.matchMedia("(prefers-color-scheme: dark)");
    const scheme = (isDark) => (isDark ? "dark" : "light");
    await within("the page at " + config.width + "x" + config.height + " in the " + config.scheme + " scheme",
      () => window.innerWidth === config.width && window.innerHeight === config.height && darkQuery.matches === dark,
      () => window.innerWidth + "x" + window.innerHeight + " in the " + scheme(darkQuery.matches) + " scheme");
    // Two more refresh runs have started: the page has applied what the
    // stand-in held before.
    const settle = async () => {
      const first = await act({ action: "look_models" });
      let now = first;
      await within("two more refresh runs of the page", async () => (now = await act({ action: "look_models" })) >= first + 2,
        () => (now - first) + " of them, the page " + document.visibilityState);
    };
    let revision = 1000;
    const part = (screen) => !config.part || (config.part === "main") === screen.main;
    for (const screen of globalThis.scLookScreens.screens(Date.now() / 1000).filter(part)) {
      revision++;
      if (screen.tab) document.querySelector("[data-tab=" + screen.tab + "]").click();
      for (const id of screen.open) document.getElementById(id).open = true;
      const view = Object.assign({}, screen.view, { file_revision: revision, trash_revision: revision });
      // The View last: the page reads the rows again only for a View with a
      // new revision, which then finds the new rows already in place.
      const replies = { protected_rows: screen.rows, issue_rows: screen.issues, trash_rows: screen.trash, model: view };
      for (const command of Object.keys(replies)) {
        await act({ action: "look_reply", command, reply: JSON.stringify(replies[command]) });
      }
      await settle();
      if (screen.clicks.length) {
        for (const click of screen.clicks) {
          const box = document.querySelector(click.selector).getBoundingClientRect();
          await act({ action: "look_click", x: Math.round(box.left + box.width / 2),
            y: Math.round(box.top + box.height / 2), shift: !!click.shift });
        }
        await settle();
      }
      await awaited("the page's fonts", document.fonts.ready, () => "fonts " + document.fonts.status);
      await awaited("two frames of the page", new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))),
        () => "no frame, the page " + document.visibilityState);
      const problems = globalThis.scLayoutProblems.layoutProblems({ scrolls: screen.scrolls });
      if (screen.picked) {
        const count = document.querySelectorAll(screen.picked.selector).length;
        if (count !== screen.picked.count) {
          problems.push("the clicks picked " + count + " of " + screen.picked.selector + ", not " + screen.picked.count);
        }
      }
      await act({ action: "look_shot",
        name: [config.engine, config.scheme, config.width + "x" + config.height, screen.name].join("-") });
      problems.push(...errors.splice(0));
      results.push({ screen: screen.name, problems });
    }
  } catch (error) {
    // One engine's stack names the message, the other's only the places.
    const text = !(error instanceof Error) ? String(error)
      : error.stack && error.stack.includes(error.message) ? error.stack : error.message + "\n" + (error.stack || "");
    results.push({ screen: "driver", problems: [text] });
  }
  await act({ action: "look_done", result: JSON.stringify(results) });
})();
