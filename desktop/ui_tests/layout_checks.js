"use strict";
// What a user would call broken on a screen of the page, read from the engine's
// own layout and computed colours, so the same checks run in Debian's chromium
// and in the program's WebKitGTK window:
//   - a horizontal scroll bar anywhere (the window or any block);
//   - a scrolling block that should not scroll (on the main screen only the
//     blocks the screen names may scroll; the window itself never does);
//   - text cut by its box, unless the box carries the whole text as its
//     tooltip (long names ellipsise, dates, states and sizes never do);
//   - a group of the recovery code broken over two lines;
//   - text left selected (picking rows is no text selection);
//   - typed text (fields, the disk list) in another weight than the regular;
//   - text below 4.5:1 against what lies behind it (3:1 for large text:
//     24 px, or 18.66 px from weight 700). Disabled controls are exempt, as
//     inactive parts of an interface are.
// layoutProblems({ scrolls }) gives one line per problem, empty when the
// screen is sound. Loaded by node (module.exports) and into the page
// (globalThis.scLayoutProblems).
(function (root) {
  function parseColor(text) {
    const m = /rgba?\(([^)]+)\)/.exec(text);
    if (!m) return { r: 0, g: 0, b: 0, a: 0 };
    const parts = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return { r: parts[0], g: parts[1], b: parts[2], a: parts.length > 3 ? parts[3] : 1 };
  }

  // `top` drawn over the opaque `bottom`.
  function over(top, bottom) {
    const a = top.a;
    return { r: top.r * a + bottom.r * (1 - a), g: top.g * a + bottom.g * (1 - a), b: top.b * a + bottom.b * (1 - a),
      a: 1 };
  }

  function luminance(c) {
    const channel = (v) => {
      const s = v / 255;
      return s <= 0.04045 ? s / 12.92 : Math.pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
  }

  function contrast(a, b) {
    const la = luminance(a);
    const lb = luminance(b);
    return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
  }

  const hex = (c) => "#" + [c.r, c.g, c.b].map((v) => Math.round(v).toString(16).padStart(2, "0")).join("");

  function describe(el) {
    if (el.id) return "#" + el.id;
    const parent = el.parentElement ? describe(el.parentElement) + " > " : "";
    return parent + el.tagName.toLowerCase() + (el.classList.length ? "." + Array.from(el.classList).join(".") : "");
  }

  function shown(el) {
    return el.getClientRects().length > 0 && getComputedStyle(el).visibility === "visible";
  }

  // The opaque colour behind an element: its own background and its
  // ancestors', composited down to the document's.
  function backdrop(el) {
    const layers = [];
    for (let node = el; node; node = node.parentElement) {
      const c = parseColor(getComputedStyle(node).backgroundColor);
      if (c.a > 0) layers.push(c);
      if (c.a >= 1) break;
    }
    let colour = { r: 255, g: 255, b: 255, a: 1 };
    for (let i = layers.length - 1; i >= 0; i--) colour = over(layers[i], colour);
    return colour;
  }

  function opacity(el) {
    let value = 1;
    for (let node = el; node; node = node.parentElement) value *= Number(getComputedStyle(node).opacity);
    return value;
  }

  const inactive = (el) => !!el.closest("button:disabled, input:disabled, select:disabled, textarea:disabled");

  function checkText(problems, el, style, behind, sample) {
    const fg = parseColor(style.color);
    fg.a *= opacity(el);
    const drawn = over(fg, behind);
    const size = parseFloat(style.fontSize);
    const weight = parseInt(style.fontWeight, 10) || 400;
    const large = size >= 24 || (size >= 18.66 && weight >= 700);
    const ratio = contrast(drawn, behind);
    if (ratio < (large ? 3 : 4.5)) {
      problems.push("contrast " + ratio.toFixed(2) + ": " + describe(el) + " «" + sample.slice(0, 40) + "» " +
        hex(drawn) + " on " + hex(behind));
    }
  }

  function contrastProblems(problems) {
    const seen = new Set();
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent.trim();
      const el = node.parentElement;
      if (!text || !el || seen.has(el) || el.closest("select, script, style") || !shown(el) || inactive(el)) continue;
      seen.add(el);
      checkText(problems, el, getComputedStyle(el), backdrop(el), text);
    }
    // Text typed into fields, their placeholders, and the disk list.
    for (const el of document.querySelectorAll("input, select, textarea")) {
      if (!shown(el) || inactive(el) || ["checkbox", "radio", "hidden"].includes(el.type)) continue;
      const weight = getComputedStyle(el).fontWeight;
      if (weight !== "400") problems.push("typed text of " + describe(el) + " in weight " + weight);
      const behind = backdrop(el);
      checkText(problems, el, getComputedStyle(el), behind, el.value || el.tagName);
      if (el.placeholder) {
        const placeholder = getComputedStyle(el, "::placeholder");
        if (placeholder && placeholder.color) checkText(problems, el, placeholder, behind, el.placeholder);
      }
    }
    // Generated text: step numbers, sort arrows.
    for (const el of document.body.querySelectorAll("*")) {
      for (const pseudo of ["::before", "::after"]) {
        const style = getComputedStyle(el, pseudo);
        const content = style.content;
        if (!content || content === "none" || content === "normal" || content === '""' || !shown(el)) continue;
        const own = parseColor(style.backgroundColor);
        const behind = own.a > 0 ? over(own, backdrop(el)) : backdrop(el);
        checkText(problems, el, style, behind, el.tagName + pseudo + " " + content);
      }
    }
  }

  function scrollProblems(problems, allowed) {
    const page = document.scrollingElement || document.documentElement;
    if (page.scrollWidth > window.innerWidth + 1) {
      problems.push("the window scrolls sideways by " + (page.scrollWidth - window.innerWidth) + " px");
    }
    if (allowed && page.scrollHeight > window.innerHeight + 1) {
      problems.push("the window scrolls by " + (page.scrollHeight - window.innerHeight) + " px");
    }
    for (const el of document.body.querySelectorAll("*")) {
      if (!shown(el)) continue;
      const style = getComputedStyle(el);
      if (/auto|scroll/.test(style.overflowX) && el.scrollWidth > el.clientWidth + 1) {
        problems.push(describe(el) + " scrolls sideways by " + (el.scrollWidth - el.clientWidth) + " px");
      }
      if (allowed && /auto|scroll/.test(style.overflowY) && el.scrollHeight > el.clientHeight + 1 &&
          !allowed.some((selector) => el.matches(selector))) {
        problems.push(describe(el) + " scrolls by " + (el.scrollHeight - el.clientHeight) + " px");
      }
    }
  }

  function cutProblems(problems) {
    for (const el of document.body.querySelectorAll("*")) {
      if (!shown(el)) continue;
      const style = getComputedStyle(el);
      if (!/hidden|clip/.test(style.overflowX) || el.scrollWidth <= el.clientWidth + 1) continue;
      const text = el.textContent.trim();
      if (!text || el.matches("svg, svg *")) continue;
      if (el.title === text) continue;  // a long name: the tooltip carries it whole
      problems.push("cut: " + describe(el) + " «" + text.slice(0, 40) + "» needs " + el.scrollWidth + " px, has " +
        el.clientWidth);
    }
  }

  // Each group of the recovery code ("sc2s-", "0f3a9c1e7b-", …) on one line.
  function codeProblems(problems) {
    const code = document.getElementById("sheet-code");
    if (!code || !shown(code)) return;
    const chars = [];
    const walker = document.createTreeWalker(code, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (let i = 0; i < node.length; i++) chars.push({ node, i, c: node.data[i] });
    }
    let start = 0;
    for (let k = 0; k < chars.length; k++) {
      if (chars[k].c !== "-" && k !== chars.length - 1) continue;
      const range = document.createRange();
      range.setStart(chars[start].node, chars[start].i);
      range.setEnd(chars[k].node, chars[k].i + 1);
      const tops = new Set(Array.from(range.getClientRects()).filter((r) => r.width > 0).map((r) => Math.round(r.top)));
      if (tops.size > 1) {
        problems.push("the code group «" + chars.slice(start, k + 1).map((x) => x.c).join("") + "» breaks over " +
          tops.size + " lines");
      }
      start = k + 1;
    }
  }

  // options.scrolls: selectors of the blocks that may scroll vertically; given
  // for the main screen, where the window itself must not scroll.
  function layoutProblems(options) {
    const problems = [];
    scrollProblems(problems, options && options.scrolls);
    cutProblems(problems);
    codeProblems(problems);
    const selected = String(window.getSelection()).trim();
    if (selected) problems.push("text selected: «" + selected.slice(0, 60).replace(/\s+/g, " ") + "»");
    contrastProblems(problems);
    return problems;
  }

  const api = {
    layoutProblems,
    codeProblems: () => {
      const problems = [];
      codeProblems(problems);
      return problems;
    },
  };
  if (typeof module !== "undefined" && module.exports) module.exports = api;
  else root.scLayoutProblems = api;
})(typeof globalThis !== "undefined" ? globalThis : this);
