// The UI host in a real browser, with a scripted bridge: the page lists the keyboard the
// bridge reports, a selected key lit sends setLed, a key pressed in the page comes back as
// "keyDown", a failed call shows the module's text, "keyboardVersionNewer" shows a notice,
// the bridge's "keyboardsUpdated" redraws the page, requests without the token
// are refused, a second launch opens the page again without a second bridge, and "exit"
// ends the host and with it the bridge, after which the open page says that the application
// has ended, its controls disabled. A host whose bridge is missing says so on its page, with
// the reason, and its Ctrl-C ends the page in the same way.
//
// Arguments: the mossfeather program, the scripted bridge program, the bundle folder, the
// folder for the screenshot.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  Child, check, checkEnded, checkKeyDown, checkRefusals, launchChromium, loadPlaywright, tempDir, waitForFileLine,
  within,
} from './harness.mjs';

const [hostProgram, bridgeProgram, bundle, artefacts] = process.argv.slice(2);
const playwright = await loadPlaywright();

const tmp = tempDir('mossfeather-page-');
const log = path.join(tmp, 'bridge.log');
const fifo = path.join(tmp, 'control');
execFileSync('mkfifo', [fifo]);
const env = {
  ...process.env,
  MOSSFEATHER_RUNTIME_DIR: path.join(tmp, 'run'),
  MOSSFEATHER_NO_BROWSER: '1',
  MOSSFEATHER_BRIDGE_PATH: bridgeProgram,
  MOSSFEATHER_BUNDLE_DIR: bundle,
  MOSSFEATHER_SCRIPTED_LOG: log,
  MOSSFEATHER_SCRIPTED_CONTROL: fifo,
  XDG_CONFIG_HOME: path.join(tmp, 'config'),
};

const host = new Child('mossfeather', hostProgram, [], env);
let lonely;
let context;
let control;
let failed = false;
try {
  const first = await host.waitForLine(/page at (http\S+)/);
  const address = first.match(/page at (http\S+)/)[1];
  await waitForFileLine(log, /^connected$/);

  context = await launchChromium(playwright, path.join(tmp, 'profile'));
  const page = context.pages()[0] || await context.newPage();
  page.on('console', (m) => console.log(`[page] ${m.text()}`));
  await page.goto(address);
  await page.waitForSelector('.keyboard[data-id="scripted-1"]');
  check(await page.locator('.keyboard .layer').count() === 2, 'the keyboard is listed with its two layers');
  check(await page.locator('.layer[data-index="0"] .key').count() === 8, 'a layer is drawn as its grid of keys');
  const colour = await page.locator('.layer[data-index="0"] .key[data-x="2"][data-y="2"]')
    .evaluate((e) => getComputedStyle(e).backgroundColor);
  check(colour === 'rgb(0, 80, 200)', `a key has its inactive colour (${colour})`);
  check(/^Version \d+\.\d+\.\d+\.\d+$/.test(await page.locator('#version').textContent()), 'the version is shown');
  // This bridge does not answer firmwareVersion: the module's rejection is shown in its place.
  await page.waitForSelector('.firmware-version:text("unknown (Failed to get firmware version)")');
  check(true, 'a failed call shows the module\'s text where its answer would be');

  // By the keyboard alone: Space selects the focused key, Enter presses Light key.
  await page.locator('.layer[data-index="0"] .key[data-x="2"][data-y="2"]').focus();
  await page.keyboard.press('Space');
  await page.waitForSelector('.layer[data-index="0"] .key[data-x="2"][data-y="2"][aria-pressed="true"]');
  await page.locator('#light-key').focus();
  await page.keyboard.press('Enter');
  await waitForFileLine(log, /^setLed scripted-1 2 2 255 0 0 1 0$/);
  check(true, 'a key selected and lit by the keyboard reaches the bridge as a steady setLed in its active colour');

  await checkKeyDown(page);
  fs.mkdirSync(artefacts, { recursive: true });
  await page.screenshot({ path: path.join(artefacts, 'page-scripted-bridge.png'), fullPage: true });

  // A second launch opens the page again; no second bridge starts.
  const second = new Child('mossfeather-2', hostProgram, [], env);
  const secondExit = await within(10000, 'second launch', second.exited);
  check(secondExit.code === 0, 'the second launch hands over and ends');
  await within(10000, 'page again', new Promise((resolve) => {
    const poll = () => (host.lines.filter((l) => /page at/.test(l)).length >= 2 ? resolve() : setTimeout(poll, 50));
    poll();
  }));
  check(fs.readFileSync(log, 'utf8').split('\n').filter((l) => l === 'connected').length === 1,
        'the first host showed its page again and started no second bridge');

  await checkRefusals(page, address,
    '{"module":"MossfeatherJs","method":"setLed","args":["scripted-1",0,0,1,1,1,1,0]}');
  check(!fs.readFileSync(log, 'utf8').includes('setLed scripted-1 0 0'), 'no refused request reached the bridge');

  control = fs.openSync(fifo, 'w');
  fs.writeSync(control, 'newer Scripted lumen\n');
  await page.waitForSelector('#notices .notice:has-text("The firmware of Scripted lumen is newer")');
  check(true, 'keyboardVersionNewer shows a notice naming the keyboard');

  fs.writeSync(control, 'unplug\n');
  await page.waitForSelector('body[data-keyboards="0"]');
  check(true, 'keyboardsUpdated redraws the page without the keyboard');

  fs.writeSync(control, 'exit\n');
  const ended = await within(10000, 'host exit', host.exited);
  check(ended.code === 0, 'the bridge\'s "exit" ends the host');
  const exited = Date.now();
  await waitForFileLine(log, /^closed$/, 10000);
  check(true, 'the bridge sees its connection close');
  await checkEnded(page, exited, 'the host ended on "exit"');

  // A host whose bridge is missing; then Ctrl-C.
  lonely = new Child('mossfeather-nobridge', hostProgram, [], {
    ...env, MOSSFEATHER_BRIDGE_PATH: path.join(tmp, 'no-such-bridge'), MOSSFEATHER_RUNTIME_DIR: path.join(tmp, 'run2'),
  });
  const lonelyAddress = (await lonely.waitForLine(/page at (http\S+)/)).match(/page at (http\S+)/)[1];
  await page.goto(lonelyAddress);
  await page.waitForFunction(() => document.getElementById('keyboards-message').textContent
    .startsWith('Could not list the keyboards: The bridge could not start: '), null, { timeout: 20000 });
  const said = await page.locator('#keyboards-message').textContent();
  const listed = await page.locator('#keyboards').textContent();
  check(said.includes('no-such-bridge cannot be started: No such file or directory') && !/Looking for keyboards/.test(listed),
        `a host without its bridge says why on the page (${said} / ${listed})`);
  await page.screenshot({ path: path.join(artefacts, 'page-no-bridge.png'), fullPage: true });
  lonely.process.kill('SIGINT');
  const interrupted = Date.now();
  check((await within(10000, 'host exit', lonely.exited)).code === 0, 'Ctrl-C ends the host');
  await checkEnded(page, interrupted, 'after Ctrl-C');
} catch (error) {
  failed = true;
  console.error(error);
} finally {
  if (context) await context.close().catch(() => {});
  if (control !== undefined) fs.closeSync(control);
  host.kill();
  if (lonely) lonely.kill();
  fs.rmSync(tmp, { recursive: true, force: true });
}
console.log(failed ? '0 passed, 1 failed' : '1 passed, 0 failed');
process.exit(failed ? 1 : 0);
