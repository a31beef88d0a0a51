// The page over the native modules: the connected keyboards with their layers and keys, a
// selected key's light, colour and press, the firmware flows with their progress in words,
// start at sign-in, and the recording of a key combination.
(function () {
  'use strict';
  const { SettingsJs, MossfeatherJs } = NativeModules;
  const N = window.MossfeatherNames;
  const $ = (id) => document.getElementById(id);

  const modelWords = ['lumen', 'grove'];
  const modelWord = (model) => modelWords[model] || 'grove';

  let keyboards = [];
  // { keyboardId, layerIndex, x, y } of the selected key.
  let selected = null;
  // The host has ended: every control stays disabled.
  let hostEnded = false;
  const notRunningYet = "Service connection isn't running yet";
  const bridgeNotStarted = 'The bridge could not start: ';
  // The bridge's words for a daemon that has gone: stopped, being started again, or failing.
  const daemonGone = (message) => message.startsWith('The daemon ');
  // Stopped, or failing: only the user starts it (Start the daemon, or a key's action).
  const waitsForUser = (message) => message.includes('not started again by itself');

  function say(id, text, isError = false) {
    const element = $(id);
    element.textContent = text;
    element.classList.toggle('error', isError);
  }

  const hex = (c) => `#${[c.r, c.g, c.b].map((v) => v.toString(16).padStart(2, '0')).join('')}`;
  const rgb = (value) => {
    const n = parseInt(value.slice(1), 16);
    return { r: (n >> 16) & 255, g: (n >> 8) & 255, b: n & 255 };
  };
  // Black or white text, whichever reads better on the colour.
  function textOn(c) {
    const lin = (v) => { const s = v / 255; return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4; };
    const l = 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
    return (l + 0.05) / 0.05 > 1.05 / (l + 0.05) ? '#000' : '#fff';
  }

  // --- keyboards --------------------------------------------------------------------------

  function findKey(sel) {
    if (!sel) return null;
    const keyboard = keyboards.find((k) => k.id === sel.keyboardId);
    const layer = keyboard && (keyboard.layers || [])[sel.layerIndex];
    const key = layer && ((layer.keys || [])[sel.y] || [])[sel.x];
    return key ? { keyboard, layer, key } : null;
  }

  function drawKey(keyboard, layer, layerIndex, key, x, y) {
    const cell = document.createElement('button');
    cell.type = 'button';
    cell.className = 'key';
    cell.dataset.x = x;
    cell.dataset.y = y;
    cell.style.gridColumn = `${x + 1} / span ${Math.max(1, key.size.x)}`;
    cell.style.gridRow = `${y + 1} / span ${Math.max(1, key.size.y)}`;
    const inactive = key.inactiveColor || { r: 221, g: 221, b: 221 };
    cell.style.background = hex(inactive);
    cell.style.color = textOn(inactive);
    if (key.activeColor) cell.style.borderBottomColor = hex(key.activeColor);
    const light = key.activeColor || key.inactiveColor || { r: 255, g: 255, b: 255 };
    cell.dataset.light = `${light.r},${light.g},${light.b}`;
    cell.dataset.action = key.action.type;
    const name = N.actionName(key.action, keyboard.appPaths);
    const short = N.actionLabel(key.action, keyboard.appPaths);
    cell.textContent = short;
    const colours = [`colour ${key.inactiveColor ? hex(key.inactiveColor) : 'not set'}`,
                     `active colour ${key.activeColor ? hex(key.activeColor) : 'not set'}`];
    // The spoken name begins with the text on the key.
    cell.setAttribute('aria-label', `${short === name ? name : `${short} (${name})`}; ${colours.join(', ')}`);
    cell.title = `${name}\n${colours.join('\n')}`;
    const isSelected = selected && selected.keyboardId === keyboard.id &&
      selected.layerIndex === layerIndex && selected.x === x && selected.y === y;
    cell.setAttribute('aria-pressed', String(Boolean(isSelected)));
    cell.addEventListener('click', () => select({ keyboardId: keyboard.id, layerIndex, x, y }));
    return cell;
  }

  function drawLayer(keyboard, layer, index) {
    const box = document.createElement('section');
    box.className = 'layer';
    box.dataset.index = index;
    const title = document.createElement('h4');
    title.id = `layer-${keyboard.id}-${index}`.replace(/[^\w-]/g, '_');
    title.textContent = `Layer ${index + 1}: ${N.layerName(layer.type)}`;
    box.setAttribute('aria-labelledby', title.id);
    box.appendChild(title);
    const grid = document.createElement('div');
    grid.className = 'grid';
    grid.setAttribute('role', 'group');
    grid.setAttribute('aria-labelledby', title.id);
    (layer.keys || []).forEach((row, y) => {
      (row || []).forEach((key, x) => {
        if (key) grid.appendChild(drawKey(keyboard, layer, index, key, x, y));
      });
    });
    box.appendChild(grid);
    return box;
  }

  function drawKeyboard(keyboard) {
    const section = document.createElement('section');
    section.className = 'keyboard';
    section.dataset.id = keyboard.id;
    const titleId = `keyboard-${keyboard.id}`.replace(/[^\w-]/g, '_');
    section.setAttribute('aria-labelledby', titleId);
    const title = document.createElement('h3');
    title.id = titleId;
    title.textContent = keyboard.name;
    section.appendChild(title);
    const facts = document.createElement('dl');
    const fact = (term, value, cls) => {
      const dt = document.createElement('dt');
      dt.textContent = term;
      const dd = document.createElement('dd');
      dd.textContent = value;
      if (cls) dd.className = cls;
      facts.append(dt, dd);
      return dd;
    };
    fact('Model', modelWord(keyboard.model));
    const version = fact('Firmware version', '…', 'firmware-version');
    fact('Layers', String((keyboard.layers || []).filter(Boolean).length));
    section.appendChild(facts);
    MossfeatherJs.firmwareVersion(keyboard.id)
      .then((v) => { version.textContent = String(v); })
      .catch((e) => { version.textContent = `unknown (${e.message})`; version.classList.add('error'); });
    const layers = document.createElement('div');
    layers.className = 'layers';
    (keyboard.layers || []).forEach((layer, i) => {
      if (layer) layers.appendChild(drawLayer(keyboard, layer, i));
    });
    section.appendChild(layers);
    return section;
  }

  function fillKeyboardChoice() {
    const choice = $('firmware-keyboard');
    const previous = choice.value;
    choice.replaceChildren(...keyboards.map((k) => {
      const option = document.createElement('option');
      option.value = k.id;
      option.textContent = `${k.name} (${modelWord(k.model)})`;
      return option;
    }));
    if (keyboards.some((k) => k.id === previous)) choice.value = previous;
    updateControls();
  }

  let refreshing = null;
  let refreshAgain = false;
  async function refreshKeyboards() {
    // One listing at a time; an event during one asks for another after it.
    if (refreshing) { refreshAgain = true; return refreshing; }
    refreshing = (async () => {
      do {
        refreshAgain = false;
        try {
          keyboards = await MossfeatherJs.keyboards();
          say('keyboards-message', '');
          $('start-daemon').hidden = true;
        } catch (e) {
          // The keyboards last listed stay, so does the selected key: the same keyboard
          // may come back.
          const stays = waitsForUser(e.message);
          say('keyboards-message', !daemonGone(e.message) ? `Could not list the keyboards: ${e.message}`
            : stays ? `${e.message} Choose Start the daemon (or Light key on a selected key) to start it again.`
              : e.message, true);
          $('start-daemon').hidden = !stays;
          // Until the bridge has connected; its connection also raises keyboardsUpdated,
          // but that may come before this page listens.
          if (e.message === notRunningYet) setTimeout(refreshKeyboards, 1000);
          // A bridge that could not start lists nothing until the application is started again.
          if (e.message.startsWith(bridgeNotStarted) && keyboards.length === 0) {
            const none = document.createElement('p');
            none.textContent = 'No keyboards can be listed: the bridge to the daemon could not start.';
            $('keyboards').replaceChildren(none);
          }
          continue;
        }
        const main = $('keyboards');
        if (keyboards.length === 0) {
          const none = document.createElement('p');
          none.textContent = 'No keyboard connected. A keyboard waiting in its bootloader can be recovered under Firmware.';
          main.replaceChildren(none);
        } else {
          main.replaceChildren(...keyboards.map(drawKeyboard));
        }
        // Said to screen readers only when the number changes, not on every redraw.
        if (document.body.dataset.keyboards !== String(keyboards.length)) {
          say('keyboards-status', keyboards.length === 1 ? '1 keyboard connected.'
            : `${keyboards.length || 'No'} keyboards connected.`);
        }
        document.body.dataset.keyboards = String(keyboards.length);
        // A selected key whose keyboard is gone for now stays chosen for its return.
        showSelection();
        fillKeyboardChoice();
      } while (refreshAgain);
    })();
    try { await refreshing; } finally { refreshing = null; }
  }

  // --- the selected key -------------------------------------------------------------------

  function select(sel) {
    selected = sel;
    for (const cell of document.querySelectorAll('.key[aria-pressed="true"]')) {
      cell.setAttribute('aria-pressed', 'false');
    }
    const cell = document.querySelector(
      `.keyboard[data-id="${CSS.escape(sel.keyboardId)}"] .layer[data-index="${sel.layerIndex}"] ` +
      `.key[data-x="${sel.x}"][data-y="${sel.y}"]`);
    if (cell) cell.setAttribute('aria-pressed', 'true');
    const found = findKey(sel);
    if (found) {
      const { key } = found;
      $('light-color').value = hex(key.activeColor || key.inactiveColor || { r: 255, g: 255, b: 255 });
      $('active-color').value = hex(key.activeColor || { r: 255, g: 255, b: 255 });
    }
    say('key-message', '');
    showSelection();
  }

  function showSelection() {
    const found = findKey(selected);
    $('key-controls').disabled = !found || hostEnded;
    if (!found) {
      $('selected-key').textContent = 'No key selected. Choose a key of a layer above.';
      return;
    }
    const { keyboard, layer, key } = found;
    $('selected-key').textContent =
      `${N.actionName(key.action, keyboard.appPaths)} on ${keyboard.name}, layer ` +
      `${selected.layerIndex + 1} (${N.layerName(layer.type)}), column ${selected.x + 1}, row ${selected.y + 1}`;
  }

  async function keyCall(button, what, call) {
    const found = findKey(selected);
    if (!found) return;
    button.disabled = true;
    say('key-message', `${what}…`);
    try {
      await call(found);
      say('key-message', `${what}: done.`);
    } catch (e) {
      say('key-message', `${what} failed: ${e.message}`, true);
    } finally {
      button.disabled = hostEnded;
    }
  }

  $('light-key').addEventListener('click', (e) => keyCall(e.currentTarget, 'Light key', ({ keyboard }) => {
    const c = rgb($('light-color').value);
    const animation = Number($('animation').value);
    // Blink and Error take a parameter byte; Momentary's is in tenths.
    const data = { 2: 50, 5: 5, 6: 50 }[animation] || 0;
    return MossfeatherJs.setLed(keyboard.id, selected.x, selected.y, c.r, c.g, c.b, animation, data);
  }));
  $('set-active-color').addEventListener('click', (e) => keyCall(e.currentTarget, 'Set active colour',
    async ({ keyboard, layer }) => {
      const c = rgb($('active-color').value);
      await MossfeatherJs.setLedActiveColor(keyboard.id, layer.type, selected.x, selected.y, c.r, c.g, c.b);
      await refreshKeyboards();
    }));
  $('press-key').addEventListener('click', (e) => keyCall(e.currentTarget, 'Press key', ({ keyboard }) =>
    MossfeatherJs.simulateKeyPress(keyboard.id, '', selected.layerIndex, selected.x, selected.y)));

  // --- firmware ---------------------------------------------------------------------------

  const state = { isFlashing: false, update: 0, reset: 0, recover: 0 };
  let callsRunning = 0;
  // The flow whose progress the panel shows, and the one this page started.
  let shown = null;
  let ownFlow = null;
  const settling = { update: false, reset: false, recover: false };
  const lastWords = { update: null, reset: null, recover: null };
  // Of the update running: the user cancelled it; its image was being written.
  let cancelled = false;
  let wroteImage = false;

  const busy = () => callsRunning > 0 || state.isFlashing || state.update !== 0 ||
    state.reset !== 0 || state.recover !== 0;

  function updateControls() {
    if (hostEnded) {
      disableAll();
      return;
    }
    const running = busy();
    const noKeyboard = keyboards.length === 0;
    $('update').disabled = running || noKeyboard;
    $('reset-firmware').disabled = running || noKeyboard;
    $('bootloader').disabled = running || noKeyboard;
    $('recover').disabled = running;
    $('firmware-keyboard').disabled = running || noKeyboard;
    $('cancel-update').disabled = !(state.isFlashing || state.update !== 0);
    document.body.dataset.busy = String(running);
  }

  function logStep(text) {
    const item = document.createElement('li');
    item.textContent = text;
    $('flow-log').appendChild(item);
  }

  function showState(flow) {
    const value = state[flow];
    // Reads that were under way when this page's flow ended tell nothing new.
    if (settling[flow]) {
      if (value === 0) settling[flow] = false;
      return;
    }
    if (value === 0) {
      // A flow started elsewhere (another window, the command line) tells no result.
      if (shown === flow && ownFlow !== flow && lastWords[flow] !== null) {
        logStep(`${N.flows[flow].title}: ended.`);
        say('flow-status', `${N.flows[flow].title}: ended.`);
      }
      lastWords[flow] = null;
      return;
    }
    const words = N.stateWords(flow, value);
    if (shown !== flow) {
      // A flow started elsewhere (another window, the command line).
      shown = flow;
      $('flow-log').replaceChildren();
    }
    if (flow === 'update' && value === 5) wroteImage = true;
    if (lastWords[flow] !== words) {
      lastWords[flow] = words;
      logStep(words);
      say('flow-status', `${N.flows[flow].title}: ${words}…`);
    }
  }

  // Queries run one after another, so their answers arrive in the order of the events.
  let queries = Promise.resolve();
  // Reads that failed (before the bridge was connected, or while the daemon was gone) are
  // made again on the next keyboardsUpdated; a read that works again takes its error away.
  let statesUnread = false;
  function query(method, apply) {
    const failedText = `Could not read ${method}: `;
    queries = queries.then(() => MossfeatherJs[method]())
      .then((value) => {
        apply(value);
        if ($('firmware-message').textContent.startsWith(failedText)) say('firmware-message', '');
      })
      .catch((e) => {
        statesUnread = true;
        // The keyboards' line already says that there is no bridge yet, or none at all, or
        // why the daemon is gone.
        if (e.message !== notRunningYet && !e.message.startsWith(bridgeNotStarted) &&
            !daemonGone(e.message)) {
          say('firmware-message', failedText + e.message, true);
        }
      })
      .then(updateControls);
  }
  const stateReads = [];
  const stateQueries = [
    ['flashingStateUpdated', 'flashingState', 'update'],
    ['resetFirmwareStateUpdated', 'resetFirmwareState', 'reset'],
    ['recoverDeviceStateUpdated', 'recoverDeviceState', 'recover'],
  ];
  for (const [event, method, flow] of stateQueries) {
    const read = () => query(method, (v) => {
      state[flow] = Number(v);
      showState(flow);
    });
    DeviceEventEmitter.addListener(event, read);
    stateReads.push(read);
  }
  const readFlashing = () => query('isFlashing', (v) => { state.isFlashing = Boolean(v); });
  DeviceEventEmitter.addListener('isFlashingUpdated', readFlashing);
  stateReads.push(readFlashing);
  const readStates = () => { statesUnread = false; stateReads.forEach((read) => read()); };
  DeviceEventEmitter.addListener('keyboardsUpdated', () => { if (statesUnread) readStates(); });
  readStates();

  // Runs one flow call; its end (done, or failed with the reason) closes the log.
  async function runFlow(flow, start, failedText) {
    callsRunning += 1;
    ownFlow = flow;
    settling[flow] = false;
    shown = flow;
    lastWords[flow] = null;
    cancelled = false;
    wroteImage = false;
    $('flow-log').replaceChildren();
    say('firmware-message', '');
    say('flow-status', `${N.flows[flow].title}: starting…`);
    updateControls();
    let end;
    let kind = 'failed';
    try {
      const result = await start();
      // A cancel that came after the build ends the update without writing, and true.
      if (flow === 'update' && cancelled && !(result && wroteImage)) {
        end = 'Update: cancelled.';
        kind = 'cancelled';
      } else if (result) {
        end = `${N.flows[flow].title}: done.`;
        kind = 'done';
      } else {
        end = `${N.flows[flow].title} failed: ${failedText}`;
      }
    } catch (e) {
      end = `${N.flows[flow].title} failed: ${e.message}`;
    } finally {
      callsRunning -= 1;
      ownFlow = null;
      lastWords[flow] = null;
      settling[flow] = state[flow] !== 0;
      updateControls();
    }
    logStep(end);
    say('flow-status', end, kind === 'failed');
    $('flow').dataset.end = kind;
  }

  function chosenKeyboard() {
    const keyboard = keyboards.find((k) => k.id === $('firmware-keyboard').value);
    if (!keyboard) say('firmware-message', 'Choose a connected keyboard first.', true);
    return keyboard;
  }

  $('update').addEventListener('click', async () => {
    const keyboard = chosenKeyboard();
    if (!keyboard) return;
    const file = $('config-file').files[0];
    if (!file) {
      say('firmware-message', 'Choose a configuration file first.', true);
      return;
    }
    let config;
    try {
      config = await file.text();
    } catch (e) {
      say('firmware-message', `Could not read ${file.name}: ${e.message}`, true);
      return;
    }
    if (config.trim() === '') {
      say('firmware-message', `${file.name} is empty.`, true);
      return;
    }
    $('flow').dataset.end = '';
    await runFlow('update', () => MossfeatherJs.updateDevice(keyboard.id, config),
      'the firmware was not built or not written; the keyboard keeps its firmware or waits in its bootloader.');
  });

  $('reset-firmware').addEventListener('click', async () => {
    const keyboard = chosenKeyboard();
    if (!keyboard) return;
    $('flow').dataset.end = '';
    $('recover-model').value = modelWord(keyboard.model);
    await runFlow('reset', () => MossfeatherJs.resetFirmware(keyboard.id, modelWord(keyboard.model)),
      'the example firmware was not written.');
  });

  $('recover').addEventListener('click', async () => {
    $('flow').dataset.end = '';
    await runFlow('recover', () => MossfeatherJs.recoverDevice($('recover-model').value),
      'no keyboard came up in its bootloader, or the firmware was not written.');
  });

  $('bootloader').addEventListener('click', async () => {
    const keyboard = chosenKeyboard();
    if (!keyboard) return;
    callsRunning += 1;
    updateControls();
    try {
      await MossfeatherJs.resetToBootloader(keyboard.id);
      $('recover-model').value = modelWord(keyboard.model);
      say('firmware-message', `${keyboard.name} was sent to its bootloader. To bring it back, ` +
        'choose Recover, then unplug it and plug it in again.');
    } catch (e) {
      say('firmware-message', e.message, true);
    } finally {
      callsRunning -= 1;
      updateControls();
    }
  });

  $('cancel-update').addEventListener('click', async () => {
    try {
      await MossfeatherJs.setCancelUpdate(true);
      cancelled = true;
      say('firmware-message', 'Cancelling the update…');
    } catch (e) {
      say('firmware-message', e.message, true);
    }
  });

  // --- start at sign-in, version, notices -------------------------------------------------

  async function readLaunch() {
    try {
      $('launch').checked = await MossfeatherJs.isLaunchAtStartUpEnabled();
      $('launch').disabled = hostEnded;
    } catch (e) {
      say('launch-message', e.message, true);
    }
  }
  $('launch').addEventListener('change', async (e) => {
    const wanted = e.currentTarget.checked;
    $('launch').disabled = true;
    say('launch-message', '');
    try {
      await MossfeatherJs.setIsLaunchAtStartUpEnabled(wanted);
    } catch (error) {
      say('launch-message', error.message, true);
    }
    // The outcome: a refusal leaves the switch as it was.
    await readLaunch();
    if (!$('launch-message').textContent && $('launch').checked !== wanted) {
      say('launch-message', wanted ? 'Start at sign-in was not turned on.' : 'Start at sign-in is still on.', true);
    }
  });

  DeviceEventEmitter.addListener('keyboardVersionNewer', (name) => {
    const notice = document.createElement('p');
    notice.className = 'notice';
    notice.textContent = `The firmware of ${name || 'a keyboard'} is newer than this version of ` +
      'Mossfeather supports. Update Mossfeather to use all of its features.';
    $('notices').appendChild(notice);
  });
  DeviceEventEmitter.addListener('keyboardsUpdated', refreshKeyboards);
  $('start-daemon').addEventListener('click', async (e) => {
    const button = e.currentTarget;
    button.disabled = true;
    say('keyboards-message', 'Starting the daemon…');
    try {
      await MossfeatherJs.keyboards(true);
    } catch (error) {
      say('keyboards-message', error.message, true);
    } finally {
      button.disabled = hostEnded;
    }
    await refreshKeyboards();
  });

  SettingsJs.appVersion().then((v) => { $('version-number').textContent = v; })
    .catch((e) => { $('version-number').textContent = `unknown (${e.message})`; });

  // --- key combination capture ------------------------------------------------------------

  const capture = $('capture');
  let combination = [];
  const held = new Set();
  // One entry per key pressed in the field, in order: whether it began a new combination
  // (no key was held). The usages come back later, one per press, in the same order.
  let presses = [];
  function showCombination() {
    // Modifiers first, as combinations are written; then the other keys in press order.
    const rank = (u) => (u >= 224 && u <= 231 ? u - 224 : 8);
    combination.sort((a, b) => rank(a) - rank(b));
    capture.value = combination.length ? N.combinationName(combination) : '';
    capture.dataset.usages = combination.join(',');
  }
  capture.addEventListener('keydown', (e) => {
    if (e.key === 'Tab') return;
    presses.push(held.size === 0 && !e.repeat);
    held.add(e.code);
    e.preventDefault();
  });
  capture.addEventListener('keyup', (e) => { held.delete(e.code); });
  capture.addEventListener('blur', () => { held.clear(); presses = []; });
  DeviceEventEmitter.addListener('keyDown', (usage) => {
    document.body.dataset.lastUsage = String(usage);
    if (document.activeElement !== capture || presses.length === 0) return;
    if (presses.shift()) combination = [];
    if (usage === 0) {
      say('capture-hint', 'That key cannot be used in a combination.', true);
    } else {
      say('capture-hint', 'Keys held together make one combination; Tab leaves the field.');
      if (!combination.includes(usage)) combination.push(usage);
    }
    showCombination();
  });
  $('capture-clear').addEventListener('click', () => { combination = []; showCombination(); });

  // --- the application's end ---------------------------------------------------------------

  function disableAll() {
    for (const control of document.querySelectorAll('main button, main input, main select, ' +
                                                    'main fieldset, header input')) {
      control.disabled = true;
    }
  }
  function showEnded() {
    if (hostEnded) return;
    hostEnded = true;
    document.body.dataset.ended = 'true';
    disableAll();
    $('ended').textContent = 'Mossfeather has ended, so this page no longer works. To use it ' +
      'again, start Mossfeather from the application menu (or run mossfeather); it opens a new page.';
    $('ended').hidden = false;
  }
  window.addEventListener('mossfeatherended', showEnded);
  if (document.documentElement.dataset.mossfeatherEvents === 'ended') showEnded();

  updateControls();
  readLaunch();
  refreshKeyboards();
})();
