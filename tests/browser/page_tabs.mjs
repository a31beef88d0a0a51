// The tabs of a running Chromium, reached on its DevTools port, that show the page at an
// address, and how many of them have the page's event stream open. Prints "<tabs> <open>".
//   node page_tabs.mjs DEVTOOLS_PORT PAGE_ADDRESS
import { loadPlaywright } from './harness.mjs';

const [port, address] = process.argv.slice(2);
const playwright = await loadPlaywright();
const browser = await playwright.chromium.connectOverCDP(`http://127.0.0.1:${port}`,
                                                          { timeout: 20000 });
let tabs = 0;
let open = 0;
for (const context of browser.contexts()) {
  for (const page of context.pages()) {
    if (!page.url().startsWith(address)) continue;
    tabs += 1;
    const state = await page
      .evaluate(() => document.documentElement.dataset.mossfeatherEvents)
      .catch(() => undefined);
    if (state === 'open') open += 1;
  }
}
console.log(`${tabs} ${open}`);
// Leaves the browser running: only this connection to it ends.
process.exit(0);
