import assert from "node:assert/strict";
import { join } from "node:path";

const TIMEOUT = 5000;

const catalog = [
  { name: "Layer Tools 2", description: "Align and distribute layers", icon: "layers", version: "2.1.0", prefix: "QUVAD" },
];
const releases = {
  QUVAD: [
    { version: "2.1.0", notes: ["Faster alignment"], latest: true, releasedAt: new Date().toISOString() },
    { version: "2.0.0", notes: "First public release", latest: false, releasedAt: "2025-01-05T10:00:00Z" },
  ],
};

function signedIn(shell, auth, email = "ann@example.com") {
  const token = auth.signIn(email);
  shell.identity = { user_id: "user-1", email, token };
  shell.tools = structuredClone(catalog);
  shell.releases = structuredClone(releases);
  shell.installed = { QUVAD: "2.0.0" };
}

// What the web view reports under LANG=C.UTF-8.
const posixLanguage = () => Object.defineProperty(Navigator.prototype, "language", { get: () => "C" });

async function openMain(open, options, init) {
  const page = await open(options);
  if (init) {
    await page.addInitScript(init);
    await page.reload();
  }
  await page.locator(".sidebar").waitFor({ timeout: TIMEOUT });
  await page.evaluate(() => document.fonts.ready);
  return page;
}

// Presses Tab until the focused element matches, keeping the path for the failure message.
async function tabTo(page, matches, limit = 15) {
  const path = [];
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press("Tab");
    const focused = await page.evaluate(() => {
      const el = document.activeElement;
      return { role: el?.getAttribute("role") ?? el?.tagName.toLowerCase(), name: el?.getAttribute("aria-label") ?? el?.textContent?.trim() };
    });
    path.push(`${focused.role}:${focused.name}`);
    if (matches(focused)) return;
  }
  assert.fail(`Tab never reached the control; it went ${path.join(" > ")}`);
}

async function lineBox(locator) {
  return locator.evaluate((el) => {
    const style = getComputedStyle(el);
    return {
      height: el.getBoundingClientRect().height,
      lineHeight: parseFloat(style.lineHeight),
      clipped: el.scrollWidth > el.clientWidth,
      top: el.getBoundingClientRect().top,
      title: el.getAttribute("title"),
    };
  });
}

export const frameFlows = [
  {
    name: "footer stays one line beside the update banner; the keyboard opens a changelog",
    async run({ open, shell, auth, resultsDir }) {
      signedIn(shell, auth);
      shell.overrides["plugin:updater|check"] = () => ({ rid: 3, version: "1.0.5", currentVersion: "1.0.4" });
      for (const colorScheme of ["light", "dark"]) {
        const page = await openMain(open, { colorScheme }, posixLanguage);
        assert.equal(await page.evaluate(() => navigator.language), "C");
        const banner = page.getByTestId("update-banner");
        await banner.waitFor({ timeout: TIMEOUT });
        const footerText = page.getByTestId("footer-text");
        await page.getByText(/^v1\.0\.4 /).waitFor({ timeout: TIMEOUT });

        const notice = await lineBox(footerText);
        const offer = await lineBox(banner);
        for (const [what, box] of [["footer notice", notice], ["update banner", offer]]) {
          assert.ok(Math.abs(box.height - box.lineHeight) < 0.5, `${what} is ${box.height}px high, one line is ${box.lineHeight}px`);
        }
        assert.ok(Math.abs(notice.top - offer.top) < 0.5, "banner and notice share the row");
        assert.equal(notice.clipped, true);
        assert.match(notice.title, /^v1\.0\.4 © \d{4} Jorv Studio\. All rights reserved\.$/);
        await page.screenshot({ path: join(resultsDir, `footer-banner-${colorScheme}.png`) });

        // Keyboard only from here: pick the Updates tab, then reach and open the changelog.
        await tabTo(page, (el) => el.role === "tab" && el.name === "Updates");
        await page.keyboard.press("Enter");
        await page.getByTestId("installed-card-Layer Tools 2").waitFor();
        await tabTo(page, (el) => el.role === "button" && el.name === "Changelog");
        await page.keyboard.press("Enter");
        await page.getByText("2.0.0 [installed]").waitFor({ timeout: TIMEOUT });
        // The tag "C" is refused by Intl: the date is written for en-US.
        await page.getByText("Jan 5, 2025").waitFor();
        await page.waitForTimeout(300);
        await page.screenshot({ path: join(resultsDir, `changelog-keyboard-${colorScheme}.png`) });

        await page.keyboard.press("Enter");
        await page.getByText("2.0.0 [installed]").waitFor({ state: "hidden", timeout: TIMEOUT });
      }
    },
  },
  {
    name: "documentation button and profile editing from the keyboard",
    async run({ open, shell, auth, resultsDir }) {
      // A user of its own: earlier flows rename the shared one.
      signedIn(shell, auth, "kim@example.com");
      const page = await openMain(open, { colorScheme: "light" });
      await page.getByRole("button", { name: "Uninstall" }).waitFor({ timeout: TIMEOUT });
      await tabTo(page, (el) => el.name === "Documentation for Layer Tools 2");
      await page.screenshot({ path: join(resultsDir, "docs-focus.png") });
      await page.keyboard.press("Space");
      for (let i = 0; i < 20 && shell.opened.length === 0; i++) await page.waitForTimeout(50);
      assert.match(shell.opened[0] ?? "", /\/layer-tools-2\/overview$/);

      await page.getByTestId("avatar").focus();
      await page.keyboard.press("Enter");
      const input = page.getByRole("textbox", { name: "Display name" });
      await input.waitFor();
      assert.equal(await input.inputValue(), "");
      assert.equal(await input.getAttribute("placeholder"), "Display name");
      await page.screenshot({ path: join(resultsDir, "profile-placeholder.png") });
    },
  },
  {
    name: "a render fault shows the reload screen, not a blank window",
    async run({ open, shell, auth, resultsDir }) {
      signedIn(shell, auth);
      const page = await openMain(open, { colorScheme: "light" }, () => {
        Date.prototype.toLocaleDateString = () => {
          throw new RangeError("injected fault");
        };
      });
      const errors = [];
      page.on("console", (msg) => msg.type() === "error" && errors.push(msg.text()));
      await page.getByRole("tab", { name: "Updates" }).click();
      await page.getByTestId("installed-card-Layer Tools 2").getByRole("button", { name: "Changelog" }).click();
      await page.getByText("Something went wrong.").waitFor({ timeout: TIMEOUT });
      await page.screenshot({ path: join(resultsDir, "render-fault.png") });
      assert.ok(errors.some((line) => line.startsWith("The window failed to draw:")), errors.join("\n"));
      await page.getByRole("button", { name: "Reload" }).click();
      await page.locator(".sidebar").waitFor({ timeout: TIMEOUT });
    },
  },
];
