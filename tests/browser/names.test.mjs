// The page's words for the numbers the modules report, from the bundle's names.js and the
// usages.js the build made from the daemon's scan-code table. Argument: the built bundle
// folder.
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

const [bundle] = process.argv.slice(2);
const window = {};
const context = vm.createContext({ window });
for (const file of ['usages.js', 'names.js']) {
  vm.runInContext(fs.readFileSync(path.join(bundle, file), 'utf8'), context);
}
const N = window.MossfeatherNames;

// Application paths as the snapshot carries them: 128 characters, zero-padded.
const padded = (text) => text + '\u0000'.repeat(128 - text.length);
const appPaths = [padded('/usr/bin/zoom'), padded('C:\\Program Files\\Teams\\teams.exe'), padded(''),
                  padded('/opt/tools/'), '', '', '', ''];

const cases = [
  ['a key combination', N.actionName({ type: 0, macros: [224, 6] }, appPaths), 'Key combination Left Control + C'],
  ['a combination with an unreadable code', N.actionName({ type: 0, macros: [null, 4] }, appPaths), 'Key combination A'],
  ['an empty combination', N.actionName({ type: 0, macros: [] }, appPaths), 'Key combination none'],
  ['a meeting action', N.actionName({ type: 1, macros: [] }, appPaths), 'Zoom: mute'],
  ['an action past the table', N.actionName({ type: 200, macros: [] }, appPaths), 'Action 200'],
  ['a path by its file name', N.actionName({ type: 40, macros: [] }, appPaths), 'Open zoom'],
  ['a Windows path', N.actionName({ type: 41, macros: [] }, appPaths), 'Open teams.exe'],
  ['an unset path', N.actionName({ type: 42, macros: [] }, appPaths), 'Open application 3 (not set)'],
  ['a folder path', N.actionName({ type: 43, macros: [] }, appPaths), 'Open tools'],
  ['a path the list lacks', N.actionName({ type: 47, macros: [] }, []), 'Open application 8 (not set)'],
  ['a short label', N.actionLabel({ type: 0, macros: [224, 225, 16] }, appPaths), 'Ctrl + Shift + M'],
  ['a label without its application', N.actionLabel({ type: 16, macros: [] }, appPaths), 'mute'],
  ['a usage that types nothing', N.usageName(0x99), 'Key 0x99 (types nothing)'],
  // The media usages as the daemon types them.
  ['usage 232', N.usageName(232), 'Next track'],
  ['usage 233', N.usageName(233), 'Previous track'],
  ['usage 234', N.usageName(234), 'Stop'],
  ['usage 235', N.usageName(235), 'Play or pause'],
  ['usage 236', N.usageName(236), 'Mute'],
  ['usage 237', N.usageName(237), 'Volume up'],
  ['usage 238', N.usageName(238), 'Volume down'],
  ['usage 239', N.usageName(239), 'Key 0xEF (types nothing)'],
  ['a letter', N.usageName(4), 'A'],
  // Keys whose rows leave out the 0xE0 prefix, and the keypad that shares their last bytes.
  ['Print Screen', N.usageName(0x46), 'Print Screen'],
  ['Right Control', N.usageName(0xE4), 'Right Control'],
  ['AltGr', N.usageName(0xE6), 'Right Alt'],
  ['Home', N.usageName(0x4A), 'Home'],
  ['Up', N.usageName(0x52), 'Up'],
  ['keypad 1', N.usageName(0x59), 'Keypad 1'],
  ['keypad 8', N.usageName(0x60), 'Keypad 8'],
  ['keypad 0', N.usageName(0x62), 'Keypad 0'],
  ['a media key in a combination', N.actionName({ type: 0, macros: [225, 232] }, appPaths),
   'Key combination Left Shift + Next track'],
  ['a macOS layer', N.layerName(9), 'Google Meet (macOS)'],
  ['an unknown layer type', N.layerName(12), 'Layer type 12'],
  ['a state the flow never sets', N.stateWords('reset', 2), 'State 2'],
];
let failed = 0;
for (const [what, got, want] of cases) {
  if (got === want) {
    console.log(`ok: ${what}: ${got}`);
  } else {
    failed += 1;
    console.log(`FAILED: ${what}: ${JSON.stringify(got)}, expected ${JSON.stringify(want)}`);
  }
}
console.log(`${cases.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
