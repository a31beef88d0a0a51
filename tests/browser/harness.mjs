// Shared pieces of the browser tests: Chromium through playwright-core, child processes
// whose output is watched, bounded waits.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const SKIP = 77;

export async function loadPlaywright() {
  try {
    return await import('playwright-core');
  } catch {
    console.log('playwright-core is not installed (scripts/setup runs npm ci here): skipped');
    process.exit(SKIP);
  }
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

export async function launchChromium(playwright, profileDir) {
  const executablePath = process.env.CHROMIUM || '/usr/bin/chromium';
  if (!fs.existsSync(executablePath)) {
    console.log(`${executablePath} is missing (scripts/setup installs chromium): skipped`);
    process.exit(SKIP);
  }
  return playwright.chromium.launchPersistentContext(profileDir, {
    executablePath,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// A child process whose output lines are kept and can be waited for.
export class Child {
  constructor(name, command, args, env, { stdin = 'ignore' } = {}) {
    this.name = name;
    this.lines = [];
    this.waiters = [];
    this.partial = '';
    this.process = spawn(command, args, { env, stdio: [stdin, 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => {
      this.process.on('exit', (code, signal) => resolve({ code, signal }));
    });
    for (const stream of [this.process.stdout, this.process.stderr]) {
      let buffer = '';
      stream.on('data', (chunk) => {
        buffer += chunk.toString();
        let end;
        while ((end = buffer.indexOf('\n')) >= 0) {
          const line = buffer.slice(0, end);
          buffer = buffer.slice(end + 1);
          console.log(`[${name}] ${line}`);
          this.lines.push(line);
          this.waiters = this.waiters.filter((w) => !w(line));
        }
        this.partial = buffer;
      });
    }
  }

  // The place in the output from which a later wait looks.
  mark() {
    return this.lines.length;
  }

  // Resolves with the first line (seen from the mark `from` on, or to come) that matches
  // pattern.
  waitForLine(pattern, ms = 20000, from = 0) {
    const found = this.lines.slice(from).find((l) => pattern.test(l));
    if (found) return Promise.resolve(found);
    return within(ms, `${this.name}: ${pattern}`, new Promise((resolve) => {
      this.waiters.push((line) => (pattern.test(line) ? (resolve(line), true) : false));
    }));
  }

  // Resolves once the output from the mark `from` on holds pattern, also in text not yet
  // ended by a newline (debug traces without one).
  async waitForText(pattern, ms = 20000, from = 0) {
    const deadline = Date.now() + ms;
    while (!pattern.test(this.lines.slice(from).join('\n') + this.partial)) {
      if (Date.now() > deadline) throw new Error(`timed out: ${this.name}: ${pattern}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  // Writes a line to the child's standard input (spawned with stdin 'pipe').
  send(line) {
    this.process.stdin.write(`${line}\n`);
  }

  kill() {
    if (this.process.exitCode === null && this.process.signalCode === null) {
      this.process.kill('SIGKILL');
    }
  }
}

// Writes the configuration of a private session bus listening on tmp/bus whose service
// files are in services; returns its path.
export function writeBusConfig(tmp, services) {
  const file = path.join(tmp, 'bus.conf');
  fs.writeFileSync(file, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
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
  return file;
}

export function within(ms, what, promise) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Polls a file until one of its lines matches pattern.
export async function waitForFileLine(file, pattern, ms = 20000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const text = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
    const line = text.split('\n').find((l) => pattern.test(l));
    if (line) return line;
    if (Date.now() > deadline) throw new Error(`timed out: ${pattern} in ${file}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export function check(condition, message) {
  if (!condition) throw new Error(`check failed: ${message}`);
  console.log(`ok: ${message}`);
}

// Keys pressed in the page come back through KeyBinderJs as HID usages; in the capture
// field they make a combination, named with its modifiers first, that a new press after a
// release replaces.
export async function checkKeyDown(page) {
  await page.waitForSelector('html[data-mossfeather-events="open"]');
  const capture = page.locator('#capture');
  const shows = async (text, usages) => {
    try {
      await page.waitForFunction(([t, u]) => {
        const field = document.getElementById('capture');
        return field.value === t && field.dataset.usages === u;
      }, [text, usages], { timeout: 20000 });
    } catch (e) {
      const [value, shown] = await capture.evaluate((f) => [f.value, f.dataset.usages]);
      throw new Error(`the capture field shows "${value}" (${shown}), not "${text}" (${usages})`);
    }
  };
  await capture.focus();
  await page.keyboard.press('A');
  await shows('A', '4');
  await page.keyboard.press('Digit0');
  await shows('0', '39');
  await page.keyboard.down('Shift');
  await page.keyboard.down('Control');
  await page.keyboard.press('M');
  await shows('Left Control + Left Shift + M', '224,225,16');
  await page.keyboard.up('Control');
  await page.keyboard.up('Shift');
  check(true, 'keys pressed in the capture field show as the combination they make, named, modifiers first');
  await page.keyboard.press('Tab');
  await page.keyboard.press('B');
  await page.waitForFunction(() => document.body.dataset.lastUsage === '5');
  check(await capture.inputValue() === 'Left Control + Left Shift + M',
        'keys pressed outside the capture field leave the combination alone');
}

// axe-core in the page: no serious or critical violation.
export async function checkAccessibility(page, what) {
  const axePath = new URL('./node_modules/axe-core/axe.min.js', import.meta.url).pathname;
  if (!fs.existsSync(axePath)) throw new Error('axe-core is not installed (npm ci in tests/browser)');
  await page.addScriptTag({ path: axePath });
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  const bad = result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  for (const v of bad) {
    console.log(`axe ${v.impact} ${v.id}: ${v.help}`);
    for (const node of v.nodes.slice(0, 5)) console.log(`  ${node.target.join(' ')}: ${node.failureSummary}`);
  }
  check(bad.length === 0, `no serious or critical accessibility violation ${what} ` +
        `(lesser findings: ${result.violations.map((v) => `${v.id} (${v.impact})`).join(', ') || 'none'})`);
}

// Requests without the page's token, with another token, from another origin or through
// another host name are refused. body is a call that would be seen if it got through.
export async function checkRefusals(page, address, body) {
  const origin = new URL(address).origin;
  const token = new URL(address).pathname.split('/')[1];
  const otherToken = token.replace(/^./, (c) => (c === 'a' ? 'b' : 'a'));
  const refused = [
    await fetch(`${origin}/mossfeather/call`, { method: 'POST', body }),
    await fetch(`${origin}/${otherToken}/mossfeather/call`, { method: 'POST', body }),
    await fetch(`${origin}/${otherToken}/`),
    await fetch(`${origin}/${token}/mossfeather/call`, {
      method: 'POST', headers: { Origin: 'http://example.com' }, body,
    }),
  ];
  check(refused.every((r) => r.status === 403),
        'requests without the token, with another token or from another origin get 403');
  const throughOtherHost = await page.evaluate(async ([target, payload]) => {
    try {
      const r = await fetch(target, { method: 'POST', body: payload, headers: { 'Content-Type': 'text/plain' } });
      return r.status;
    } catch {
      return 'blocked';
    }
  }, [`http://localhost:${new URL(address).port}/${token}/mossfeather/call`, body]);
  check(throughOtherHost === 403 || throughOtherHost === 'blocked',
        `a call through another host name is refused (${throughOtherHost})`);
}

// The open page of a host that has ended (since the time `since`, in ms) says so and how
// to start it again, and its controls are disabled.
export async function checkEnded(page, since, what) {
  await page.waitForSelector('#ended:not([hidden])', { timeout: 20000 });
  const after = Date.now() - since;
  const text = await page.locator('#ended').textContent();
  const enabled = await page.evaluate(() => Array.from(
    document.querySelectorAll('main button, main input, main select, header input')).filter((c) => !c.disabled).length);
  check(/^Mossfeather has ended/.test(text) && /start Mossfeather from the application menu/.test(text) && enabled === 0,
        `${what}: the page says that the application has ended, ${after} ms later, and how to start it; ` +
        `no control is enabled (${enabled})`);
  return after;
}
