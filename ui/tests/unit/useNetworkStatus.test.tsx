import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useNetworkStatus } from "../../src/hooks/useNetworkStatus";
import { flush, installFakeShell, Rejection } from "./fakeShell";

let online = true;

beforeEach(() => {
  vi.useFakeTimers();
  online = true;
  vi.spyOn(navigator, "onLine", "get").mockImplementation(() => online);
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe("useNetworkStatus", () => {
  it("is null until the first check, then follows the health answer every 5 seconds", async () => {
    const answers = [
      { serverUp: true, error: null },
      { serverUp: false, error: null },
    ];
    const shell = installFakeShell({ check_server_health_command: () => answers.shift() });
    const { result } = renderHook(() => useNetworkStatus());
    expect(result.current.networkStatus).toBeNull();
    await act(() => flush(10));
    expect(result.current.networkStatus).toEqual({ online: true, serverUp: true, error: null });

    await act(async () => {
      vi.advanceTimersByTime(4999);
      await flush(10);
    });
    expect(shell.named("check_server_health_command")).toHaveLength(1);
    await act(async () => {
      vi.advanceTimersByTime(1);
      await flush(10);
    });
    expect(shell.named("check_server_health_command")).toHaveLength(2);
    // A server that is down changes nothing but serverUp.
    expect(result.current.networkStatus).toEqual({ online: true, serverUp: false, error: null });
  });

  it("reports offline without calling the shell, and online again at the next check", async () => {
    online = false;
    const shell = installFakeShell({
      check_server_health_command: () => ({ serverUp: true, error: null }),
    });
    const { result } = renderHook(() => useNetworkStatus());
    await act(() => flush(10));
    expect(result.current.networkStatus).toEqual({ online: false, serverUp: null, error: "NO_NETWORK" });
    await act(async () => {
      vi.advanceTimersByTime(5000);
      await flush(10);
    });
    expect(shell.named("check_server_health_command")).toHaveLength(0);
    online = true;
    await act(async () => {
      vi.advanceTimersByTime(5000);
      await flush(10);
    });
    expect(result.current.networkStatus?.online).toBe(true);
  });

  it("counts a failed health command as online with the failure text", async () => {
    installFakeShell({
      check_server_health_command: () => {
        throw new Rejection("boom");
      },
    });
    const { result } = renderHook(() => useNetworkStatus());
    await act(() => flush(10));
    expect(result.current.networkStatus).toEqual({ online: true, serverUp: null, error: "boom" });
    expect(console.error).toHaveBeenCalledWith("Failed to check server health:", "boom");
  });
});
