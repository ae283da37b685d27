// The first computer as a newcomer sets it up: sign-in, the reserve on the
// disk the page pre-selects, the proposed folder, finish; then it waits for
// another computer's pairing request and reports the request's text (which
// names that computer) and its own folder. SC_SIGN_IN_* are put in by the
// test.
(async () => {
  const bridge = window.sorelindBridge;
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const steps = [];
  const until = async (what, test) => {
    for (;;) {
      const m = await bridge.invoke('model', {});
      if (test(m)) return m;
      if (m.error !== '' && !m.busy) throw new Error(what + ': ' + m.error);
      await sleep(100);
    }
  };
  try {
    await bridge.invoke('login', {email: 'SC_SIGN_IN_EMAIL', password: 'SC_SIGN_IN_PASSWORD', transfer: false});
    let m = await until('sign-in', (v) => v.step >= 1);
    steps.push('signed in');
    // The page's own choice: the first disk with room for the reserve.
    const disk = m.disks.find((d) => d.free >= m.bytes);
    if (!disk) throw new Error('no disk offered: ' + JSON.stringify(m.disks));
    await bridge.invoke('choose', {action: 'listed_disk', code: disk.path});
    await until('reserve', (v) => v.step >= 2);
    steps.push('reserve on ' + disk.path);
    await bridge.invoke('choose', {action: 'default_folder'});
    m = await until('folder', (v) => v.step >= 3);
    steps.push('folder');
    await bridge.invoke('act', {action: 'finish_saved'});
    await until('finish', (v) => v.step === 4);
    steps.push('working');
    m = await until('pairing request', (v) => v.pair_side === 2 && v.pair_text !== '');
    window.scTestResult = JSON.stringify({steps, pair_text: m.pair_text, folder: m.folder});
  } catch (error) {
    window.scTestResult = JSON.stringify({failure: String(error), steps});
  }
})();
