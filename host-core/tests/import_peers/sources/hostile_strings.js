// None of these strings, comments or templates holds an import.
const a = "import x from 'not-a-module'";
const b = 'export * from "nor-this"';
const c = `import('not-dynamic')`;
const d = `outer ${"import y from 'inside-substitution'"} and ${`nested ${`import('deeper')`}`}`;
// import z from "commented";
/* import w from "block-commented";
   export * from "still-commented"; */
/** @example import('jsdoc') */
const e = "escaped \" import q from 'x' \"";
const f = 'line \
import continued from "continued"';
const g = `multi
line ${1 + 2}
import m from "m"
`;
const h = "</script><script type=module>import 'html'</script>";
import real from "./real.js";
export { a, b, c, d, e, f, g, h, real };
