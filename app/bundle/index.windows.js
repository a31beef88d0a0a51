// A small user interface over the native modules: the connected keyboards with their
// layers as key grids, a clicked key lit with setLed, the flashing states and the last
// key pressed in the page.
(function () {
  'use strict';
  const { SettingsJs, MossfeatherJs } = NativeModules;
  const layerNames = ['Custom', 'Custom (mac)', 'Zoom', 'Zoom (mac)', 'Teams', 'Teams (mac)',
                      'Skype', 'Skype (mac)', 'Meet', 'Meet (mac)'];
  const $ = (id) => document.getElementById(id);

  function css(color) {
    return color ? `rgb(${color.r}, ${color.g}, ${color.b})` : '';
  }

  function showError(what, error) {
    $('message').textContent = `${what}: ${error.message}`;
  }

  function drawLayer(keyboard, layer, index) {
    const box = document.createElement('div');
    box.className = 'layer';
    box.dataset.index = index;
    const title = document.createElement('h3');
    title.textContent = `Layer ${index}: ${layerNames[layer.type] || layer.type}`;
    box.appendChild(title);
    const grid = document.createElement('div');
    grid.className = 'grid';
    (layer.keys || []).forEach((row, y) => {
      (row || []).forEach((key, x) => {
        if (!key) return;
        const cell = document.createElement('button');
        cell.className = 'key';
        cell.dataset.x = x;
        cell.dataset.y = y;
        cell.style.gridColumn = `${x + 1} / span ${Math.max(1, key.size.x)}`;
        cell.style.gridRow = `${y + 1} / span ${Math.max(1, key.size.y)}`;
        cell.style.background = css(key.inactiveColor) || css(key.activeColor) || '';
        const light = key.activeColor || key.inactiveColor || { r: 255, g: 255, b: 255 };
        cell.dataset.light = `${light.r},${light.g},${light.b}`;
        cell.title = `action ${key.action.type}`;
        cell.textContent = key.action.type;
        cell.addEventListener('click', () => {
          // Steady light (animation 1) in the key's colour.
          MossfeatherJs.setLed(keyboard.id, x, y, light.r, light.g, light.b, 1, 0)
            .then(() => cell.classList.add('lit'))
            .catch((e) => showError('setLed', e));
        });
        grid.appendChild(cell);
      });
    });
    box.appendChild(grid);
    return box;
  }

  async function refreshKeyboards() {
    try {
      const keyboards = await MossfeatherJs.keyboards();
      const main = $('keyboards');
      main.replaceChildren();
      if (keyboards.length === 0) {
        main.textContent = 'No keyboard connected.';
      }
      for (const keyboard of keyboards) {
        const section = document.createElement('section');
        section.className = 'keyboard';
        section.dataset.id = keyboard.id;
        const title = document.createElement('h2');
        title.textContent = `${keyboard.name} (${keyboard.model === 1 ? 'grove' : 'lumen'})`;
        section.appendChild(title);
        const layers = document.createElement('div');
        layers.className = 'layers';
        (keyboard.layers || []).forEach((layer, i) => {
          if (layer) layers.appendChild(drawLayer(keyboard, layer, i));
        });
        section.appendChild(layers);
        main.appendChild(section);
      }
      document.body.dataset.keyboards = String(keyboards.length);
      $('message').textContent = '';
    } catch (e) {
      showError('keyboards', e);
      // Until the bridge has connected; its connection also raises keyboardsUpdated, but
      // that may come before this page listens.
      if (e.message === "Service connection isn't running yet") {
        setTimeout(refreshKeyboards, 1000);
      }
    }
  }

  function refreshState(method, element) {
    MossfeatherJs[method]().then((v) => { $(element).textContent = String(v); })
      .catch((e) => showError(method, e));
  }

  const states = [
    ['isFlashingUpdated', 'isFlashing', 'is-flashing'],
    ['flashingStateUpdated', 'flashingState', 'flashing-state'],
    ['resetFirmwareStateUpdated', 'resetFirmwareState', 'reset-firmware-state'],
    ['recoverDeviceStateUpdated', 'recoverDeviceState', 'recover-device-state'],
  ];
  for (const [event, method, element] of states) {
    DeviceEventEmitter.addListener(event, () => refreshState(method, element));
    refreshState(method, element);
  }
  DeviceEventEmitter.addListener('keyboardsUpdated', refreshKeyboards);
  DeviceEventEmitter.addListener('keyboardVersionNewer', (name) => {
    $('message').textContent = `The firmware of ${name} is newer than this version supports.`;
  });
  DeviceEventEmitter.addListener('keyDown', (usage) => {
    $('last-key').textContent = String(usage);
  });
  SettingsJs.appVersion().then((v) => { $('version').textContent = v; });
  refreshKeyboards();
})();
