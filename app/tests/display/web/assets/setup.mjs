// Reads the setup's state, shows it, answers with "continue", and says what
// came back in the title: a module script, so that its own request carries
// the page's Origin.
const say = (text) => {
  document.getElementById("act").textContent = text;
  document.title = text;
};
try {
  const state = await (await fetch("/api/state")).json();
  document.getElementById("state").textContent = JSON.stringify(state);
  const act = await fetch("/api/act", {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ act: "continue" }),
  });
  say(`setup ${state.attempt} ${state.view.screen} act=${act.status}`);
} catch (error) {
  say(`setup failed: ${error}`);
}
