import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import toast from "react-hot-toast";
import { installFakeShell, Rejection } from "./fakeShell";
import { renderUi } from "./render";

const auth = vi.hoisted(() => ({
  session: { user: { id: "u1", email: "a@b", name: "Ann" }, session: { token: "t" } } as unknown,
}));
vi.mock("../../src/auth/authClient", () => ({
  authClient: { useSession: () => ({ data: auth.session }), signOut: vi.fn() },
}));

import { AppProvider } from "../../src/state/AppContext";
import { docsAddress, ToolsTab } from "../../src/components/ToolsTab";
import { notesText, UpdatesTab } from "../../src/components/UpdatesTab";
import type { AuthSession } from "../../src/auth/authClient";

beforeEach(() => {
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const grid = { name: "Grid", description: "Lays out", icon: "box", version: "2.0", prefix: "GRD" };

function renderTab(tab: JSX.Element) {
  return renderUi(<AppProvider sessionData={auth.session as AuthSession}>{tab}</AppProvider>);
}

describe("ToolsTab", () => {
  it.each([
    ["the check finds nothing", null, false],
    ["the check finds an empty version", "", true],
    ["the check fails", new Rejection("boom"), false],
  ])("a failed install when %s cleans up and shows Install", async (_case, found, removes) => {
    let installed: string | null = null;
    const shell = installFakeShell({
      get_tools_command: () => [grid],
      check_tool_installed_command: () => {
        if (shell.named("install_from_server_command").length === 0) return installed;
        if (found instanceof Rejection) throw found;
        return found;
      },
      get_releases_command: () => ({ data: [], error: null }),
      install_from_server_command: () => {
        throw new Rejection("Disk full. If this keeps happening, please contact support.");
      },
      uninstall_tool_command: () => null,
    });
    const errorToast = vi.spyOn(toast, "error");
    renderTab(<ToolsTab />);
    fireEvent.click(await screen.findByRole("button", { name: "Install" }));
    await waitFor(() =>
      expect(errorToast).toHaveBeenCalledWith(
        "Failed to install Grid\nDisk full. If this keeps happening, please contact support.",
        expect.anything(),
      ),
    );
    await waitFor(() => expect(shell.named("check_tool_installed_command")).toHaveLength(2));
    await waitFor(() => expect(shell.named("uninstall_tool_command")).toHaveLength(removes ? 1 : 0));
    expect(screen.getByRole("button", { name: "Install" })).toBeInTheDocument();
    installed = "x";
  });

  it("installs, records the catalog version, uninstalls, and keeps Uninstall after a failed uninstall", async () => {
    let failUninstall = false;
    const shell = installFakeShell({
      get_tools_command: () => [grid],
      check_tool_installed_command: () => null,
      get_releases_command: () => ({ data: [], error: null }),
      install_from_server_command: () => null,
      uninstall_tool_command: () => {
        if (failUninstall) throw new Rejection("Busy. If this keeps happening, please contact support.");
        return null;
      },
    });
    const successToast = vi.spyOn(toast, "success");
    const errorToast = vi.spyOn(toast, "error");
    renderTab(<ToolsTab />);
    fireEvent.click(await screen.findByRole("button", { name: "Install" }));
    expect(await screen.findByRole("button", { name: "Uninstall" })).toBeInTheDocument();
    expect(successToast).toHaveBeenCalledWith("Grid successfully installed.", expect.anything());
    failUninstall = true;
    fireEvent.click(screen.getByRole("button", { name: "Uninstall" }));
    await waitFor(() =>
      expect(errorToast).toHaveBeenCalledWith(
        "Failed to uninstall Grid\nBusy. If this keeps happening, please contact support.",
        expect.anything(),
      ),
    );
    expect(screen.getByRole("button", { name: "Uninstall" })).toBeInTheDocument();
    failUninstall = false;
    fireEvent.click(screen.getByRole("button", { name: "Uninstall" }));
    expect(await screen.findByRole("button", { name: "Install" })).toBeInTheDocument();
    expect(shell.named("uninstall_tool_command")).toHaveLength(2);
  });

  it("starts one command per tool at a time", async () => {
    let finish: (v: unknown) => void = () => {};
    const shell = installFakeShell({
      get_tools_command: () => [grid],
      check_tool_installed_command: () => null,
      get_releases_command: () => ({ data: [], error: null }),
      install_from_server_command: () => new Promise((resolve) => (finish = resolve)),
    });
    renderTab(<ToolsTab />);
    const button = await screen.findByRole("button", { name: "Install" });
    fireEvent.click(button);
    fireEvent.click(button);
    await waitFor(() => expect(shell.named("install_from_server_command")).toHaveLength(1));
    finish(null);
    expect(await screen.findByRole("button", { name: "Uninstall" })).toBeInTheDocument();
  });

  it.each([
    ["", "No tools found."],
    ["SERVER_ERROR", "Error loading tools.\nPlease try refreshing or restarting the app."],
  ])("a load error %j shows %j", async (error, text) => {
    installFakeShell({
      get_tools_command: () => {
        throw new Rejection(error);
      },
    });
    renderTab(<ToolsTab />);
    await waitFor(() => expect(screen.getByTestId("tab-message").textContent).toBe(text));
  });

  it("builds documentation addresses from the slug", () => {
    expect(docsAddress("  Über-Grid! ")).toMatch(/\/ber-grid\/overview$/);
  });
});

describe("UpdatesTab and Changelog", () => {
  const releases = [
    { version: "3.0", notes: ["Faster", "Smaller"], latest: true, releasedAt: null },
    { version: "2.5", notes: "One fix", latest: false, releasedAt: null },
    { version: "2.0", notes: [], latest: false, releasedAt: null },
    { version: "1.0", notes: [], latest: false, releasedAt: null },
  ];

  function setup(installed: string, install: () => unknown = () => null) {
    return installFakeShell({
      get_tools_command: () => [grid, { ...grid, name: "Ghost", prefix: "" }],
      check_tool_installed_command: () => installed,
      get_releases_command: () => ({ data: releases, error: null }),
      install_from_server_command: install,
    });
  }

  it("marks bullets and highlights the lines down to the installed release", async () => {
    setup("2.0");
    renderTab(<UpdatesTab />);
    const card = await screen.findByTestId("installed-card-Grid");
    expect(within(card).getByText("Update available")).toBeInTheDocument();
    fireEvent.click(within(card).getByText("Changelog"));
    const changelog = await screen.findByTestId("changelog-GRD");
    const bullets = [...changelog.querySelectorAll("[data-bullet]")].map((b) => b.getAttribute("data-bullet"));
    expect(bullets).toEqual(["star", "loader", "check", "clock-fading"]);
    const titles = within(changelog).getAllByTestId("release-title").map((t) => t.textContent);
    expect(titles).toEqual(["3.0 [latest]", "2.5", "2.0 [installed]", "1.0"]);
    const items = changelog.querySelectorAll(".mantine-Timeline-item");
    const lit = [...items].map((item) => item.hasAttribute("data-line-active"));
    expect(lit).toEqual([true, true, false, false]);
    expect(screen.queryByTestId("installed-card-Ghost")).toBeNull();
  });

  it("updates to the latest release; a rejected update keeps the offer", async () => {
    let fail = true;
    const shell = setup("2.0", () => {
      if (fail) throw new Rejection("Nope.");
      return null;
    });
    const successToast = vi.spyOn(toast, "success");
    renderTab(<UpdatesTab />);
    const button = await screen.findByRole("button", { name: "Update to 3.0" });
    fireEvent.click(button);
    await waitFor(() => expect(shell.named("install_from_server_command")).toHaveLength(1));
    expect(await screen.findByRole("button", { name: "Update to 3.0" })).toBeInTheDocument();
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "Update to 3.0" }));
    expect(await screen.findByText("Up to date")).toBeInTheDocument();
    expect(successToast).toHaveBeenCalledWith("Grid updated to v3.0.", expect.anything());
    expect(screen.queryByRole("button", { name: /Update to/ })).toBeNull();
  });

  it("says so when nothing is installed", async () => {
    setup("");
    renderTab(<UpdatesTab />);
    await waitFor(() =>
      expect(screen.getByTestId("tab-message").textContent).toBe("No tools installed.\nWhat are you waiting for?"),
    );
  });

  it.each([
    [["a", "b"], "- a\n- b"],
    ["one", "- one"],
    [[], ""],
  ])("notes %j read %j", (notes, text) => expect(notesText(notes)).toBe(text));
});
