// The words the page uses for the numbers the modules report: layer types, key action
// types, HID keyboard usages and the firmware flows' progress states.
(function () {
  'use strict';

  const layerTypes = ['Custom', 'Custom (macOS)', 'Zoom', 'Zoom (macOS)', 'Teams', 'Teams (macOS)',
                      'Skype', 'Skype (macOS)', 'Google Meet', 'Google Meet (macOS)'];

  const actionTypes = [
    'Key combination',
    'Zoom: mute', 'Zoom: video', 'Zoom: share screen', 'Zoom: raise hand', 'Zoom: leave',
    'Teams: mute', 'Teams: video', 'Teams: share screen', 'Teams: raise hand', 'Teams: leave',
    'Skype: mute', 'Skype: video', 'Skype: share screen', 'Skype: raise hand', 'Skype: leave',
    'Google Meet: mute', 'Google Meet: video', 'Google Meet: share screen',
    'Google Meet: raise hand', 'Google Meet: leave',
    'Volume up', 'Volume down', 'Next track', 'Play or pause',
    'Copy', 'Paste', 'Save', 'Undo', 'No action',
    'Zoom: chat', 'Zoom: record', 'Google Meet: chat', 'Zoom: thumbs up',
    'Teams: chat', 'Teams: record', 'Teams: like', 'Skype: conversation', 'Skype: record',
    'No action',
  ];
  const firstAppPath = 40;
  const appPathCount = 8;

  // HID Keyboard/Keypad usages by number.
  const usages = new Map([
    [40, 'Enter'], [41, 'Escape'], [42, 'Backspace'], [43, 'Tab'], [44, 'Space'], [45, '-'],
    [46, '='], [47, '['], [48, ']'], [49, '\\'], [50, '#'], [51, ';'], [52, "'"], [53, '`'],
    [54, ','], [55, '.'], [56, '/'], [57, 'Caps Lock'], [70, 'Print Screen'],
    [71, 'Scroll Lock'], [72, 'Pause'], [73, 'Insert'], [74, 'Home'], [75, 'Page Up'],
    [76, 'Delete'], [77, 'End'], [78, 'Page Down'], [79, 'Right'], [80, 'Left'], [81, 'Down'],
    [82, 'Up'], [83, 'Num Lock'], [84, 'Keypad /'], [85, 'Keypad *'], [86, 'Keypad -'],
    [87, 'Keypad +'], [88, 'Keypad Enter'], [98, 'Keypad 0'], [99, 'Keypad .'],
    [100, '\\ (ISO)'], [101, 'Menu'], [116, 'Execute'], [117, 'Help'], [119, 'Select'],
    [120, 'Stop'], [156, 'Clear'], [159, 'Separator'], [219, 'Keypad decimal'],
    [224, 'Left Control'], [225, 'Left Shift'], [226, 'Left Alt'], [227, 'Left Super'],
    [228, 'Right Control'], [229, 'Right Shift'], [230, 'Right Alt'], [231, 'Right Super'],
    [232, 'Play or pause'], [233, 'Stop'], [234, 'Previous track'], [235, 'Next track'],
    [236, 'Eject'], [237, 'Volume up'], [238, 'Volume down'], [239, 'Mute'],
  ]);
  for (let u = 4; u <= 29; ++u) usages.set(u, String.fromCharCode(65 + u - 4));
  for (let u = 30; u <= 38; ++u) usages.set(u, String(u - 29));
  usages.set(39, '0');
  for (let u = 58; u <= 69; ++u) usages.set(u, `F${u - 57}`);
  for (let u = 104; u <= 115; ++u) usages.set(u, `F${u - 91}`);
  for (let u = 89; u <= 97; ++u) usages.set(u, `Keypad ${u - 88}`);

  function usageName(usage) {
    return usages.get(usage) || `Key 0x${Number(usage).toString(16).toUpperCase().padStart(2, '0')}`;
  }

  function combinationName(list) {
    const named = (list || []).filter((u) => typeof u === 'number' && u !== 0).map(usageName);
    return named.length ? named.join(' + ') : 'none';
  }

  function layerName(type) {
    return layerTypes[type] || `Layer type ${type}`;
  }

  // The file name of an application path (either separator; the zero padding removed).
  function fileName(path) {
    const text = String(path || '').replace(/\u0000+$/, '').replace(/\u0000/g, '');
    const parts = text.split(/[\\/]/).filter((p) => p !== '');
    return parts.length ? parts[parts.length - 1] : '';
  }

  // The action of a key in words; appPaths are its keyboard's eight application paths.
  function actionName(action, appPaths) {
    const type = action ? action.type : undefined;
    if (type === 0) return `Key combination ${combinationName(action.macros)}`;
    if (type >= firstAppPath && type < firstAppPath + appPathCount) {
      const index = type - firstAppPath;
      const name = fileName((appPaths || [])[index]);
      return name ? `Open ${name}` : `Open application ${index + 1} (not set)`;
    }
    return actionTypes[type] || `Action ${type}`;
  }

  // A short label that fits on a key.
  function actionLabel(action, appPaths) {
    const type = action ? action.type : undefined;
    if (type === 0) return combinationName(action.macros).replace(/Left |Right /g, '')
      .replace(/Control/g, 'Ctrl');
    return actionName(action, appPaths).replace(/^(Zoom|Teams|Skype|Google Meet): /, '');
  }

  // Each flow's states in words; 0 is idle.
  const flows = {
    update: {
      title: 'Update',
      states: { 1: 'Starting the update', 2: 'Preparing', 3: 'Building the firmware',
                4: 'Sending the keyboard to its bootloader', 5: 'Writing the firmware' },
    },
    reset: {
      title: 'Reset to example firmware',
      states: { 1: 'Sending the keyboard to its bootloader', 3: 'Writing the example firmware' },
    },
    recover: {
      title: 'Recovery',
      states: { 1: 'Waiting for the bootloader: unplug the keyboard and plug it in again',
                2: 'Writing the example firmware' },
    },
  };

  function stateWords(flow, state) {
    return flows[flow].states[state] || `State ${state}`;
  }

  window.MossfeatherNames = {
    layerName, actionName, actionLabel, usageName, combinationName, fileName, flows, stateWords,
  };
})();
