import assert from "node:assert/strict";
import { join } from "node:path";

const TIMEOUT = 5000;
// The project's focus ring: 1 px of ember 6.
const RING = { style: "solid", width: "1px", color: "rgb(240, 95, 63)" };

const catalog = [
  { name: "Layer Tools 2", description: "Align and distribute layers", icon: "layers", version: "2.1.0", prefix: "QUVAD" },
  { name: "Font Collector", description: "Collect a project's fonts", icon: "type", version: "1.4.0", prefix: "ZOMEL" },
];
const releases = {
  QUVAD: [
    { version: "2.1.0", notes: ["Faster alignment"], latest: true, releasedAt: "2025-03-01T00:00:00Z" },
    { version: "2.0.0", notes: [], latest: false, releasedAt: "2025-01-05T10:00:00Z" },
  ],
  ZOMEL: [{ version: "1.4.0", notes: [], latest: true, releasedAt: "2025-02-01T00:00:00Z" }],
};

// The pixels of a control with room around it for a ring drawn outside its edge.
async function pixels(page, locator) {
  const b = await locator.boundingBox();
  assert.ok(b, "the control has a box");
  const pad = 5;
  return page.screenshot({
    clip: { x: b.x - pad, y: b.y - pad, width: b.width + 2 * pad, height: b.height + 2 * pad },
    animations: "disabled",
  });
}

// Leaves the pointer and the focus on nothing, so that the control shows its resting state.
async function rest(page) {
  await page.mouse.move(320, 455);
  await page.evaluate(() => document.activeElement instanceof HTMLElement && document.activeElement.blur());
  await page.waitForTimeout(250);
}

// Presses Tab until `target` holds the focus, keeping the path for the failure message.
async function tabOnto(page, target, limit = 40) {
  const path = [];
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press("Tab");
    if (await target.evaluate((el) => el === document.activeElement)) return;
    path.push(await page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent?.trim()));
  }
  assert.fail(`Tab never reached the control; it went ${path.join(" > ")}`);
}

const outline = (locator) =>
  locator.evaluate((el) => {
    const s = getComputedStyle(el);
    return { style: s.outlineStyle, width: s.outlineWidth, color: s.outlineColor };
  });

// Tab onto the control draws the ring: its pixels differ from the unfocused control's. The switch
// takes the focus on its hidden input and draws the ring on its track (`drawn`).
async function ringOnTab(page, label, control, drawn = control) {
  await drawn.waitFor({ timeout: TIMEOUT });
  await rest(page);
  const before = await pixels(page, drawn);
  await tabOnto(page, control);
  await page.waitForTimeout(250);
  const after = await pixels(page, drawn);
  assert.ok(!before.equals(after), `${label}: keyboard focus draws nothing`);
  assert.deepEqual(await outline(drawn), RING, `${label}: the ring is the project's`);
}

// A click focuses the control without a ring: the pixels stay those of the unfocused control.
async function noRingOnClick(page, label, control, { samePixels = true } = {}) {
  await rest(page);
  const before = await pixels(page, control);
  await control.click();
  await page.mouse.move(320, 455);
  await page.waitForTimeout(250);
  assert.equal(await control.evaluate((el) => el === document.activeElement), true, `${label} took the focus`);
  assert.equal((await outline(control)).style, "none", `${label}: a click drew a ring`);
  if (samePixels) assert.ok(before.equals(await pixels(page, control)), `${label}: a click changed its look`);
}

export const focusFlows = [
  {
    name: "focus ring on the sign-in and loyalty controls; the first code cell after Send",
    async run({ open, resultsDir }) {
      for (const colorScheme of ["light", "dark"]) {
        const page = await open({ colorScheme, clock: true });
        await page.getByText("Welcome back").waitFor({ timeout: TIMEOUT });
        await page.evaluate(() => document.fonts.ready);
        const button = (name) => page.getByRole("button", { name, exact: true });

        await ringOnTab(page, "Send", button("Send verification code"));
        await ringOnTab(page, "We got you", page.getByRole("link", { name: "We got you" }));
        await ringOnTab(page, "loyalty link", button("Get your loyalty discount"));

        // The loyalty form's controls, once it can be sent.
        await button("Get your loyalty discount").click();
        await page.getByLabel("Order number").fill("1042");
        await page.getByLabel("Order name").fill("Ann");
        await page.getByLabel("Email").fill("ann@example.com");
        const permission = page.getByLabel("I have permission to use these details");
        await permission.check();
        await ringOnTab(page, "permission checkbox", permission);
        await ringOnTab(page, "Prove my loyalty", button("Prove my loyalty"));
        await ringOnTab(page, "Cancel", button("Cancel"));
        await tabOnto(page, button("Prove my loyalty"));
        await page.screenshot({ path: join(resultsDir, `focus-loyalty-${colorScheme}.png`) });
        await button("Cancel").click();

        // Send by pointer: the code cells take the typed digits without another click.
        await page.getByPlaceholder("Purchase email").fill("ann@example.com");
        await button("Send verification code").click();
        await page.getByText("We've emailed you a code.").waitFor({ timeout: TIMEOUT });
        const cells = page.locator('[data-testid="sign-in-screen"] input[inputmode="numeric"]');
        assert.equal(await cells.first().evaluate((el) => el === document.activeElement), true, "the first code cell has the focus");
        await page.keyboard.type("12");
        assert.equal(await cells.nth(0).inputValue(), "1");
        assert.equal(await cells.nth(1).inputValue(), "2");

        await ringOnTab(page, "Submit", button("Submit"));
        await ringOnTab(page, "Go back", button("Go back"));
        await page.clock.runFor(61_000);
        await ringOnTab(page, "Resend", button("Resend"));
        await page.screenshot({ path: join(resultsDir, `focus-sign-in-${colorScheme}.png`) });
        await noRingOnClick(page, "Submit", button("Submit"), { samePixels: false });
      }
    },
  },
  {
    name: "focus ring on the main view's controls, none after a click",
    async run({ open, shell, auth, resultsDir }) {
      const token = auth.signIn("ann@example.com");
      shell.identity = { user_id: "user-1", email: "ann@example.com", token };
      shell.tools = structuredClone(catalog);
      shell.releases = structuredClone(releases);
      shell.overrides["plugin:updater|check"] = () => ({ rid: 3, version: "1.0.5", currentVersion: "1.0.4" });
      for (const colorScheme of ["light", "dark"]) {
        shell.installed = { QUVAD: "2.0.0" };
        const page = await open({ colorScheme });
        await page.locator(".sidebar").waitFor({ timeout: TIMEOUT });
        await page.getByTestId("update-banner").waitFor({ timeout: TIMEOUT });
        await page.evaluate(() => document.fonts.ready);
        const card = (name) => page.getByTestId(`tool-card-${name}`);

        const scheme = page.locator(".sidebar .mantine-Switch-root");
        await ringOnTab(page, "scheme switch", scheme.locator("input"), scheme.locator(".mantine-Switch-track"));
        await ringOnTab(page, "Tools tab", page.getByRole("tab", { name: "Tools" }));
        await ringOnTab(page, "Refresh", page.getByRole("button", { name: "Refresh" }));
        await ringOnTab(page, "Uninstall", card("Layer Tools 2").getByRole("button", { name: "Uninstall", exact: true }));
        await ringOnTab(page, "Install", card("Font Collector").getByRole("button", { name: "Install", exact: true }));
        await ringOnTab(page, "restart", page.getByTestId("update-banner").getByRole("button", { name: "restart" }));
        await tabOnto(page, card("Font Collector").getByRole("button", { name: "Install", exact: true }));
        await page.screenshot({ path: join(resultsDir, `focus-tools-${colorScheme}.png`) });

        await page.getByRole("tab", { name: "Updates" }).click();
        const installed = page.getByTestId("installed-card-Layer Tools 2");
        await ringOnTab(page, "Update", installed.getByRole("button", { name: "Update to 2.1.0" }));

        await page.getByRole("tab", { name: "Loyalty" }).click();
        const loyalty = page.getByTestId("tab-loyalty");
        await loyalty.getByLabel("Order number").fill("1042");
        await loyalty.getByLabel("Order name").fill("Ann");
        await loyalty.getByLabel("Email").fill("ann@example.com");
        await loyalty.getByLabel("I have permission to use these details").check();
        await ringOnTab(page, "Prove my loyalty", loyalty.getByRole("button", { name: "Prove my loyalty" }));

        await page.getByTestId("avatar").click();
        await ringOnTab(page, "Log out", page.getByRole("button", { name: "Log out" }));
        await tabOnto(page, page.getByRole("button", { name: "Log out" }));
        await page.screenshot({ path: join(resultsDir, `focus-profile-${colorScheme}.png`) });
        await page.getByTestId("avatar").click();

        await page.getByRole("tab", { name: "Tools" }).click();
        await noRingOnClick(page, "Tools tab", page.getByRole("tab", { name: "Tools" }));
        await noRingOnClick(page, "Refresh", page.getByRole("button", { name: "Refresh" }));
        // Install turns into Uninstall: the same button, found by its place.
        await noRingOnClick(page, "Install", card("Font Collector").getByRole("button").first(), { samePixels: false });
      }
    },
  },
];
