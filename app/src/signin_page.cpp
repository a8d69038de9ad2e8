/*
 * Builds the HTML page that shows a device code while the person confirms it in the browser. The
 * page is three fixed pieces of markup with two values set between them, the user code and then
 * the verification address. Both values go through the escaping first, so that they appear as text
 * and cannot add markup. Without a held code there is no page, only an empty string.
 */
#include "corvane/app/signin_page.hpp"

namespace corvane::app::signin_page {

namespace {

constexpr std::string_view kHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Sign in</title>
<style>
:root {
  color-scheme: light dark;
  --canvas: #f7f6f3;
  --ink: #37352f;
  --muted: #787774;
  --faint: #9b9a97;
  --paper: #fffefc;
}
@media (prefers-color-scheme: dark) {
  :root {
    --canvas: #191919;
    --ink: #d4d2cd;
    --muted: #9b9a97;
    --faint: #6f6e6b;
    --paper: #202020;
  }
}
html, body { height: 100%; margin: 0; }
body {
  display: flex;
  align-items: center;
  justify-content: center;
  background: var(--canvas);
  color: var(--ink);
  font: 15px/1.5 system-ui, -apple-system, "Segoe UI", Roboto, Cantarell, sans-serif;
  cursor: default;
  -webkit-user-select: none;
  user-select: none;
}
main { max-width: 26rem; padding: 2rem; text-align: center; }
h1 { margin: 0 0 .75rem; font-size: 1.3rem; font-weight: 600; }
p { margin: 0 0 1.5rem; color: var(--muted); }
.code {
  display: inline-block;
  padding: .6rem 1.4rem;
  background: var(--paper);
  border-radius: 18px;
  font-family: ui-monospace, "SF Mono", "DejaVu Sans Mono", Menlo, Consolas, monospace;
  font-size: 2rem;
  font-weight: 600;
  letter-spacing: .12em;
  cursor: text;
  -webkit-user-select: text;
  user-select: text;
}
.where { margin-top: 1.25rem; font-size: 12px; color: var(--faint); }
</style>
</head>
<body>
<main>
<h1>Finish signing in</h1>
<p>Your browser is open at the page below. Check that it shows this code, and confirm
it there.</p>
<div class="code">)";

constexpr std::string_view kMiddle = R"(</div>
<div class="where">)";

constexpr std::string_view kTail = R"(</div>
</main>
</body>
</html>
)";

}  // namespace

// Works in one pass over the input, so the ampersand of an entity just written is not escaped
// again: `a<b&c` becomes `a&lt;b&amp;c`. Other bytes, those of multi-byte UTF-8 characters
// included, are copied as they are.
std::string escaped(std::string_view text) {
  std::string out;
  // A lower bound only: each replaced character makes the output longer than the input.
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string waiting(const device_flow::DeviceCode& code) {
  // The order is fixed by the markup: the head ends inside the open code element, the middle
  // closes it and opens the one for the address, and the tail closes the rest.
  std::string page(kHead);
  page += escaped(code.user_code);
  page += kMiddle;
  page += escaped(code.verification_uri);
  page += kTail;
  return page;
}

std::string for_held(const std::optional<device_flow::DeviceCode>& held) {
  return held ? waiting(*held) : std::string();
}

}  // namespace corvane::app::signin_page
