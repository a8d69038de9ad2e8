// A small chart mini app: readings arrive from the parent window and are
// drawn as a line; the state goes back after each new reading.
import { createElement as h, useEffect, useMemo, useState } from "react";
import { createRoot } from "react-dom/client";
import { LineChart, Line, XAxis, YAxis, Tooltip } from "recharts";
import * as format from "./format.js";

const MAX_READINGS = 48;
const parent = window.parent;

function post(message) {
  parent.postMessage(message, "*");
}

function useReadings() {
  const [readings, setReadings] = useState([]);
  useEffect(() => {
    const onMessage = (event) => {
      const data = event.data;
      if (!data || data.type !== "state") return;
      setReadings(Array.isArray(data.state?.readings) ? data.state.readings.slice(-MAX_READINGS) : []);
    };
    window.addEventListener("message", onMessage);
    return () => window.removeEventListener("message", onMessage);
  }, []);
  return [readings, setReadings];
}

function App() {
  const [readings, setReadings] = useReadings();
  const average = useMemo(
    () => (readings.length ? readings.reduce((sum, r) => sum + r.value, 0) / readings.length : 0),
    [readings],
  );
  useEffect(() => post({ type: "ready" }), []);
  const add = () => {
    const next = [...readings, { at: Date.now(), value: Math.round(Math.random() * 100) / 4 }];
    setReadings(next);
    post({ type: "state", state: { readings: next } });
  };
  return h(
    "div",
    { className: "chart" },
    h("p", null, `Average ${format.number(average)} over ${readings.length} readings`),
    h(
      LineChart,
      { width: 320, height: 160, data: readings },
      h(XAxis, { dataKey: "at", tickFormatter: format.time }),
      h(YAxis, null),
      h(Tooltip, null),
      h(Line, { type: "monotone", dataKey: "value", stroke: "#4b7bec", dot: false }),
    ),
    h("button", { onClick: add }, "Add a reading"),
  );
}

createRoot(document.getElementById("root")).render(h(App));
