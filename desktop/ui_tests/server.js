"use strict";
// A small HTTP server on 127.0.0.1 that serves the page folder under the
// program's content-security policy, with the SHA-256 of app.js as the one
// script hash, computed when the server starts.
const http = require("node:http");
const fs = require("node:fs");
const path = require("node:path");
const crypto = require("node:crypto");

const UI = path.resolve(__dirname, "..", "ui");
const TYPES = {
  ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2", ".ttf": "font/ttf", ".txt": "text/plain; charset=utf-8",
};

function scriptHash() {
  const digest = crypto.createHash("sha256").update(fs.readFileSync(path.join(UI, "app.js"))).digest("base64");
  return "'sha256-" + digest + "'";
}

// The program's policy; the bridge needs no network origin here, so connections
// are allowed only to the bridge's own scheme.
function policy() {
  return "default-src 'self'; img-src 'self' data:; font-src 'self'; style-src 'self'; script-src 'self' " +
    scriptHash() + "; connect-src ipc:";
}

function start() {
  const csp = policy();
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    const rel = url.pathname === "/" ? "index.html" : decodeURIComponent(url.pathname).replace(/^\/+/, "");
    const file = path.resolve(UI, rel);
    if (!file.startsWith(UI + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404, { "Content-Security-Policy": csp });
      res.end();
      return;
    }
    res.writeHead(200, {
      "Content-Type": TYPES[path.extname(file)] || "application/octet-stream",
      "Content-Security-Policy": csp,
      "Cache-Control": "no-store",
    });
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      resolve({ server, url: "http://127.0.0.1:" + server.address().port + "/", policy: csp });
    });
  });
}

module.exports = { start, policy, UI };
