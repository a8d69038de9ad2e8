import { h } from "preact";

export default function FeedingLog() {
  const [fed, setFed] = useSynced("fed", 7);
  return (
    <stack>
      <row>
        <text bold>Feedings</text>
        <badge>day {fed}</badge>
      </row>
      <text muted>1:1:1, every morning</text>
      <button onClick={() => setFed(fed + 1)}>Fed it</button>
    </stack>
  );
}
