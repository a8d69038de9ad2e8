// Regular expressions and divisions side by side; only the last two lines import.
const r1 = /import x from "re"/;
const r2 = /["'`]/g, r3 = /[/"']import('re')/u;
const r4 = /\/\*/; const r5 = /\*\//;
let x = 10, y = 2, g = 1;
const div1 = x / y / g;
const div2 = (x) / 2 / (y);
const div3 = [x][0] / y, div4 = x++ / 2;
if (x) /import("after-if")/.test("s");
while (false) /export * from "while"/.exec("");
function f() {}
/import("after-function-body")/.test("t");
const o = {} / 2, p = { a: 1 }.a / 2;
const t = typeof /import('typeof')/;
const inTemplate = `${x / y}${/import("in-sub")/.source}`;
const cls = /[/]import('class')[\]]/;
const z = x
/ y / g;
const v = void /import('void')/;
const arrow = () => /import('arrow')/;
export default /import('default')/;
import "./after-regexes.js";
export const lazy = () => import('./lazy-single.js');
