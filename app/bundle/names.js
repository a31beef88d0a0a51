// The words the page uses for the numbers the modules report: layer types, key action
// types, HID keyboard usages (names from usages.js) and the firmware flows' progress states.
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

  // HID keyboard usages by number: the key the daemon types for each, from its own table
  // (usages.js, made by the build). A usage without an entry types nothing.
  const usages = new Map(Object.entries(window.MossfeatherUsageNames || {})
    .map(([usage, name]) => [Number(usage), name]));

  function usageName(usage) {
    const hex = Number(usage).toString(16).toUpperCase().padStart(2, '0');
    return usages.get(usage) || `Key 0x${hex} (types nothing)`;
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
