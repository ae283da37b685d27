// A bad server setting: the worker's error reaches the sign-in step, and a
// sign-in attempt is refused without anything sent.
(async () => {
  const bridge = window.sorelindBridge;
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  try {
    let model = await bridge.invoke('model', {});
    while (model.error === '') {
      await sleep(100);
      model = await bridge.invoke('model', {});
    }
    // The page shows the model's error on its next refresh.
    while (!document.body.innerText.includes(model.error)) await sleep(100);
    let login = 'sent';
    try {
      await bridge.invoke('login', {email: 'demo@example.org', password: 'demo-password', transfer: false});
    } catch (error) {
      login = String(error);
    }
    window.scTestResult = JSON.stringify({step: model.step, error: model.error, shown: true, login});
  } catch (error) {
    window.scTestResult = JSON.stringify({failure: String(error)});
  }
})();
