import type { ReactNode } from "react";
import { act, renderHook, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, Rejection } from "./fakeShell";

const auth = vi.hoisted(() => ({
  session: { user: { id: "u1", email: "a@b", name: "Ann" }, session: { token: "t" } } as unknown,
  signOut: vi.fn(async () => ({ data: null, error: null })),
}));
vi.mock("../../src/auth/authClient", () => ({
  authClient: { useSession: () => ({ data: auth.session }), signOut: auth.signOut },
}));

import { AppProvider, useAppContext } from "../../src/state/AppContext";
import type { AuthSession } from "../../src/auth/authClient";

const reload = vi.fn();
beforeEach(() => {
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  Object.defineProperty(window, "location", { configurable: true, value: { reload } });
  reload.mockClear();
  auth.signOut.mockClear();
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const tool = (prefix: string, version = "2.0") => ({
  name: `Tool ${prefix || "none"}`,
  description: "",
  icon: "box",
  version,
  prefix,
});
const rel = (version: string, latest = false) => ({ version, notes: [], latest, releasedAt: null });

function renderContext() {
  const wrapper = ({ children }: { children: ReactNode }) => (
    <AppProvider sessionData={auth.session as AuthSession}>{children}</AppProvider>
  );
  return renderHook(() => useAppContext(), { wrapper });
}

describe("tool state", () => {
  it("loads states for all tools at once and applies them in one step", async () => {
    const pending: Array<() => void> = [];
    const deferred = <T,>(value: T) => new Promise<T>((resolve) => pending.push(() => resolve(value)));
    const installed: Record<string, string | null> = { A: "1.2", B: "1.0", C: "1.0", D: null };
    const releases: Record<string, unknown> = {
      A: { data: [rel("1.2.0", true)] },
      B: { data: [rel("0.9"), rel("1.0", true), rel("1.1", true)] },
      C: { data: [rel("1.5")] },
      D: { data: null },
    };
    const shell = installFakeShell({
      get_tools_command: () => [tool("A"), tool("B"), tool("C"), tool("D"), tool("")],
      check_tool_installed_command: ({ request }) =>
        deferred(installed[(request as { prefix: string }).prefix]),
      get_releases_command: ({ request }) => deferred(releases[(request as { prefix: string }).prefix]),
    });
    const { result } = renderContext();
    expect(result.current.toolsLoading).toBe(true);
    await waitFor(() => expect(pending).toHaveLength(8));
    expect(shell.named("check_tool_installed_command").map((c) => c.args)).toEqual(
      ["A", "B", "C", "D"].map((prefix) => ({ request: { prefix } })),
    );
    expect(result.current.toolStates.A).toEqual({ installed: null, loading: true });
    pending.slice(0, 7).forEach((resolve) => resolve());
    await act(async () => {});
    expect(result.current.toolStates.A.loading).toBe(true);
    pending[7]();
    await waitFor(() => expect(result.current.toolsLoading).toBe(false));
    expect(result.current.toolStates).toEqual({
      A: { installed: "1.2", loading: false },
      B: { installed: "1.0", loading: false },
      C: { installed: "1.0", loading: false },
      D: { installed: null, loading: false },
    });
    // Exact text comparison; the first entry marked latest counts; no latest, no flag.
    expect(result.current.hasUpdates).toEqual({ A: true, B: false, C: false, D: false });
    expect(result.current.releases.D).toEqual([]);
  });

  it.each([
    ["RATE_LIMITED", "RATE_LIMITED"],
    ["", ""],
    [new TypeError("Load failed"), "Failed to fetch tools"],
  ])("a catalog rejection %j sets toolsError %j and empties the list", async (rejection, expected) => {
    installFakeShell({
      get_tools_command: () => {
        throw rejection instanceof TypeError ? rejection : new Rejection(rejection);
      },
    });
    const { result } = renderContext();
    await waitFor(() => expect(result.current.toolsLoading).toBe(false));
    expect(result.current.toolsError).toBe(expected);
    expect(result.current.tools).toEqual([]);
    expect(auth.signOut).not.toHaveBeenCalled();
  });

  it.each(["UNAUTHORIZED", "HTTP status 401 from server"])(
    "a catalog rejection %j signs out and reloads",
    async (text) => {
      installFakeShell({
        get_tools_command: () => {
          throw new Rejection(text);
        },
      });
      const { result } = renderContext();
      await waitFor(() => expect(reload).toHaveBeenCalledOnce());
      expect(auth.signOut).toHaveBeenCalledOnce();
      expect(result.current.toolsLoading).toBe(true);
    },
  );

  it("updateToolState recomputes the flag only where a latest release exists", async () => {
    installFakeShell({
      get_tools_command: () => [tool("A"), tool("B")],
      check_tool_installed_command: () => "1.0",
      get_releases_command: ({ request }) => ({
        data: (request as { prefix: string }).prefix === "A" ? [rel("2.0", true)] : [rel("1.5")],
        error: null,
      }),
    });
    const { result } = renderContext();
    await waitFor(() => expect(result.current.toolsLoading).toBe(false));
    expect(result.current.hasUpdates).toEqual({ A: true, B: false });
    act(() => result.current.updateToolState("A", { installed: null }));
    expect(result.current.hasUpdates.A).toBe(false);
    act(() => result.current.updateToolState("A", { installed: "1.9" }));
    expect(result.current.hasUpdates.A).toBe(true);
    act(() => result.current.updateToolState("B", { installed: "9.9" }));
    expect(result.current.hasUpdates.B).toBe(false);
    act(() => result.current.updateToolState("Z", { installed: "1" }));
    expect(result.current.toolStates.Z).toEqual({ installed: "1" });
    expect(result.current.toolStates.A).toEqual({ installed: "1.9", loading: false });
  });

  it("with overlapping refreshes the load that ends last decides", async () => {
    const gates: Array<(list: unknown) => void> = [];
    installFakeShell({
      get_tools_command: () => new Promise((resolve) => gates.push(resolve)),
      check_tool_installed_command: () => null,
      get_releases_command: () => ({ data: [], error: null }),
    });
    const { result } = renderContext();
    await waitFor(() => expect(gates).toHaveLength(1));
    gates[0]([tool("A")]);
    await waitFor(() => expect(result.current.toolsLoading).toBe(false));
    act(() => result.current.refreshAll());
    act(() => result.current.refreshAll());
    await waitFor(() => expect(gates).toHaveLength(3));
    expect(result.current.toolsLoading).toBe(true);
    gates[2]([tool("C")]);
    gates[1]([tool("B")]);
    await waitFor(() => expect(result.current.toolsLoading).toBe(false));
    expect(result.current.tools.map((t) => t.prefix)).toEqual(["B"]);
    await waitFor(() => expect(Object.keys(result.current.toolStates)).toEqual(["B"]));
  });

  it("useAppContext outside a provider throws", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => renderHook(() => useAppContext())).toThrow(
      "useAppContext must be used within an AppProvider",
    );
  });
});
