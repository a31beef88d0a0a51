// The whole system from the page, on a private session bus: mossfeather starts the bridge,
// the bridge activates the daemon, the daemon finds the kbemu keyboard in its device folder.
// The page lists the keyboard with its layers; a clicked key reaches kbemu as a SetLed
// frame; a key pressed in the page comes back as "keyDown"; unplugging kbemu redraws the
// page through "keyboardsUpdated"; requests without the token are refused; the daemon's
// Quit sends "exit", and the host, the bridge and the daemon all end.
//
// Arguments: mossfeather, mossfeatherFT, MossfeatherDaemon, kbemu, the daemon_quit tool, a
// kbemu layout, the bundle folder, the folder for the screenshot.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  Child, check, checkKeyDown, checkRefusals, launchChromium, loadPlaywright, tempDir, within,
} from './harness.mjs';

const [hostProgram, bridgeProgram, daemonProgram, kbemuProgram, quitProgram, layout, bundle,
       artefacts] = process.argv.slice(2);
const playwright = await loadPlaywright();

const tmp = tempDir('mossfeather-system-');
const devices = path.join(tmp, 'devices');
const services = path.join(tmp, 'services');
fs.mkdirSync(devices);
fs.mkdirSync(services);
fs.writeFileSync(path.join(services, 'MossfeatherDaemon.Daemon.service'),
                 `[D-BUS Service]\nName=MossfeatherDaemon.Daemon\nExec=${daemonProgram}\n`);
const busConfig = path.join(tmp, 'bus.conf');
fs.writeFileSync(busConfig, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=${path.join(tmp, 'bus')}</listen>
  <servicedir>${services}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`);

const env = {
  ...process.env,
  MOSSFEATHER_DEVICE_DIR: devices,
  MOSSFEATHER_RUNTIME_DIR: path.join(tmp, 'run'),
  MOSSFEATHER_NO_BROWSER: '1',
  MOSSFEATHER_BRIDGE_PATH: bridgeProgram,
  MOSSFEATHER_DAEMON_PATH: daemonProgram,
  MOSSFEATHER_BUNDLE_DIR: bundle,
  XDG_CONFIG_HOME: path.join(tmp, 'config'),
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

const children = [];
let context;
let failed = false;
try {
  // The bus, with the daemon activatable; programs it starts inherit env.
  const bus = new Child('dbus', 'dbus-daemon', [`--config-file=${busConfig}`, '--nofork', '--print-address'], env);
  children.push(bus);
  const address = (await bus.waitForLine(/^unix:/)).trim();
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
  await page.goto(pageAddress);
  // The bridge may connect after the page has loaded: keyboardsUpdated then redraws it.
  await page.waitForSelector('.keyboard', { timeout: 30000 });
  const layers = await page.locator('.keyboard .layer').count();
  check(layers === 2, `the kbemu keyboard is listed with its layers (${layers})`);

  const key = page.locator('.layer[data-index="0"] .key').last();
  const x = Number(await key.getAttribute('data-x'));
  const y = Number(await key.getAttribute('data-y'));
  const rgb = (await key.getAttribute('data-light')).split(',').map(Number);
  await key.click();
  const frame = await kbemu.waitForLine(/recv SetLed/);
  // Steady (01), the matrix position (half the grid cell), the colour.
  const hex = (v) => v.toString(16).toUpperCase().padStart(2, '0');
  const expected = ['01', hex(x >> 1), hex(y >> 1), ...rgb.map(hex)].join(' ');
  check(frame.includes(expected),
        `a clicked key (${x}, ${y}) reaches kbemu as a steady SetLed ${expected}: ${frame.trim()}`);

  await checkKeyDown(page);
  fs.mkdirSync(artefacts, { recursive: true });
  await page.screenshot({ path: path.join(artefacts, 'page-full-system.png'), fullPage: true });

  await checkRefusals(page, pageAddress,
    `{"module":"MossfeatherJs","method":"setLed","args":["kb1",${x},${y},1,2,3,1,0]}`);

  kbemu.send('unplug');
  await kbemu.waitForLine(/^unplugged kb1/);
  await page.waitForSelector('body[data-keyboards="0"]', { timeout: 30000 });
  check(true, 'unplugging kbemu redraws the page through keyboardsUpdated');

  const daemonPid = nameOwnerPid(address);
  check(daemonPid !== null, `the daemon runs (pid ${daemonPid})`);
  execFileSync(quitProgram, [], { env, stdio: 'inherit' });
  const ended = await within(20000, 'host exit', host.exited);
  // The host reaps the bridge before it ends, so its end is also the bridge's.
  check(ended.code === 0, 'the daemon\'s Quit sends "exit": the host and its bridge end');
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
