// "import", "export" and "from" used as names, properties and keys.
import from from "./from.js";
import { from as to } from "./as.js";
import * as ns from "./ns.js";
const obj = { import: 1, export: 2, from: 3 };
obj.import; obj?.import; obj.export;
class Loader {
  import(path) { return path; }
  static from(x) { return x; }
  #import = "./private.js";
}
const loader = new Loader();
loader.import("./method-call.js");
const meta = import.meta.url;
const fromValue = obj.from / 2;
export { from, to, ns, meta, fromValue, loader };
export * from "./star.js";
const dyn1 = import(/* comment */ "./commented-arg.js" /* after */);
const dyn2 = import("./with-options.js", { with: { type: "json" } });
const dyn3 = import('./a.js' + '.map');
const dyn4 = import(`./tpl/${meta}.js`);
const dyn5 = import("./esc\x61ped.js");
const dyn7 = import(
  './multi-line.js'
);
import "./bare-\u0065scape.js";
