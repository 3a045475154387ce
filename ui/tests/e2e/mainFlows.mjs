import assert from "node:assert/strict";
import { join } from "node:path";
import { Reject } from "./mockShell.mjs";

const TIMEOUT = 5000;

const catalog = [
  { name: "Layer Tools 2", description: "Align and distribute layers", icon: "layers", version: "2.1.0", prefix: "QUVAD" },
  { name: "Font Collector", description: "Collect a project's fonts", icon: "type", version: "1.4.0", prefix: "ZOMEL" },
  { name: "Mystery", description: "Icon unknown to the set", icon: "no-such-icon-name", version: "0.1", prefix: "MYST" },
];
const releases = {
  QUVAD: [
    { version: "2.1.0", notes: ["Faster alignment", "New distribute modes"], latest: true, releasedAt: new Date().toISOString() },
    { version: "2.0.0", notes: "First public release", latest: false, releasedAt: "2025-01-05T10:00:00Z" },
    { version: "1.0.0", notes: [], latest: false, releasedAt: "2024-06-01T10:00:00Z" },
  ],
  ZOMEL: [{ version: "1.4.0", notes: ["Stable"], latest: true, releasedAt: "2025-02-01T00:00:00Z" }],
};

function signedIn(shell, auth, email = "ann@example.com") {
  const token = auth.signIn(email);
  shell.identity = { user_id: "user-1", email, token };
  shell.tools = structuredClone(catalog);
  shell.releases = structuredClone(releases);
  return token;
}

async function openMain(open, options) {
  const page = await open(options);
  await page.locator(".sidebar").waitFor({ timeout: TIMEOUT });
  return page;
}

const card = (page, name) => page.getByTestId(`tool-card-${name}`);
const tab = (page, label) => page.getByRole("tab", { name: label });

export const mainFlows = [
  {
    name: "tools tab: install, failed install with clean-up, uninstall, docs link",
    async run({ open, shell, auth, resultsDir }) {
      signedIn(shell, auth);
      const page = await openMain(open);
      const layers = card(page, "Layer Tools 2");
      await layers.getByRole("button", { name: "Install" }).click();
      await page.getByText("Layer Tools 2 successfully installed.").waitFor({ timeout: TIMEOUT });
      await page.waitForTimeout(500);
      await page.screenshot({ path: join(resultsDir, "toast.png") });
      await layers.getByRole("button", { name: "Uninstall" }).waitFor();
      assert.equal(shell.installed.QUVAD, "2.1.0");

      await layers.getByRole("button", { name: "Uninstall" }).click();
      await page.getByText("Layer Tools 2 successfully uninstalled.").waitFor({ timeout: TIMEOUT });
      await layers.getByRole("button", { name: "Install" }).waitFor();

      // A failed install leaves a partial installation that the check finds and the card removes.
      shell.overrides.install_from_server_command = ({ request }) => {
        shell.installed[request.prefix] = "";
        throw new Reject("Archive is damaged. If this keeps happening, please contact support.");
      };
      const fonts = card(page, "Font Collector");
      await fonts.getByRole("button", { name: "Install" }).click();
      await page.getByText("Failed to install Font Collector").waitFor({ timeout: TIMEOUT });
      await page.getByText("Archive is damaged. If this keeps happening, please contact support.").waitFor();
      await page.waitForFunction(() => true);
      for (let i = 0; i < 50 && shell.named("uninstall_tool_command").length < 2; i++) {
        await page.waitForTimeout(50);
      }
      assert.deepEqual(shell.named("uninstall_tool_command").at(-1).args, { request: { prefix: "ZOMEL" } });
      assert.equal(shell.installed.ZOMEL, undefined);
      await fonts.getByRole("button", { name: "Install" }).waitFor();

      // The unknown icon name draws nothing (only the button and docs icons); the card still works.
      await card(page, "Layer Tools 2").locator("svg.lucide-layers").waitFor();
      assert.equal(await card(page, "Layer Tools 2").locator("svg.lucide").count(), 3);
      assert.equal(await card(page, "Mystery").locator("svg.lucide").count(), 2);
      await card(page, "Layer Tools 2").getByLabel("Documentation for Layer Tools 2").click();
      for (let i = 0; i < 20 && shell.opened.length === 0; i++) await page.waitForTimeout(50);
      assert.match(shell.opened[0], /^https:\/\/.+\/layer-tools-2\/overview$/);
    },
  },
  {
    name: "updates tab: changelog, update, update mark, screenshots",
    async run({ open, shell, auth, resultsDir }) {
      signedIn(shell, auth);
      shell.installed = { QUVAD: "2.0.0", ZOMEL: "1.4.0" };
      for (const colorScheme of ["light", "dark"]) {
        const page = await openMain(open, { colorScheme });
        await card(page, "Layer Tools 2").getByRole("button", { name: "Uninstall" }).waitFor({ timeout: TIMEOUT });
        await page.evaluate(() => document.fonts.ready);
        await page.waitForTimeout(300);
        await page.screenshot({ path: join(resultsDir, `tools-${colorScheme}.png`) });
        await page.getByTestId("update-mark").waitFor();
        await tab(page, "Updates").click();
        const quvad = page.getByTestId("installed-card-Layer Tools 2");
        await quvad.getByText("Update available").waitFor();
        await page.getByTestId("installed-card-Font Collector").getByText("Up to date").waitFor();
        await quvad.getByText("Changelog").click();
        await page.getByText("2.0.0 [installed]").waitFor();
        await page.getByText("- Faster alignment").waitFor();
        await page.getByText("Today").waitFor();
        await page.waitForTimeout(300);
        await page.screenshot({ path: join(resultsDir, `updates-${colorScheme}.png`) });
        if (colorScheme === "dark") {
          await quvad.getByRole("button", { name: "Update to 2.1.0" }).click();
          await page.getByText("Layer Tools 2 updated to v2.1.0.").waitFor({ timeout: TIMEOUT });
          await quvad.getByText("Up to date").waitFor();
          await page.getByText("2.1.0 [latest] [installed]").waitFor();
          assert.equal(await page.getByTestId("update-mark").count(), 0);
        }
      }
    },
  },
  {
    name: "application update: banner and restart, forced check toasts",
    async run({ open, shell, auth }) {
      signedIn(shell, auth);
      const page = await openMain(open);
      await page.getByText(/^v1\.0\.4 /).waitFor({ timeout: TIMEOUT });
      await shell.emit(page, "check-for-updates", null);
      await page.getByText("You\u2019re on the latest version.").waitFor({ timeout: TIMEOUT });

      shell.overrides["plugin:updater|check"] = () => ({ rid: 3, version: "1.0.5", currentVersion: "1.0.4" });
      await shell.emit(page, "check-for-updates", null);
      const banner = page.getByTestId("update-banner");
      await banner.waitFor({ timeout: TIMEOUT });
      await banner.getByRole("button", { name: "restart" }).click();
      for (let i = 0; i < 20 && shell.restarts === 0; i++) await page.waitForTimeout(50);
      assert.deepEqual(shell.named("plugin:updater|install")[0].args, { updateRid: 3, bytesRid: 7 });
      assert.equal(shell.restarts, 1);

      shell.overrides["plugin:updater|check"] = () => {
        throw new Reject("network down");
      };
      await shell.emit(page, "check-for-updates", null);
      await page.getByText("Couldn\u2019t check for updates.").waitFor({ timeout: TIMEOUT });
      await banner.waitFor();
    },
  },
  {
    name: "profile: rename with a sanitised name, then sign out",
    async run({ open, shell, auth, resultsDir }) {
      signedIn(shell, auth);
      const page = await openMain(open);
      await tab(page, "Loyalty").click();
      await page.getByText("Prove my loyalty").waitFor();
      await page.mouse.move(5, 300);
      await page.screenshot({ path: join(resultsDir, "loyalty-tab.png") });
      const avatar = page.getByTestId("avatar");
      await avatar.getByText("AL").waitFor({ timeout: TIMEOUT });
      await avatar.click();
      const input = page.getByLabel("Display name");
      await page.screenshot({ path: join(resultsDir, "profile-editing.png") });
      await input.fill("  Zoë2 O'Brien!  ");
      assert.equal(await input.inputValue(), "  Zoë O'Brien  ");
      await input.press("Enter");
      await page.getByText("Name successfully updated.").waitFor({ timeout: TIMEOUT });
      await page.mouse.move(5, 300);
      const update = auth.state.requests.find((r) => r.path === "/update-user");
      assert.deepEqual(update.body, { customerName: "Zoë O'Brien" });
      await avatar.getByText("ZO").waitFor({ timeout: TIMEOUT });
      await tab(page, "Tools").waitFor();

      await avatar.hover();
      await avatar.locator("svg.lucide-pen").waitFor();
      await avatar.click();
      await avatar.locator("svg.lucide-x").waitFor();
      await page.getByRole("button", { name: "Log out" }).click();
      await page.getByText("Welcome back").waitFor({ timeout: TIMEOUT });
      assert.equal(shell.identity, null);
      const signOut = auth.state.requests.find((r) => r.path === "/sign-out");
      assert.equal(signOut.authorization, null);
      await page.getByPlaceholder("Purchase email").waitFor();
    },
  },
  {
    name: "a refused catalog signs out and reloads into the sign-in screen",
    async run({ open, shell, auth }) {
      signedIn(shell, auth);
      shell.overrides.get_tools_command = () => {
        throw new Reject("UNAUTHORIZED");
      };
      const page = await open();
      await page.getByText("Welcome back").waitFor({ timeout: TIMEOUT });
      for (let i = 0; i < 40 && !auth.state.requests.some((r) => r.path === "/sign-out"); i++) {
        await page.waitForTimeout(50);
      }
      assert.ok(auth.state.requests.some((r) => r.path === "/sign-out"));
      await page.getByText("Welcome back").waitFor({ timeout: TIMEOUT });
    },
  },
];

mainFlows.push({
  name: "colour-scheme switch persists, context menu suppressed",
  async run({ open, shell, auth }) {
    signedIn(shell, auth);
    const page = await openMain(open, { colorScheme: "light" });
    const scheme = () => page.evaluate(() => document.documentElement.getAttribute("data-mantine-color-scheme"));
    assert.equal(await scheme(), "light");
    await page.locator(".sidebar .mantine-Switch-track").click();
    await page.locator(".sidebar svg.lucide-moon").waitFor();
    await page.waitForFunction(() => document.documentElement.getAttribute("data-mantine-color-scheme") === "dark");
    await page.reload();
    await page.locator(".sidebar").waitFor({ timeout: TIMEOUT });
    assert.equal(await scheme(), "dark");
    const prevented = await page.evaluate(() => {
      const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
      document.body.dispatchEvent(event);
      return event.defaultPrevented;
    });
    assert.equal(prevented, true);
  },
});
