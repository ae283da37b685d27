"use strict";
// Every screen of screens.js in Debian's chromium, light and dark, at the
// window's opening size (1280×800) and its smallest (900×600), driven and
// checked by the same scripts as in the program's own window
// (look_driver.js, layout_checks.js): no sideways scroll, no window scroll
// on the main screen, no cut date, state or size, no broken code group, and
// the contrast rule. The screenshots are kept as chromium-<scheme>-<size>-<screen>.png.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const h = require("./harness");

const ARTIFACTS = process.env.SC_PAGE_ARTIFACTS || path.join(__dirname, "artifacts");
const DRIVER = ["screens.js", "layout_checks.js", "look_driver.js"]
  .map((name) => fs.readFileSync(path.join(__dirname, name), "utf8")).join("\n");

let env;
test.before(async () => {
  env = await h.launch();
  await env.page.exposeFunction("__lookHost", async (args) => {
    if (args.action === "look_window") {
      await env.page.setViewportSize({ width: args.width, height: args.height });
      await env.page.emulateMedia({ colorScheme: args.dark ? "dark" : "light" });
      return null;
    }
    if (args.action === "look_click") {
      if (args.shift) await env.page.keyboard.down("Shift");
      await env.page.mouse.click(args.x, args.y);
      if (args.shift) await env.page.keyboard.up("Shift");
      return null;
    }
    if (args.action === "look_shot") {
      await env.page.screenshot({ path: path.join(ARTIFACTS, args.name + ".png") });
      return true;
    }
    throw "unknown look action " + args.action;
  });
});
test.after(async () => { if (env) await env.close(); });

for (const scheme of ["light", "dark"]) {
  for (const [width, height] of [[1280, 800], [900, 600]]) {
    test(`every screen in ${scheme} at ${width}×${height} reads whole, fits and meets the contrast rule`, async () => {
      await h.withPage(env, {}, async (page) => {
        await page.evaluate("globalThis.scLookConfig = " +
          JSON.stringify({ engine: "chromium", scheme, width, height }) + ";\n" + DRIVER);
        await page.waitForFunction(() => window.__stub.lookResult !== null, null, { timeout: 120000 });
        const results = JSON.parse(await page.evaluate(() => window.__stub.lookResult));
        const problems = results.flatMap((r) => r.problems.map((p) => r.screen + ": " + p));
        assert.deepEqual(problems, []);
        assert.equal(results.length, 14);
      }, { viewport: { width, height }, colorScheme: scheme });
    });
  }
}
