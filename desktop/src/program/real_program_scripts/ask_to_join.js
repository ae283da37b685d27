// A second computer asks to join the account ("Переношу облако на новый
// компьютер") and then waits for as long as it runs. SC_SIGN_IN_* are put in
// by the test.
(async () => {
  await window.sorelindBridge.invoke('login',
                                     {email: 'SC_SIGN_IN_EMAIL', password: 'SC_SIGN_IN_PASSWORD', transfer: true});
})();
