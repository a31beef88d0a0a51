// The daemon's stops and crashes as the open page shows them, through the whole system on a
// private session bus (mossfeather, the bridge, the daemon started by the bus, kbemu):
// - SIGTERM to the daemon: it is still not running 5 s later, the page says that it was
//   stopped, keeps the keyboard and the selected key, and a click on Light key starts the
//   daemon and reaches kbemu;
// - a crash: the daemon runs again, the selected key stays selected, and the page never
//   shows "Failed to receive response" meanwhile;
// - six SIGKILLs within a minute: the page says that the daemon keeps failing and is not
//   started again (the time after the last kill is printed), and its Start the daemon
//   button starts it; the key chosen before is selected again and Light key reaches kbemu.
//
// Arguments: mossfeather, mossfeatherFT, MossfeatherDaemon, kbemu, a kbemu layout, the bundle
// folder, the folder for screenshots.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Child, check, launchChromium, loadPlaywright, tempDir, writeBusConfig } from './harness.mjs';

const [hostProgram, bridgeProgram, daemonProgram, kbemuProgram, layout, bundle, artefacts] =
  process.argv.slice(2);
const playwright = await loadPlaywright();

const tmp = tempDir('mossfeather-stops-');
const devices = path.join(tmp, 'devices');
const services = path.join(tmp, 'services');
fs.mkdirSync(devices);
fs.mkdirSync(services);
fs.writeFileSync(path.join(services, 'MossfeatherDaemon.Daemon.service'),
                 `[D-BUS Service]\nName=MossfeatherDaemon.Daemon\nExec=${daemonProgram}\n`);
const busConfig = writeBusConfig(tmp, services);

const env = {
  ...process.env,
  MOSSFEATHER_DEVICE_DIR: devices,
  MOSSFEATHER_RUNTIME_DIR: path.join(tmp, 'run'),
  MOSSFEATHER_NO_BROWSER: '1',
  MOSSFEATHER_BRIDGE_PATH: bridgeProgram,
  MOSSFEATHER_DAEMON_PATH: daemonProgram,
  MOSSFEATHER_BUNDLE_DIR: bundle,
  MOSSFEATHER_INPUT: 'recording',
  XDG_CONFIG_HOME: path.join(tmp, 'config'),
  XDG_CONFIG_DIRS: path.join(tmp, 'xdg'),
  XDG_DATA_HOME: path.join(tmp, 'data'),
};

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

// Resolves with test()'s first truthy value, polled until ms have passed (then null).
async function pollFor(ms, test) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = test();
    if (value) return value;
    if (Date.now() > deadline) return null;
    await new Promise((r) => setTimeout(r, 20));
  }
}

const children = [];
const pageErrors = [];
let address = null;
let context;
let failed = false;
try {
  const bus = new Child('dbus', 'dbus-daemon', [`--config-file=${busConfig}`, '--nofork', '--print-address'], env);
  children.push(bus);
  address = (await bus.waitForLine(/^unix:/)).trim();
  env.DBUS_SESSION_BUS_ADDRESS = address;
  const kbemu = new Child('kbemu', kbemuProgram, ['--layout', layout, '--device-dir', devices, '--id', 'kb1'],
                          env, { stdin: 'pipe' });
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
  const shot = (name) => page.screenshot({ path: path.join(artefacts, `stops-${name}.png`), fullPage: true });
  await page.waitForSelector('.keyboard', { timeout: 30000 });
  // Every text the keyboards' line shows, kept by the page.
  await page.evaluate(() => {
    window.keyboardLines = [];
    new MutationObserver(() => window.keyboardLines.push(document.getElementById('keyboards-message').textContent))
      .observe(document.getElementById('keyboards-message'), { childList: true, characterData: true, subtree: true });
  });
  const keyboardsLine = () => page.locator('#keyboards-message').textContent();
  const key = page.locator('.layer[data-index="0"] .key').last();
  await key.click();
  const stillSelected = async () => await key.getAttribute('aria-pressed') === 'true' &&
    !await page.locator('#light-key').isDisabled();
  const lightKey = async (what) => {
    const from = kbemu.mark();
    await page.click('#light-key');
    await kbemu.waitForLine(/recv SetLed/, 30000, from);
    await page.waitForSelector('#key-message:text("Light key: done.")', { timeout: 30000 });
    check(true, `Light key reaches kbemu ${what}`);
  };

  // --- a stop ---------------------------------------------------------------------------
  const first = nameOwnerPid(address);
  check(first !== null, `the daemon runs (pid ${first})`);
  process.kill(first, 'SIGTERM');
  check(await pollFor(20000, () => nameOwnerPid(address) === null), 'the daemon ends on SIGTERM');
  await page.waitForFunction(() => document.getElementById('keyboards-message').textContent.startsWith('The daemon was stopped.'),
                             null, { timeout: 20000 });
  check(true, `the page says that the daemon was stopped: ${await keyboardsLine()}`);
  const startedAgain = await pollFor(5000, () => nameOwnerPid(address));
  check(startedAgain === null, `the stopped daemon is not started again within 5 s (${startedAgain})`);
  check(await stillSelected(), 'the keyboard stays listed with its key selected and Light key enabled');
  await shot('stopped');
  await lightKey('after the stop: the click starts the daemon');
  const second = nameOwnerPid(address);
  check(second !== null && second !== first, `the daemon runs again (pid ${second})`);
  await page.waitForFunction(() => document.getElementById('keyboards-message').textContent === '', null, { timeout: 20000 });

  // --- a crash --------------------------------------------------------------------------
  await page.evaluate(() => { window.keyboardLines = []; });
  process.kill(second, 'SIGKILL');
  const third = await pollFor(30000, () => { const pid = nameOwnerPid(address); return pid !== second && pid; });
  check(third, `a crashed daemon is started again (pid ${third})`);
  await page.waitForSelector('body[data-keyboards="1"]', { timeout: 30000 });
  await page.waitForFunction(() => document.getElementById('keyboards-message').textContent === '', null, { timeout: 20000 });
  check(await stillSelected(), 'the selected key is still selected after the daemon came back');
  const lines = await page.evaluate(() => window.keyboardLines);
  check(!lines.some((l) => /Failed to receive response/.test(l)),
        `no "Failed to receive response" meanwhile (${lines.filter(Boolean).join(' / ')})`);
  await lightKey('after the crash');

  // --- a crash loop ---------------------------------------------------------------------
  // Five more crashes after the one above make six within the minute.
  let daemon = third;
  let lastKill = 0;
  for (let crash = 2; crash <= 6; crash += 1) {
    if (crash > 2) {
      const previous = daemon;
      daemon = await pollFor(30000, () => { const pid = nameOwnerPid(address); return pid !== previous && pid; });
      check(daemon, `crash ${crash}: the daemon was started again (pid ${daemon})`);
    }
    process.kill(daemon, 'SIGKILL');
    lastKill = Date.now();
  }
  await page.waitForFunction(() => document.getElementById('keyboards-message').textContent.startsWith('The daemon keeps failing'),
                             null, { timeout: 20000 });
  const toldAfter = Date.now() - lastKill;
  const said = await keyboardsLine();
  check(/not started again/.test(said) && /Start the daemon/.test(said) &&
        await page.locator('#start-daemon').isVisible(),
        `${toldAfter} ms after the sixth kill the page says: ${said}`);
  check(await pollFor(3000, () => nameOwnerPid(address)) === null, 'the daemon is not started again');
  await shot('keeps-failing');
  await page.click('#start-daemon');
  check(await pollFor(30000, () => nameOwnerPid(address)), 'Start the daemon starts it');
  await page.waitForSelector('body[data-keyboards="1"]', { timeout: 30000 });
  await page.waitForFunction(() => document.getElementById('keyboards-message').textContent === '', null, { timeout: 20000 });
  check(await page.locator('#start-daemon').isHidden(), 'the keyboard is listed again and the start button gone');
  check(await stillSelected(), 'the key chosen before the crashes is selected again');
  await lightKey('after the crash loop');
  check(pageErrors.length === 0, `no error in the page's script (${pageErrors.join('; ')})`);
} catch (error) {
  failed = true;
  console.error(error);
} finally {
  if (context) await context.close().catch(() => {});
  // The daemon the bus started, ended by its pid.
  const daemonLeft = address && nameOwnerPid(address);
  if (daemonLeft) process.kill(daemonLeft, 'SIGKILL');
  for (const child of children.reverse()) child.kill();
  fs.rmSync(tmp, { recursive: true, force: true });
}
console.log(failed ? '0 passed, 1 failed' : '1 passed, 0 failed');
process.exit(failed ? 1 : 0);
