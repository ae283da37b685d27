// The first screen: `model` through the real bridge, and the page's own text.
(async () => {
  try {
    const model = await window.sorelindBridge.invoke('model', {});
    const keys = Object.keys(model);
    let refused = '';
    try {
      await window.sorelindBridge.invoke('no_such_command', {});
    } catch (error) {
      refused = String(error);
    }
    window.scTestResult = JSON.stringify({
      members: keys.length,
      sorted: keys.join(',') === [...keys].sort().join(','),
      step: model.step,
      version: model.version,
      error: model.error,
      default_folder: model.default_folder,
      log_path: model.log_path,
      refused,
      title: document.title,
    });
  } catch (error) {
    window.scTestResult = JSON.stringify({failure: String(error)});
  }
})();
