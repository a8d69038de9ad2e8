// A tiny store with subscriptions, lazy plug-ins and a regular-expression
// router; the imports at the end of the file are still hoisted.
const listeners = new Set();
let state = { route: "/", items: [] };

const routes = [
  [/^\/$/, "home"],
  [/^\/items\/(\d+)\/?$/, "item"],
  [/^\/search\?q=([^&#]*)/i, "search"],
];

export function route(path) {
  for (const [pattern, name] of routes) {
    const match = pattern.exec(path);
    if (match) return { name, params: match.slice(1) };
  }
  return { name: "missing", params: [] };
}

export const store = {
  get: () => state,
  set(next) {
    state = typeof next === "function" ? next(state) : next;
    listeners.forEach((listener) => listener(state));
  },
  subscribe(listener) {
    listeners.add(listener);
    return () => listeners.delete(listener);
  },
};

export async function plugin(name) {
  switch (name) {
    case "csv":
      return (await import("./plugins/csv.js")).default;
    case "xlsx":
      return (await import(`./plugins/xlsx.js`)).default;
    default:
      return import("./plugins/" + name + ".js");
  }
}

const half = state.items.length / 2, quarter = half / 2;
const tag = (strings, ...values) => strings.raw.join("|") + values.length;
export const label = tag`items: ${half} / ${quarter}`;

import { produce } from "immer";
export const update = (recipe) => store.set((s) => produce(s, recipe));
