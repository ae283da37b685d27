// Sign-in with the demo account through the real bridge, up to the setup
// steps. SC_SIGN_IN_* values are put in by the test.
(async () => {
  const bridge = window.sorelindBridge;
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  try {
    await bridge.invoke('login', {email: 'SC_SIGN_IN_EMAIL', password: 'SC_SIGN_IN_PASSWORD', transfer: false});
    let model = await bridge.invoke('model', {});
    while (model.step === 0 && (model.busy || model.error === '')) {
      await sleep(100);
      model = await bridge.invoke('model', {});
    }
    // The screenshot shows the step the page moved on to.
    if (model.step > 0) {
      while (document.body.innerText.includes('Вход в аккаунт')) await sleep(100);
    }
    window.scTestResult = JSON.stringify({step: model.step, error: model.error, disks: model.disks.length});
  } catch (error) {
    window.scTestResult = JSON.stringify({failure: String(error)});
  }
})();
