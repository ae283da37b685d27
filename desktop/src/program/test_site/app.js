'use strict';
// A small page for the program's own tests: it checks what the policy lets
// through and calls the bridge, then reports through the "act" command.
(async () => {
  const bridge = window.sorelindBridge;
  const results = {inlineRan: window.inlineRan === true, frozen: Object.isFrozen(bridge)};
  results.replaced = (() => {
    try { window.sorelindBridge = null; } catch (e) { /* strict mode */ }
    return window.sorelindBridge !== bridge;
  })();
  try { results.model = await bridge.invoke('model'); } catch (e) { results.modelError = String(e); }
  try {
    await bridge.invoke('act', {action: 'refuse'});
    results.rejection = 'resolved';
  } catch (e) {
    results.rejection = e;
    results.rejectionType = typeof e;
  }
  try { await bridge.invoke('no_such_command'); } catch (e) { results.unknown = e; }
  try { results.choose = await bridge.invoke('choose', {action: 'later'}); } catch (e) { results.choose = 'rejected: ' + e; }
  try {
    await fetch('/app.css');
    results.fetch = 'allowed';
  } catch (e) {
    results.fetch = 'refused';
  }
  results.styleAttribute = getComputedStyle(document.getElementById('status')).color;
  document.getElementById('status').textContent = 'страница загружена';
  await bridge.invoke('act', {action: 'report', name: JSON.stringify(results)});
})();
