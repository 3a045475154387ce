// Writes the page's two logomarks (500 x 500 RGBA PNG, the mark in a light and in a dark ink) from
// the program's one logomark source, config/icons/logomark.svg, with the icon build's renderer, so
// that the page shows the very mark of the window and the menu bar.
//   node scripts/make-logomarks.mjs [path to jorv-icon-render]
// The renderer defaults to the one in ../build; the icons test checks that the images here match
// what the renderer makes of the source.
import { spawnSync } from "node:child_process";
import { fileURLToPath } from "node:url";

const root = new URL("../../", import.meta.url);
const renderer =
  process.argv[2] ?? fileURLToPath(new URL("build/config/icons/jorv-icon-render", root));
const source = fileURLToPath(new URL("config/icons/logomark.svg", root));
const out = fileURLToPath(new URL("ui/src/assets/", root));

const run = spawnSync(renderer, ["--page", source, out], { stdio: "inherit" });
if (run.error) {
  console.error(`cannot run ${renderer} (build the target jorv-icon-render first): ${run.error.message}`);
  process.exit(1);
}
process.exit(run.status ?? 1);
