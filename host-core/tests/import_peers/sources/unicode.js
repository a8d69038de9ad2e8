// Text outside ASCII before and between imports: offsets are bytes here.
const grüße = "Grüße aus Köln — ½ ✓";
const emoji = "🎉🎉 parties 🎈";
import { ü } from "./ümlaut.js";
import { 日本 } from "./日本語/モジュール.js";
const ϱ = 2 * Math.PI;
export { 猫 } from "./🐈.js";
const later = () => import("./😀/later.js");
export const λ = (x) => x / ϱ / 2;
export { grüße, emoji, later, ü, 日本 };
