// Reports the page's key presses and button clicks to the test's server, and flips a
// button's label between two texts, as the meeting applications rename their buttons.
const report = (event) =>
  fetch('/event', { method: 'POST', body: JSON.stringify(event), keepalive: true });

const shortcut = (e) =>
  (e.ctrlKey ? 'Ctrl+' : '') + (e.altKey ? 'Alt+' : '') + (e.shiftKey ? 'Shift+' : '') +
  e.code.replace(/^Key/, '');

// shortcuts: { 'Ctrl+D': button, ... }: the key presses that button, and the page consumes
// it, as web apps do with their own shortcuts; every other key goes on to the browser. The
// page's address may name shortcuts that act without being consumed (?pass=Ctrl+Shift+M),
// as an app that leaves the key to the browser as well.
function recordKeys(shortcuts) {
  const passed = (new URLSearchParams(location.search).get('pass') || '').split(',');
  document.addEventListener('keydown', (e) => {
    if (['Control', 'Alt', 'Shift', 'Meta'].includes(e.key)) return;
    const keys = shortcut(e);
    // target: the id of the element that has the focus in the page ('' for none).
    report({ type: 'key', keys, target: document.activeElement ? document.activeElement.id : '' });
    const button = shortcuts[keys];
    if (button) {
      if (!passed.includes(keys)) e.preventDefault();
      button.click();
    }
  });
}

function recordClicks() {
  for (const button of document.querySelectorAll('button')) {
    button.addEventListener('click', () => report({ type: 'click', id: button.id }));
  }
}

function flipper(button, first, second) {
  button.setAttribute('aria-label', first);
  button.addEventListener('click', () => {
    const now = button.getAttribute('aria-label');
    button.setAttribute('aria-label', now === first ? second : first);
    // When the label changed, in milliseconds since the epoch (for latency figures).
    const at = performance.timeOrigin + performance.now();
    report({ type: 'label', id: button.id, label: button.getAttribute('aria-label'), at });
  });
}

// The test works the page as a user would: the server answers /command with the id of a
// button to click ("reload" reloads the page, "close" closes its tab), or with nothing
// after a while.
// 'focus' tells when key presses reach the page: at load, if it has the focus, and each
// time it gets it.
window.addEventListener('focus', () => report({ type: 'focus' }));
// 'focusin': an element of the page got the focus.
document.addEventListener('focusin', (e) => report({ type: 'focusin', id: e.target.id || '' }));
// 'blur': the page lost the keyboard focus (to the browser's own interface, for one).
window.addEventListener('blur', () => report({ type: 'blur' }));
window.addEventListener('load', () => {
  report({ type: 'loaded', title: document.title });
  if (document.hasFocus()) report({ type: 'focus' });
  const poll = () =>
    fetch('/command')
      .then((r) => r.text())
      .then((id) => {
        if (id === 'reload') location.reload();
        else if (id === 'close') window.close();
        else if (id) document.getElementById(id).click();
        if (id !== 'reload' && id !== 'close') poll();
      })
      .catch(() => setTimeout(poll, 200));
  poll();
});
