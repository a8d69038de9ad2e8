// Number and time formatting for small dashboards.
const units = ["", "k", "M", "G"];

export function number(value, digits = 1) {
  let unit = 0;
  while (Math.abs(value) >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit++;
  }
  return value.toFixed(digits).replace(/\.0+$/, "") + units[unit];
}

export function time(at) {
  const date = new Date(at);
  const pad = (n) => String(n).padStart(2, "0");
  return `${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

export const percent = (part, whole) => (whole === 0 ? 0 : (part / whole) * 100);

export function ratio(a, b) {
  return a / b / 2;
}

export default { number, time, percent };
