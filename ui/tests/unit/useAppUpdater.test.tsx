import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import toast from "react-hot-toast";
import { useAppUpdater } from "../../src/hooks/useAppUpdater";
import { FOCUS_GAINED_EVENT, FOCUS_LOST_EVENT, MAIN_WINDOW } from "../../src/ipc";
import { flush, installFakeShell, Rejection } from "./fakeShell";

type FakeShell = ReturnType<typeof installFakeShell>;
const emit = (shell: FakeShell, event: string, target?: typeof MAIN_WINDOW) =>
  act(async () => {
    shell.emit(event, null, target);
    await flush(20);
  });
const focus = (shell: FakeShell, gained: boolean) =>
  emit(shell, gained ? FOCUS_GAINED_EVENT : FOCUS_LOST_EVENT, MAIN_WINDOW);
const advance = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
    await flush(20);
  });

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  vi.setSystemTime(new Date("2026-01-01T00:00:00Z"));
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("useAppUpdater", () => {
  it("skips unforced checks within five minutes of the last answered check", async () => {
    const shell = installFakeShell({ "plugin:updater|check": () => null });
    renderHook(() => useAppUpdater());
    await advance(0);
    const checks = () => shell.named("plugin:updater|check").length;
    expect(checks()).toBe(1);
    await advance(299_999);
    await focus(shell, true);
    expect(checks()).toBe(1);
    await advance(1);
    await focus(shell, false);
    expect(checks()).toBe(1);
    await focus(shell, true);
    expect(checks()).toBe(2);
    // The hourly tick comes 3,300,000 ms after that check: it runs.
    await advance(3_300_000);
    expect(checks()).toBe(3);
  });

  it("a failed check does not count, so the next focus checks at once", async () => {
    let fail = true;
    const shell = installFakeShell({
      "plugin:updater|check": () => {
        if (fail) throw new Rejection("offline");
        return null;
      },
    });
    const errorToast = vi.spyOn(toast, "error");
    renderHook(() => useAppUpdater());
    await advance(0);
    fail = false;
    await focus(shell, true);
    expect(shell.named("plugin:updater|check")).toHaveLength(2);
    expect(errorToast).not.toHaveBeenCalled();
  });

  it("downloads a found update, shows the banner, and installs then restarts", async () => {
    const shell = installFakeShell({
      "plugin:updater|check": () => ({ rid: 4, version: "1.0.5", currentVersion: "1.0.4" }),
      "plugin:updater|download": () => 9,
      "plugin:updater|install": () => {
        throw new Rejection("bad signature");
      },
      "plugin:process|restart": () => null,
    });
    const { result } = renderHook(() => useAppUpdater());
    await advance(0);
    expect(result.current.updateReady).toBe(true);
    expect(shell.named("plugin:updater|download")[0].args).toMatchObject({ rid: 4 });
    await act(() => result.current.installAndRelaunch());
    expect(shell.named("plugin:updater|install")[0].args).toEqual({ updateRid: 4, bytesRid: 9 });
    expect(shell.named("plugin:process|restart")).toHaveLength(1);
  });

  it("a forced check joins the running one and reports its outcome once", async () => {
    const gate: Array<(v: unknown) => void> = [];
    const shell = installFakeShell({
      "plugin:updater|check": () => new Promise((resolve) => gate.push(resolve)),
    });
    const successToast = vi.spyOn(toast, "success");
    renderHook(() => useAppUpdater());
    await advance(0);
    await emit(shell, "check-for-updates");
    expect(shell.named("plugin:updater|check")).toHaveLength(1);
    gate[0](null);
    await advance(0);
    expect(successToast).toHaveBeenCalledTimes(1);
    expect(successToast).toHaveBeenCalledWith("You\u2019re on the latest version.", expect.anything());

    // Forced checks ignore the gap; a failed download is reported as a failed check.
    installFakeShell({
      "plugin:updater|check": () => ({ rid: 1 }),
      "plugin:updater|download": () => {
        throw new Rejection("disk full");
      },
    });
    const errorToast = vi.spyOn(toast, "error");
    await emit(shell, "check-for-updates");
    await advance(0);
    expect(errorToast).toHaveBeenCalledWith("Couldn\u2019t check for updates.", expect.anything());
  });

  it("listens through the shell for the menu's event and the main window's focus", async () => {
    const shell = installFakeShell({ "plugin:updater|check": () => null });
    const { unmount } = renderHook(() => useAppUpdater());
    await advance(0);
    expect(shell.named("plugin:event|listen").map((c) => [c.args.event, c.args.target])).toEqual([
      ["check-for-updates", { kind: "Any" }],
      [FOCUS_GAINED_EVENT, { kind: "Window", label: "main" }],
      [FOCUS_LOST_EVENT, { kind: "Window", label: "main" }],
    ]);
    // Focus of another window is not the main window's.
    await advance(300_000);
    await emit(shell, FOCUS_GAINED_EVENT, { kind: "Window", label: "other" });
    expect(shell.named("plugin:updater|check")).toHaveLength(1);
    unmount();
    await advance(0);
    expect(shell.named("plugin:event|unlisten")).toHaveLength(3);
    expect(shell.listeners).toEqual([]);
  });

  it("restarts even with no update kept", async () => {
    const shell = installFakeShell({ "plugin:updater|check": () => null, "plugin:process|restart": () => null });
    const { result } = renderHook(() => useAppUpdater());
    await advance(0);
    await act(() => result.current.installAndRelaunch());
    expect(shell.named("plugin:updater|install")).toHaveLength(0);
    expect(shell.named("plugin:process|restart")).toHaveLength(1);
  });
});
