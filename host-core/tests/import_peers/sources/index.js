/* Re-exports of a small package: every form a package entry uses. */
export * from "./format.js";
export * as charts from "./charts/index.js";
export { default as format, number as formatNumber } from "./format.js";
export { store } from './store.js';
export {} from "./side-effect.js";
export { "string name" as alias } from "./names.js";
export const version = "1.0.0";
export default function entry() {
  return import("./lazy.js");
}
import "./polyfills.js";
import def, * as everything from "@scope/pkg/sub/path.js";
import defaultOnly, { named } from "pkg@1.2.3/es2020/pkg.mjs";
import json from "./data.json" with { type: "json" };
export { def, everything, defaultOnly, named, json };
