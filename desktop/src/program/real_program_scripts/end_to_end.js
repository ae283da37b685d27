// Sign in, set up (reserve on a listed disk, the default folder, finish),
// wait for the file the test puts into the folder to be protected, delete it,
// restore it from the trash. SC_SIGN_IN_* and SC_FILE_NAME are put in by the
// test.
(async () => {
  const bridge = window.sorelindBridge;
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const steps = [];
  const model = () => bridge.invoke('model', {});
  const until = async (what, test) => {
    for (;;) {
      const m = await model();
      if (test(m)) return m;
      if (m.error !== '' && !m.busy) throw new Error(what + ': ' + m.error);
      await sleep(100);
    }
  };
  const rows = (reply) => (Array.isArray(reply) ? reply : (reply.rows || []));
  const name = 'SC_FILE_NAME';
  const protectedNames = async () => rows(await bridge.invoke('protected_rows', {})).map((r) => r.name);
  try {
    await bridge.invoke('login', {email: 'SC_SIGN_IN_EMAIL', password: 'SC_SIGN_IN_PASSWORD', transfer: false});
    let m = await until('sign-in', (v) => v.step >= 1);
    steps.push('signed in');
    // The page's choice: the first disk listed, the home's.
    const disk = m.disks[0];
    if (!disk) throw new Error('no disk offered');
    await bridge.invoke('choose', {action: 'listed_disk', code: disk.path});
    await until('reserve', (v) => v.step >= 2);
    steps.push('reserve on ' + disk.path);
    await bridge.invoke('choose', {action: 'default_folder'});
    await until('folder', (v) => v.step >= 3);
    steps.push('folder');
    await bridge.invoke('act', {action: 'finish_saved'});
    await until('finish', (v) => v.step === 4);
    steps.push('working');
    while (!(await protectedNames()).includes(name)) await sleep(200);
    while (!document.body.innerText.includes(name)) await sleep(200);
    steps.push('file protected and shown');
    await bridge.invoke('delete_rows', {names: [name]});
    m = await until('delete', (v) => v.trash_count > 0);
    const trash = rows(await bridge.invoke('trash_rows', {first: 0, count: 100}));
    const ids = trash.filter((t) => t.path === name || t.path.endsWith('/' + name)).map((t) => t.id);
    if (ids.length === 0) throw new Error('not in the trash: ' + JSON.stringify(trash));
    steps.push('deleted');
    await bridge.invoke('trash_change', {ids, restore: true});
    while (!(await protectedNames()).includes(name)) await sleep(200);
    steps.push('restored');
    window.scTestResult = JSON.stringify({steps, folder: (await model()).folder, disk: disk.path});
  } catch (error) {
    window.scTestResult = JSON.stringify({failure: String(error), steps});
  }
})();
