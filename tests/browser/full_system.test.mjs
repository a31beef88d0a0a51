// The whole system from the page, on a private session bus: mossfeather starts the bridge,
// the bridge activates the daemon, the daemon finds the kbemu keyboard in its device folder.
// Through the page: the keyboard with its model, firmware version, layers and keys named by
// their actions; a selected key lit (a SetLed frame at kbemu), given an active colour and
// pressed; keys pressed in the page recorded as a combination; start at sign-in switched;
// the firmware flows with their progress in words (an update built by the compile service
// stand-in and written by avrdude into kbemu's bootloader, a failed and a cancelled update,
// the example firmware, the bootloader and the recovery of a keyboard waiting there); an
// accessibility check of the page with axe-core. Then the daemon SIGKILLed with the page
// open: the next Light key says failed (never done), the bridge has the daemon started again
// (held back by a gate in its .service file until the failure is seen), and the page lists
// the keyboard again without a reload, its error lines gone, and Light key reaches kbemu.
// Unplugging kbemu redraws the page, requests without the token are refused, and the
// daemon's Quit (what the tray's Quit runs) ends host, bridge and daemon, after which the
// open page says that the application has ended.
//
// Arguments: mossfeather, mossfeatherFT, MossfeatherDaemon, kbemu, the daemon_quit tool, the
// compile service stand-in, a kbemu layout, the bundle folder, the folder for screenshots.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  Child, check, checkAccessibility, checkEnded, checkKeyDown, checkRefusals, launchChromium,
  loadPlaywright, tempDir, within, writeBusConfig,
} from './harness.mjs';

const [hostProgram, bridgeProgram, daemonProgram, kbemuProgram, quitProgram, compileProgram, layout,
       bundle, artefacts] = process.argv.slice(2);
const playwright = await loadPlaywright();

const tmp = tempDir('mossfeather-system-');
const devices = path.join(tmp, 'devices');
const services = path.join(tmp, 'services');
const assets = path.join(tmp, 'assets');
fs.mkdirSync(devices);
fs.mkdirSync(services);
fs.mkdirSync(assets);
// The bus starts the daemon only while the gate file is absent.
const gate = path.join(tmp, 'gate');
const gatedDaemon = path.join(tmp, 'daemon.sh');
fs.writeFileSync(gatedDaemon, `while [ -e '${gate}' ]; do sleep 0.02; done\nexec '${daemonProgram}'\n`);
fs.writeFileSync(path.join(services, 'MossfeatherDaemon.Daemon.service'),
                 `[D-BUS Service]\nName=MossfeatherDaemon.Daemon\nExec=/bin/sh ${gatedDaemon}\n`);
const busConfig = writeBusConfig(tmp, services);

const env = {
  ...process.env,
  MOSSFEATHER_DEVICE_DIR: devices,
  MOSSFEATHER_RUNTIME_DIR: path.join(tmp, 'run'),
  MOSSFEATHER_NO_BROWSER: '1',
  MOSSFEATHER_BRIDGE_PATH: bridgeProgram,
  MOSSFEATHER_DAEMON_PATH: daemonProgram,
  MOSSFEATHER_BUNDLE_DIR: bundle,
  MOSSFEATHER_ASSETS_DIR: assets,
  // Key actions are recorded by the daemon, not typed into this machine.
  MOSSFEATHER_INPUT: 'recording',
  // The keyboard that comes back from a flash may answer late on a loaded machine.
  MOSSFEATHER_HANDSHAKE_TIMEOUT_MS: '3000',
  // The test follows the daemon's key actions by its traces.
  MOSSFEATHER_DEBUG: '1',
  XDG_CONFIG_HOME: path.join(tmp, 'config'),
  XDG_CONFIG_DIRS: path.join(tmp, 'xdg'),
  XDG_DATA_HOME: path.join(tmp, 'data'),
};

// An image in Intel HEX from address 0, and the 32 KiB flash it leaves (the rest erased).
function writeHex(file, bytes) {
  const lines = [];
  for (let at = 0; at < bytes.length; at += 16) {
    const chunk = bytes.subarray(at, at + 16);
    const record = [chunk.length, at >> 8, at & 255, 0, ...chunk];
    const sum = record.reduce((a, b) => a + b, 0);
    lines.push(`:${[...record, (256 - (sum & 255)) & 255].map((b) => b.toString(16).padStart(2, '0')).join('').toUpperCase()}`);
  }
  lines.push(':00000001FF');
  fs.writeFileSync(file, `${lines.join('\n')}\n`);
}
function flashOf(image) {
  const flash = Buffer.alloc(32 * 1024, 0xFF);
  image.forEach((b, at) => { flash[at] = b; });
  return flash;
}
const exampleImage = Buffer.from(Array.from({ length: 600 }, (_, i) => (i * 7) & 255));
writeHex(path.join(assets, 'mossfeather_lumen_example.hex'), exampleImage);
// The compile service stand-in's image: 02 33 7A at 0x30.
const builtImage = Buffer.alloc(0x33, 0xFF);
builtImage.set([0x02, 0x33, 0x7A], 0x30);
const flashOut = path.join(tmp, 'flash.bin');

function nameOwnerPid(address) {
  try {
    const out = execFileSync('dbus-send', [`--bus=${address}`, '--print-reply', '--dest=org.freedesktop.DBus',
      '/org/freedesktop/DBus', 'org.freedesktop.DBus.GetConnectionUnixProcessID',
      'string:MossfeatherDaemon.Daemon'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    return Number(out.match(/uint32 (\d+)/)[1]);
  } catch {
    return null;
  }
}

const children = [];
const pageErrors = [];
let context;
let failed = false;
try {
  // The compile service first: the bus passes its address on to the daemon.
  const compile = new Child('compile', compileProgram, [], env, { stdin: 'pipe' });
  children.push(compile);
  env.MOSSFEATHER_COMPILE_SERVICE_URL = (await compile.waitForLine(/^compile service at /)).split(' at ')[1];
  const service = async (command) => {
    const from = compile.mark();
    compile.send(command);
    await compile.waitForLine(new RegExp(`^did ${command}$`), 20000, from);
  };

  // The bus, with the daemon activatable; programs it starts inherit env.
  const bus = new Child('dbus', 'dbus-daemon', [`--config-file=${busConfig}`, '--nofork', '--print-address'], env);
  children.push(bus);
  const address = (await bus.waitForLine(/^unix:/)).trim();
  env.DBUS_SESSION_BUS_ADDRESS = address;

  const kbemu = new Child('kbemu', kbemuProgram, ['--layout', layout, '--device-dir', devices, '--id', 'kb1',
                                                  '--flash-out', flashOut], env, { stdin: 'pipe' });
  children.push(kbemu);
  await kbemu.waitForLine(/^plugged kb1/);

  const host = new Child('mossfeather', hostProgram, [], env);
  children.push(host);
  const pageAddress = (await host.waitForLine(/page at (http\S+)/)).match(/page at (http\S+)/)[1];

  context = await launchChromium(playwright, path.join(tmp, 'profile'));
  const page = context.pages()[0] || await context.newPage();
  page.on('console', (m) => console.log(`[page] ${m.text()}`));
  page.on('pageerror', (e) => { console.log(`[page error] ${e.message}`); pageErrors.push(e.message); });
  await page.goto(pageAddress);
  fs.mkdirSync(artefacts, { recursive: true });
  const shot = (name) => page.screenshot({ path: path.join(artefacts, `page-${name}.png`), fullPage: true });

  // --- the keyboard ---------------------------------------------------------------------
  // The bridge may connect after the page has loaded: keyboardsUpdated then redraws it.
  await page.waitForSelector('.keyboard', { timeout: 30000 });
  const layers = await page.locator('.keyboard .layer').count();
  check(layers === 2, `the kbemu keyboard is listed with its layers (${layers})`);
  const facts = await page.locator('.keyboard dl').innerText();
  check(/Model\s+lumen/.test(facts), `the model is named (${facts.replace(/\s+/g, ' ')})`);
  await page.waitForFunction(() => /^\d+$/.test(document.querySelector('.firmware-version').textContent));
  check(true, `the firmware version is shown (${await page.locator('.firmware-version').textContent()})`);
  const label = (layer, x, y) => page.locator(`.layer[data-index="${layer}"] .key[data-x="${x}"][data-y="${y}"]`)
    .getAttribute('aria-label');
  const copyKey = await label(0, 0, 0);
  check(copyKey.startsWith('Ctrl + C (Key combination Left Control + C);') && copyKey.includes('active colour #0000ff'),
        `a key is named by its action and colours (${copyKey})`);
  const muteKey = await label(1, 0, 0);
  check(muteKey.startsWith('mute (Zoom: mute);'), `a meeting key is named by its action (${muteKey})`);
  check(await page.locator('h4').first().textContent() === 'Layer 1: Custom', 'layers are named by their type');
  await checkAccessibility(page, 'with a keyboard listed');
  await shot('keyboard');

  // --- a selected key -------------------------------------------------------------------
  const key = page.locator('.layer[data-index="0"] .key').last();
  const x = Number(await key.getAttribute('data-x'));
  const y = Number(await key.getAttribute('data-y'));
  await key.click();
  check(await key.getAttribute('aria-pressed') === 'true', 'a clicked key is selected');
  await page.selectOption('#animation', '2');
  await page.locator('#light-color').fill('#112233');
  let from = kbemu.mark();
  await page.click('#light-key');
  const frame = await kbemu.waitForLine(/recv SetLed/, 20000, from);
  // Blink (02), the matrix position (half the grid cell), the colour, its parameter 50.
  const hex = (v) => v.toString(16).toUpperCase().padStart(2, '0');
  const expected = ['02', hex(x >> 1), hex(y >> 1), '11', '22', '33', '32'].join(' ');
  check(frame.includes(expected), `the selected key (${x}, ${y}) lit blinking reaches kbemu as SetLed ${expected}: ${frame.trim()}`);
  await page.waitForSelector('#key-message:text("Light key: done.")');

  // A call for a keyboard that no keyboard is rejects with why, through the whole system.
  const noKeyboard = await page.evaluate(async () => {
    const { MossfeatherJs } = window.NativeModules;
    const settle = (p) => p.then(() => 'resolved', (e) => e.message);
    return [await settle(MossfeatherJs.setLed('nosuch', 0, 0, 1, 2, 3, 1, 0)),
            await settle(MossfeatherJs.setLedActiveColor('nosuch', 0, 0, 0, 1, 2, 3)),
            await settle(MossfeatherJs.simulateKeyPress('nosuch', '', 0, 0, 0))];
  });
  check(JSON.stringify(noKeyboard) === JSON.stringify([
    'Failed to setLed: No keyboard has the id "nosuch".',
    'Failed to setLedActiveColor: No keyboard has the id "nosuch".',
    'Failed to send keystrokes to process: No keyboard has the id "nosuch".']),
        `calls for a keyboard that is not there are rejected with why: ${noKeyboard.join(' / ')}`);

  await page.locator('#active-color').fill('#445566');
  await page.click('#set-active-color');
  await page.waitForFunction(([kx, ky]) => {
    const k = document.querySelector(`.layer[data-index="0"] .key[data-x="${kx}"][data-y="${ky}"]`);
    return k && k.dataset.light === '68,85,102' && k.getAttribute('aria-pressed') === 'true';
  }, [x, y]);
  check(true, 'a new active colour reaches the daemon: the redrawn key has it and stays selected');

  from = bus.mark();
  await page.click('#press-key');
  await bus.waitForText(/Key press event execution begun/, 20000, from);
  check(true, 'the selected key pressed runs its action in the daemon');

  // --- key capture, start at sign-in ----------------------------------------------------
  await checkKeyDown(page);

  const autostart = path.join(tmp, 'config', 'autostart', 'mossfeather-DaemonLauncher.desktop');
  check(!await page.locator('#launch').isChecked(), 'start at sign-in is off at first');
  await page.locator('#launch').check();
  await page.waitForFunction(() => !document.getElementById('launch').disabled);
  check(await page.locator('#launch').isChecked() && fs.existsSync(autostart),
        'the switch turns start at sign-in on (its autostart entry is written)');
  await page.locator('#launch').uncheck();
  await page.waitForFunction(() => !document.getElementById('launch').disabled);
  check(!await page.locator('#launch').isChecked() && !fs.existsSync(autostart),
        'and off again (its entry is removed)');

  // --- firmware -------------------------------------------------------------------------
  const steps = () => page.locator('#flow-log li').allTextContents();
  const flowEnds = async (text) => {
    await page.waitForFunction((t) => document.getElementById('flow-status').textContent === t, text,
                               { timeout: 60000 });
    return steps();
  };
  // The words shown, in the order of the flow's states (a state may pass unseen).
  const inOrder = (shown, order) => {
    let at = -1;
    return shown.every((w) => { const i = order.indexOf(w); const ok = i > at; at = i; return ok; });
  };
  const updateOrder = ['Starting the update', 'Preparing', 'Building the firmware',
                       'Sending the keyboard to its bootloader', 'Writing the firmware', 'Update: done.'];
  const firmwareButtons = ['#update', '#reset-firmware', '#bootloader', '#recover'];
  const disabled = () => Promise.all(firmwareButtons.map((b) => page.locator(b).isDisabled()));

  // A custom update: built a while by the stand-in, written by avrdude into the bootloader.
  await service('slow');
  await page.setInputFiles('#config-file', { name: 'my-keyboard.json', mimeType: 'application/json',
                                             buffer: Buffer.from('{"keyboard_name":"Updated lumen"}') });
  from = kbemu.mark();
  await page.click('#update');
  await page.waitForSelector('#flow-log li:text("Building the firmware")');
  check((await disabled()).every(Boolean), 'while the update runs, no second flow can be started');
  check(await page.locator('#cancel-update').isEnabled(), 'and the update can be cancelled');
  await shot('update-building');
  let shown = await flowEnds('Update: done.');
  check(inOrder(shown, updateOrder) && shown.includes('Building the firmware') &&
        shown.includes('Writing the firmware'), `the update's progress in words, in order: ${shown.join(' / ')}`);
  await kbemu.waitForLine(/^bootloader exited/, 20000, from);
  check(fs.readFileSync(flashOut).equals(flashOf(builtImage)), 'the built image is what avrdude wrote into kbemu');
  await page.waitForSelector('.keyboard h3:text("Updated lumen")', { timeout: 30000 });
  await page.waitForSelector('body[data-busy="false"]');
  check((await disabled()).every((d) => !d), 'the keyboard is back under its new name, the flows can start again');
  await shot('update-done');

  // A build that fails: the update ends with its reason.
  await service('fail');
  await page.click('#update');
  shown = await flowEnds('Update failed: the firmware was not built or not written; the keyboard keeps its firmware or waits in its bootloader.');
  check(shown.includes('Building the firmware') && inOrder(shown.slice(0, -1), updateOrder),
        `a failed update shows how far it came and why it ended: ${shown.join(' / ')}`);
  check(await page.locator('#flow-status.error').count() === 1, 'the failure reads as an error');
  await shot('update-failed');

  // A build that goes on until the user cancels.
  await service('hold');
  await page.click('#update');
  await page.waitForSelector('#flow-log li:text("Building the firmware")');
  await page.click('#cancel-update');
  shown = await flowEnds('Update: cancelled.');
  check(await page.locator('#flow').getAttribute('data-end') === 'cancelled' &&
        await page.locator('#flow-status.error').count() === 0,
        `a cancelled update says so, not as a failure: ${shown.join(' / ')}`);
  await service('ok');

  // The model's example firmware.
  from = kbemu.mark();
  await page.click('#reset-firmware');
  shown = await flowEnds('Reset to example firmware: done.');
  check(inOrder(shown, ['Sending the keyboard to its bootloader', 'Writing the example firmware',
                        'Reset to example firmware: done.']) && shown.includes('Writing the example firmware'),
        `the reset's progress in words, in order: ${shown.join(' / ')}`);
  await kbemu.waitForLine(/^bootloader exited/, 20000, from);
  check(fs.readFileSync(flashOut).equals(flashOf(exampleImage)), 'the example image is what avrdude wrote');
  await kbemu.waitForLine(/^plugged kb1/, 20000, from);
  await page.waitForSelector('body[data-keyboards="1"][data-busy="false"]', { timeout: 30000 });

  // The bootloader: the keyboard leaves, and the page says how to bring it back.
  from = kbemu.mark();
  await page.click('#bootloader');
  const bootloader = (await kbemu.waitForLine(/^bootloader \//, 20000, from)).trim();
  await page.waitForSelector('body[data-keyboards="0"]', { timeout: 30000 });
  check(/sent to its bootloader/.test(await page.locator('#firmware-message').textContent()),
        'a keyboard sent to its bootloader is gone from the list, and the page offers its recovery');
  check(await page.locator('#recover').isEnabled() && await page.locator('#update').isDisabled(),
        'only the recovery can be started without a keyboard');
  await checkAccessibility(page, 'with the keyboard in its bootloader');
  await shot('bootloader');

  // Recovery without the example image installed: the page and the daemon's log say which
  // file is missing, and the page how to leave the bootloader.
  const lumenImage = path.join(assets, 'mossfeather_lumen_example.hex');
  fs.renameSync(lumenImage, `${lumenImage}.away`);
  from = bus.mark();
  await page.click('#recover');
  const missing = `The example firmware of lumen keyboards is not installed: ${lumenImage} is missing.`;
  await flowEnds(`Recovery failed: ${missing} A keyboard waiting in its bootloader stays there: ` +
                 'to leave it, unplug the keyboard and plug it in again.');
  await bus.waitForLine(new RegExp(`firmware: ${missing.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`), 20000, from);
  fs.renameSync(`${lumenImage}.away`, lumenImage);

  // Recovery without a new port fails with its reason.
  const waiting = /Serial ports listed; waiting for a new one/;
  await page.click('#recover');
  shown = await flowEnds('Recovery failed: no keyboard came up in its bootloader, or the firmware was not written.');
  check(shown[0].startsWith('Waiting for the bootloader'), `a recovery that finds no bootloader ends with why: ${shown.join(' / ')}`);

  // Recovery: the bootloader's port replugged while the daemon waits for it.
  from = bus.mark();
  const kbemuFrom = kbemu.mark();
  await page.click('#recover');
  await page.waitForSelector('#flow-log li:text("Waiting for the bootloader: unplug the keyboard and plug it in again")');
  await bus.waitForLine(waiting, 20000, from);
  kbemu.send('unplug');
  await kbemu.waitForLine(/^unplugged bootloader/, 20000, kbemuFrom);
  kbemu.send('plug');
  await kbemu.waitForLine(new RegExp(`^${bootloader}$`), 20000, kbemuFrom);
  shown = await flowEnds('Recovery: done.');
  check(shown.join(' / ').startsWith('Waiting for the bootloader: unplug the keyboard and plug it in again / Writing the example firmware'),
        `the recovery's progress in words, in order: ${shown.join(' / ')}`);
  await kbemu.waitForLine(/^plugged kb1/, 20000, kbemuFrom);
  await page.waitForSelector('body[data-keyboards="1"]', { timeout: 30000 });
  check(fs.readFileSync(flashOut).equals(flashOf(exampleImage)), 'the recovered keyboard has the example image and is listed again');
  await checkAccessibility(page, 'after the flows');
  await shot('recovered');
  check(pageErrors.length === 0, `no error in the page's script (${pageErrors.join('; ')})`);

  // --- the daemon killed with the page open ---------------------------------------------
  const poll = (what, test) => within(30000, what, new Promise((resolve) => {
    const again = () => { const v = test(); if (v) resolve(v); else setTimeout(again, 20); };
    again();
  }));
  await page.evaluate(() => {
    window.notReloaded = true;
    document.querySelector('.keyboard').dataset.drawnBefore = 'crash';
  });
  await page.locator('.layer[data-index="0"] .key').last().click();
  const crashed = nameOwnerPid(address);
  fs.writeFileSync(gate, '');
  process.kill(crashed, 'SIGKILL');
  await poll('the daemon gone', () => nameOwnerPid(address) === null);
  from = kbemu.mark();
  const clicked = Date.now();
  await page.click('#light-key');
  await page.waitForFunction(() => /^Light key(: done| failed)/.test(document.getElementById('key-message').textContent),
                             null, { timeout: 20000 });
  const failedAfter = Date.now() - clicked;
  const said = await page.locator('#key-message').textContent();
  check(said.startsWith('Light key failed: ') && await page.locator('#key-message.error').count() === 1,
        `with the daemon killed, Light key says failed, with the reason, ${failedAfter} ms after the click: ${said}`);
  check(!kbemu.lines.slice(from).some((l) => /recv SetLed/.test(l)), 'and nothing reached kbemu');
  await shot('daemon-killed');

  const released = Date.now();
  fs.rmSync(gate);
  const restarted = await poll('the daemon again', () => { const pid = nameOwnerPid(address); return pid !== crashed && pid; });
  const runningAfter = Date.now() - released;
  await page.waitForSelector('.keyboard:not([data-drawn-before])', { timeout: 30000 });
  await page.waitForSelector('body[data-keyboards="1"]', { timeout: 30000 });
  const listedAfter = Date.now() - released;
  check(await page.evaluate(() => window.notReloaded === true),
        `the daemon runs again (pid ${restarted}, ${runningAfter} ms after its start was let through) and the page ` +
        `lists the keyboard again without a reload (${listedAfter} ms)`);
  await page.waitForFunction(() => document.getElementById('keyboards-message').textContent === '', null, { timeout: 20000 });
  await page.locator('.layer[data-index="0"] .key').last().click();
  from = kbemu.mark();
  await page.click('#light-key');
  await kbemu.waitForLine(/recv SetLed/, 20000, from);
  await page.waitForSelector('#key-message:text("Light key: done.")');
  const errors = await page.locator('.message.error').allTextContents();
  check(errors.every((t) => t === ''), `Light key reaches kbemu again and no error line is left (${errors.join(' / ')})`);

  await checkRefusals(page, pageAddress,
    `{"module":"MossfeatherJs","method":"setLed","args":["kb1",${x},${y},1,2,3,1,0]}`);

  from = kbemu.mark();
  kbemu.send('unplug');
  await kbemu.waitForLine(/^unplugged kb1/, 20000, from);
  await page.waitForSelector('body[data-keyboards="0"]', { timeout: 30000 });
  check(true, 'unplugging kbemu redraws the page through keyboardsUpdated');

  const daemonPid = nameOwnerPid(address);
  check(daemonPid !== null, `the daemon runs (pid ${daemonPid})`);
  const quit = Date.now();
  execFileSync(quitProgram, [], { env, stdio: 'inherit' });
  const ended = await within(20000, 'host exit', host.exited);
  // The host reaps the bridge before it ends, so its end is also the bridge's.
  check(ended.code === 0, 'the daemon\'s Quit sends "exit": the host and its bridge end');
  await checkEnded(page, quit, 'after the Quit');
  await shot('ended');
  await within(20000, 'daemon exit', new Promise((resolve) => {
    // Gone, or a zombie its parent has not reaped yet.
    const alive = () => {
      try {
        return !/^State:\s+Z/m.test(fs.readFileSync(`/proc/${daemonPid}/status`, 'utf8'));
      } catch {
        return false;
      }
    };
    const poll = () => (alive() ? setTimeout(poll, 50) : resolve());
    poll();
  }));
  check(true, 'the daemon ends');
} catch (error) {
  failed = true;
  console.error(error);
} finally {
  if (context) await context.close().catch(() => {});
  for (const child of children.reverse()) child.kill();
  fs.rmSync(tmp, { recursive: true, force: true });
}
console.log(failed ? '0 passed, 1 failed' : '1 passed, 0 failed');
process.exit(failed ? 1 : 0);
