import assert from "node:assert/strict";
import { join } from "node:path";

const TIMEOUT = 5000;
// The project's focus ring: 1 px of ember, shade 4 in the light scheme and 6 in the dark one.
const RING_COLOUR = { light: "rgb(197, 48, 25)", dark: "rgb(240, 95, 63)" };
// Non-text contrast that a focus indicator needs against what it is drawn on.
const MIN_CONTRAST = 3;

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

// Room around a control for a ring drawn outside its edge.
const PAD = 5;

// The area of a control and its surroundings, on whole pixels.
async function area(locator) {
  const b = await locator.boundingBox();
  assert.ok(b, "the control has a box");
  const x = Math.floor(b.x) - PAD;
  const y = Math.floor(b.y) - PAD;
  return {
    x,
    y,
    width: Math.ceil(b.x + b.width) + PAD - x,
    height: Math.ceil(b.y + b.height) + PAD - y,
    // The control's own box inside the area.
    inner: { left: b.x - x, top: b.y - y, right: b.x + b.width - x, bottom: b.y + b.height - y },
  };
}

async function pixels(page, locator, clip) {
  const { x, y, width, height } = clip ?? (await area(locator));
  return page.screenshot({ clip: { x, y, width, height }, animations: "disabled" });
}

// RGBA bytes of a PNG, decoded by the page itself.
async function decode(page, png) {
  const data = await page.evaluate(async (base64) => {
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const context = canvas.getContext("2d");
    context.drawImage(bitmap, 0, 0);
    return Array.from(context.getImageData(0, 0, bitmap.width, bitmap.height).data);
  }, png.toString("base64"));
  return Uint8Array.from(data);
}

const parseRgb = (text) => text.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);
const luminance = (rgb) => {
  const [r, g, b] = rgb.map((v) => {
    const c = v / 255;
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
};
const contrast = (a, b) => {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
};

// Finds the ring in the focused pixels (the ring's colour where the resting control showed
// something else) and checks its contrast against what each of those pixels showed before: the
// colours it is drawn on. A ring outside the control is judged outside its box only, since the
// control may itself change (a field's underline takes the ring's colour).
async function checkRingContrast(page, label, clip, before, after, ring, inside) {
  const [was, now] = [await decode(page, before), await decode(page, after)];
  const near = (i, rgb) => Math.max(...rgb.map((v, k) => Math.abs(now[i + k] - v))) <= 8;
  const under = new Map();
  for (let y = 0; y < clip.height; y++) {
    for (let x = 0; x < clip.width; x++) {
      const inBox = x >= clip.inner.left && x < clip.inner.right && y >= clip.inner.top && y < clip.inner.bottom;
      if (inBox && !inside) continue;
      const i = (y * clip.width + x) * 4;
      if (!near(i, ring)) continue;
      const old = [was[i], was[i + 1], was[i + 2]];
      if (old.every((v, k) => v === now[i + k])) continue;
      const key = old.join(",");
      under.set(key, (under.get(key) ?? 0) + 1);
    }
  }
  assert.ok(under.size > 0, `${label}: no ring pixels found`);
  for (const [key, count] of under) {
    const ratio = contrast(ring, key.split(",").map(Number));
    assert.ok(
      ratio >= MIN_CONTRAST,
      `${label}: the ring rgb(${ring}) has ${ratio.toFixed(2)}:1 against rgb(${key}) under ${count} of its pixels`,
    );
  }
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

const schemeOf = (page) =>
  page.evaluate(() => document.documentElement.getAttribute("data-mantine-color-scheme"));

// Tab onto the control draws the ring: its pixels differ from the unfocused control's, and the
// ring keeps its contrast against everything under it. The switch takes the focus on its hidden
// input and draws the ring on its track (`drawn`).
async function ringOnTab(page, label, control, drawn = control) {
  await drawn.waitFor({ timeout: TIMEOUT });
  await rest(page);
  const clip = await area(drawn);
  const before = await pixels(page, drawn, clip);
  await tabOnto(page, control);
  await page.waitForTimeout(250);
  const after = await pixels(page, drawn, clip);
  assert.ok(!before.equals(after), `${label}: keyboard focus draws nothing`);
  const ring = await outline(drawn);
  const scheme = await schemeOf(page);
  assert.deepEqual(ring, { style: "solid", width: "1px", color: RING_COLOUR[scheme] }, `${label}: the ring is the project's`);
  const inside = await drawn.evaluate((el) => parseFloat(getComputedStyle(el).outlineOffset) < 0);
  await checkRingContrast(page, `${label} (${scheme})`, clip, before, after, parseRgb(ring.color), inside);
}

// Tab from the last control goes on to the first one and Shift+Tab from the first back to the
// last, both drawing the ring: the Tab cycle has no stop outside the page's controls.
async function tabGoesRound(page, label, first, last) {
  await tabOnto(page, last);
  await page.keyboard.press("Tab");
  assert.equal(await first.evaluate((el) => el === document.activeElement), true, `${label}: Tab from the last control`);
  assert.notEqual((await outline(first)).style, "none", `${label}: the first control shows the ring`);
  await page.keyboard.press("Shift+Tab");
  assert.equal(await last.evaluate((el) => el === document.activeElement), true, `${label}: Shift+Tab from the first control`);
}

// Walks the whole Tab cycle from the focused control back to it: every stop is a control that is
// on screen and shows the ring.
async function everyStopVisible(page, label, limit = 40) {
  const start = await page.evaluateHandle(() => document.activeElement);
  const stops = [];
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press("Tab");
    const stop = await page.evaluate((startEl) => {
      const el = document.activeElement;
      const shown = el?.matches(".mantine-Switch-input") ? el.nextElementSibling : el;
      const r = shown?.getBoundingClientRect();
      return {
        back: el === startEl,
        name: el?.getAttribute("aria-label") || el?.textContent?.trim() || el?.getAttribute("placeholder") || el?.tagName,
        page: el === document.body || el === document.documentElement || el === null,
        onScreen: !!r && r.width > 0 && r.height > 0 && r.right > 0 && r.bottom > 0 && r.left < innerWidth && r.top < innerHeight,
        ring: !!shown && getComputedStyle(shown).outlineStyle !== "none",
      };
    }, start);
    if (stop.back) return stops;
    stops.push(stop.name);
    assert.ok(!stop.page && stop.onScreen && stop.ring, `${label}: Tab stop ${stops.join(" > ")} is not a visible control`);
  }
  assert.fail(`${label}: Tab never came back to where it started: ${stops.join(" > ")}`);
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
        const emailField = page.getByPlaceholder("Purchase email");

        await ringOnTab(page, "e-mail field", emailField);
        await ringOnTab(page, "Send", button("Send verification code"));
        await ringOnTab(page, "We got you", page.getByRole("link", { name: "We got you" }));
        await ringOnTab(page, "loyalty link", button("Get your loyalty discount"));
        await tabGoesRound(page, "e-mail step", emailField, button("Get your loyalty discount"));
        await everyStopVisible(page, "e-mail step");
        await tabOnto(page, emailField);
        await page.screenshot({ path: join(resultsDir, `focus-email-${colorScheme}.png`) });

        // The loyalty form's fields, and its controls once it can be sent.
        await button("Get your loyalty discount").click();
        const fields = ["Order number", "Order name", "Email"].map((name) => [name, page.getByLabel(name)]);
        for (const [name, field] of fields) await ringOnTab(page, `${name} field`, field);
        await fields[0][1].fill("1042");
        await fields[1][1].fill("Ann");
        await fields[2][1].fill("ann@example.com");
        const permission = page.getByLabel("I have permission to use these details");
        await permission.check();
        await ringOnTab(page, "permission checkbox", permission);
        await ringOnTab(page, "Prove my loyalty", button("Prove my loyalty"));
        await ringOnTab(page, "Cancel", button("Cancel"));
        await tabGoesRound(page, "loyalty form", fields[0][1], button("Prove my loyalty"));
        await everyStopVisible(page, "loyalty form");
        await tabOnto(page, fields[1][1]);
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

        for (let i = 0; i < 6; i++) await ringOnTab(page, `code cell ${i + 1}`, cells.nth(i));
        await ringOnTab(page, "Submit", button("Submit"));
        await ringOnTab(page, "Go back", button("Go back"));
        await tabGoesRound(page, "code step", cells.first(), button("Go back"));
        await everyStopVisible(page, "code step");
        await tabOnto(page, cells.nth(2));
        await page.screenshot({ path: join(resultsDir, `focus-code-${colorScheme}.png`) });
        await page.clock.runFor(61_000);
        await ringOnTab(page, "Resend", button("Resend"));
        await tabGoesRound(page, "code step with Resend", cells.first(), button("Go back"));
        await tabOnto(page, button("Resend"));
        await page.screenshot({ path: join(resultsDir, `focus-sign-in-${colorScheme}.png`) });
        await noRingOnClick(page, "Submit", button("Submit"), { samePixels: false });
      }
    },
  },
  {
    name: "after Resend the first code cell takes the typed code; after a refused resend the e-mail field",
    async run({ open, auth }) {
      const page = await open({ clock: true });
      const button = (name) => page.getByRole("button", { name, exact: true });
      const emailField = page.getByPlaceholder("Purchase email");
      const cells = page.locator('[data-testid="sign-in-screen"] input[inputmode="numeric"]');
      const hasFocus = (locator) => locator.evaluate((el) => el === document.activeElement);
      await emailField.fill("ann@example.com");
      await button("Send verification code").click();
      await page.getByText("We've emailed you a code.").waitFor({ timeout: TIMEOUT });

      // A refused resend returns to the e-mail step: the e-mail field takes the focus, and Enter
      // there sends again.
      await page.clock.runFor(61_000);
      auth.state.overrides.set("/email-otp/send-verification-otp", () => ({
        status: 500,
        body: { code: "INTERNAL_SERVER_ERROR", message: "down" },
      }));
      await button("Resend").click();
      await page.locator('[data-icon="mail-warning"]').waitFor({ timeout: TIMEOUT });
      assert.equal(await hasFocus(emailField), true, "the e-mail field has the focus after a refused resend");
      assert.equal(await emailField.inputValue(), "ann@example.com");
      auth.state.overrides.clear();
      await page.keyboard.press("Enter");
      await page.getByText("We've emailed you a code.").waitFor({ timeout: TIMEOUT });
      assert.equal(await hasFocus(cells.first()), true, "the first code cell has the focus after Send");

      // Too many attempts disables the cells; the resend has to enable them before they can
      // take the focus. Resend by keyboard, as a user who then types the code would.
      for (let i = 0; i < 3; i++) await button("Submit").click();
      await page.getByText("Sorry! Too many attempts.").waitFor({ timeout: TIMEOUT });
      await page.clock.runFor(61_000);
      await tabOnto(page, button("Resend"));
      await page.keyboard.press("Enter");
      await page.getByText("We've emailed you a code. Resend in 60s").waitFor({ timeout: TIMEOUT });
      assert.equal(await hasFocus(cells.first()), true, "the first code cell has the focus after Resend");
      await page.keyboard.type("123456");
      const typed = await cells.evaluateAll((inputs) => inputs.map((input) => input.value).join(""));
      assert.equal(typed, "123456", "the typed digits are in the cells");
      await page.keyboard.press("Enter");
      await page.locator(".sidebar").waitFor({ timeout: TIMEOUT });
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
        const restart = page.getByTestId("update-banner").getByRole("button", { name: "restart" });
        await ringOnTab(page, "scheme switch", scheme.locator("input"), scheme.locator(".mantine-Switch-track"));
        await tabGoesRound(page, "main view", scheme.locator("input"), restart);
        await everyStopVisible(page, "main view");
        await ringOnTab(page, "Tools tab", page.getByRole("tab", { name: "Tools" }));
        await ringOnTab(page, "Refresh", page.getByRole("button", { name: "Refresh" }));
        await ringOnTab(page, "Uninstall", card("Layer Tools 2").getByRole("button", { name: "Uninstall", exact: true }));
        await ringOnTab(page, "Install", card("Font Collector").getByRole("button", { name: "Install", exact: true }));
        await ringOnTab(page, "restart", restart);
        await tabOnto(page, card("Font Collector").getByRole("button", { name: "Install", exact: true }));
        await page.screenshot({ path: join(resultsDir, `focus-tools-${colorScheme}.png`) });

        await page.getByRole("tab", { name: "Updates" }).click();
        const installed = page.getByTestId("installed-card-Layer Tools 2");
        await ringOnTab(page, "Update", installed.getByRole("button", { name: "Update to 2.1.0" }));

        await page.getByRole("tab", { name: "Loyalty" }).click();
        const loyalty = page.getByTestId("tab-loyalty");
        for (const name of ["Order number", "Order name", "Email"]) {
          await ringOnTab(page, `Loyalty tab's ${name} field`, loyalty.getByLabel(name));
        }
        await loyalty.getByLabel("Order number").fill("1042");
        await loyalty.getByLabel("Order name").fill("Ann");
        await loyalty.getByLabel("Email").fill("ann@example.com");
        await loyalty.getByLabel("I have permission to use these details").check();
        await ringOnTab(page, "Prove my loyalty", loyalty.getByRole("button", { name: "Prove my loyalty" }));

        await page.getByTestId("avatar").click();
        await ringOnTab(page, "display name field", page.getByLabel("Display name"));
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
