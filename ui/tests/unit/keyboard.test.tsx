import { screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell } from "./fakeShell";
import { renderUi } from "./render";

const auth = vi.hoisted(() => ({
  session: { user: { id: "u1", email: "a@b", name: "", image: null }, session: { token: "t" } } as unknown,
}));
vi.mock("../../src/auth/authClient", () => ({
  authClient: { useSession: () => ({ data: auth.session }), signOut: vi.fn(), updateUser: vi.fn() },
}));

import { AppProvider } from "../../src/state/AppContext";
import { ToolsTab } from "../../src/components/ToolsTab";
import { UpdatesTab } from "../../src/components/UpdatesTab";
import { MainPanel } from "../../src/components/MainPanel";
import type { AuthSession } from "../../src/auth/authClient";

const grid = { name: "Grid", description: "Lays out", icon: "box", version: "2.0", prefix: "GRD" };

// The first render loads the UI kit and icons; on a busy machine that alone can take seconds.
vi.setConfig({ testTimeout: 20_000 });

beforeEach(() => {
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

function renderWith(ui: JSX.Element) {
  const shell = installFakeShell({
    get_tools_command: () => [grid],
    check_tool_installed_command: () => "2.0",
    get_releases_command: () => ({
      data: [{ version: "2.0", notes: ["Stable"], latest: true, releasedAt: null }],
      error: null,
    }),
    "plugin:opener|open_url": () => null,
    "plugin:app|version": () => "1.0.4",
  });
  renderUi(<AppProvider sessionData={auth.session as AuthSession}>{ui}</AppProvider>);
  return shell;
}

describe("keyboard", () => {
  it("Tab reaches the Changelog button; Enter opens and Space closes it", async () => {
    const user = userEvent.setup();
    renderWith(<UpdatesTab />);
    const card = await screen.findByTestId("installed-card-Grid");
    const control = within(card).getByRole("button", { name: "Changelog" });
    expect(control).toHaveAttribute("aria-expanded", "false");
    await user.tab();
    expect(control).toHaveFocus();
    await user.keyboard("{Enter}");
    await waitFor(() => expect(control).toHaveAttribute("aria-expanded", "true"));
    expect(within(card).getByText("- Stable")).toBeVisible();
    await user.keyboard(" ");
    await waitFor(() => expect(control).toHaveAttribute("aria-expanded", "false"));
  });

  it.each([["{Enter}"], [" "]])("the documentation button opens the address on %j", async (key) => {
    const user = userEvent.setup();
    const shell = renderWith(<ToolsTab />);
    const docs = await screen.findByRole("button", { name: "Documentation for Grid" });
    await user.tab();
    await user.tab();
    expect(docs).toHaveFocus();
    await user.keyboard(key);
    await waitFor(() => expect(shell.named("plugin:opener|open_url")).toHaveLength(1));
    expect(shell.named("plugin:opener|open_url")[0].args.url).toMatch(/\/grid\/overview$/);
  });
});

describe("profile editing", () => {
  it("labels the display-name field and shows a placeholder while it is empty", async () => {
    const user = userEvent.setup();
    renderWith(<MainPanel nav="tools" handleClick={() => {}} updateReady={false} onInstall={() => {}} />);
    await user.click(screen.getByTestId("avatar"));
    const input = screen.getByRole("textbox", { name: "Display name" });
    expect(input).toHaveValue("");
    expect(input).toHaveAttribute("placeholder", "Display name");
  });
});

describe("main panel header", () => {
  it("Enter and Space pick a tab and open or close the profile editing", async () => {
    const user = userEvent.setup();
    const handleClick = vi.fn();
    renderWith(<MainPanel nav="tools" handleClick={handleClick} updateReady={false} onInstall={() => {}} />);
    const updates = screen.getByRole("tab", { name: "Updates" });
    await user.tab();
    await user.tab();
    expect(updates).toHaveFocus();
    await user.keyboard("{Enter}");
    expect(handleClick).toHaveBeenLastCalledWith("updates");
    await user.tab();
    await user.keyboard(" ");
    expect(handleClick).toHaveBeenLastCalledWith("loyalty");

    const avatar = screen.getByRole("button", { name: "Edit profile" });
    avatar.focus();
    await user.keyboard("{Enter}");
    expect(screen.getByRole("textbox", { name: "Display name" })).toBeInTheDocument();
    await user.keyboard(" ");
    expect(screen.queryByRole("textbox", { name: "Display name" })).toBeNull();
    expect(screen.getByRole("tab", { name: "Tools" })).toBeInTheDocument();
  });
});
