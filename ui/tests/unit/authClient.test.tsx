import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flush, installFakeShell, type AuthCall } from "./fakeShell";

type AuthModule = typeof import("../../src/auth/authClient");

const session = (token: string) => ({
  session: { token },
  user: { id: "u1", email: "ann@example.com", name: "Ann Lee", image: null },
});

async function freshClient(): Promise<AuthModule> {
  vi.resetModules();
  return import("../../src/auth/authClient");
}

const settle = async (ms = 0) => {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
    await flush(20);
  });
};

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  vi.setSystemTime(new Date("2026-01-01T00:00:00Z"));
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("authClient", () => {
  it("sends the stored token as bearer, no cookies, and no header without an identity", async () => {
    let identity: { token: string } | null = { token: "tok-1" };
    const shell = installFakeShell(
      {
        read_user_identity_command: () => {
          if (!identity) throw new Error("razur.json not found");
          return identity;
        },
      },
      () => ({ status: 200, body: { success: true } }),
    );
    const { authClient } = await freshClient();
    await authClient.emailOtp.sendVerificationOtp({ email: "a@b", type: "sign-in" });
    identity = null;
    await authClient.signOut();
    const [send, signOut] = shell.authCalls;
    expect(send).toMatchObject({
      path: "/email-otp/send-verification-otp",
      method: "POST",
      body: { email: "a@b", type: "sign-in" },
      credentials: "omit",
    });
    expect(send.headers.authorization).toBe("Bearer tok-1");
    expect(signOut).toMatchObject({ path: "/sign-out", method: "POST" });
    expect(signOut.headers.authorization).toBeUndefined();
  });

  it("reads the session at first use and 10 ms after a sign-in; 500 keeps it, 401 drops it", async () => {
    let answer: { status: number; body: unknown } = { status: 200, body: null };
    const shell = installFakeShell(
      { read_user_identity_command: () => ({ token: "tok-2" }) },
      (call: AuthCall) =>
        call.path === "/get-session" ? answer : { status: 200, body: { token: "tok-2", user: {} } },
    );
    const { authClient, useSession } = await freshClient();
    const { result } = renderHook(() => useSession());
    await settle(1);
    const reads = () => shell.authCalls.filter((c) => c.path === "/get-session").length;
    expect(reads()).toBe(1);
    expect(result.current.data).toBeNull();

    answer = { status: 200, body: session("tok-2") };
    await authClient.signIn.emailOtp({ email: "ann@example.com", otp: "123456" });
    await settle(9);
    expect(reads()).toBe(1);
    await settle(1);
    expect(reads()).toBe(2);
    expect(result.current.data?.session.token).toBe("tok-2");

    answer = { status: 500, body: { code: "SERVER_ERROR" } };
    await authClient.updateUser({ customerName: "Ann" } as never);
    await settle(10);
    expect(reads()).toBe(3);
    expect(result.current.data?.session.token).toBe("tok-2");

    answer = { status: 401, body: { code: "UNAUTHORIZED" } };
    await authClient.signOut();
    await settle(10);
    expect(reads()).toBe(4);
    expect(result.current.data).toBeNull();
  });

  it("reads again when the page becomes visible, at most once in 5 seconds and never offline", async () => {
    const shell = installFakeShell({ read_user_identity_command: () => ({ token: "t" }) }, () => ({
      status: 200,
      body: session("t"),
    }));
    const { useSession } = await freshClient();
    renderHook(() => useSession());
    await settle(1);
    const reads = () => shell.authCalls.filter((c) => c.path === "/get-session").length;
    const before = reads();
    const show = async () => {
      document.dispatchEvent(new Event("visibilitychange"));
      await settle(0);
    };
    await show();
    expect(reads()).toBe(before + 1);
    await settle(4000);
    await show();
    expect(reads()).toBe(before + 1);
    await settle(1000);
    window.dispatchEvent(new Event("offline"));
    await show();
    expect(reads()).toBe(before + 1);
    window.dispatchEvent(new Event("online"));
    await settle(0);
    expect(reads()).toBe(before + 2);
  });

  // A service that takes the request and never answers, or answers its head and never its body:
  // the exchange waits until the request is aborted, as a browser's fetch does.
  const stalled = (head: boolean) =>
    vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
      const url = String(input instanceof Request ? input.url : input);
      if (url.startsWith("ipc://")) return new Response(JSON.stringify({ token: "t" }));
      const signal = init?.signal;
      if (!head) {
        return new Promise<never>((_, reject) =>
          signal?.addEventListener("abort", () => reject(signal.reason)),
        );
      }
      const body = new ReadableStream({
        start: (stream) => signal?.addEventListener("abort", () => stream.error(signal.reason)),
      });
      return new Response(body, { status: 200, headers: { "Content-Type": "application/json" } });
    });

  it.each([
    ["no answer", false],
    ["a head without its body", true],
  ])("ends send, sign-in and the session read after 30 s of %s", async (_, head) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.stubGlobal("fetch", stalled(head));
    const { authClient, useSession, AUTH_DEADLINE_MS } = await freshClient();
    expect(AUTH_DEADLINE_MS).toBe(30_000);
    const outcome = (promise: Promise<unknown>) => {
      const seen = { settled: false, error: undefined as unknown };
      promise.then(
        () => (seen.settled = true),
        (err) => Object.assign(seen, { settled: true, error: err }),
      );
      return seen;
    };
    const send = outcome(authClient.emailOtp.sendVerificationOtp({ email: "a@b", type: "sign-in" }));
    const verify = outcome(authClient.signIn.emailOtp({ email: "a@b", otp: "123456" }));
    const { result } = renderHook(() => useSession());
    await settle(1);
    expect(result.current).toMatchObject({ data: null });

    await settle(AUTH_DEADLINE_MS - 100);
    expect([send.settled, verify.settled]).toEqual([false, false]);
    expect(authClient.$store.atoms.session.get()).toMatchObject({ isPending: true, error: null });

    await settle(200);
    for (const call of [send, verify]) {
      expect(call.settled).toBe(true);
      expect(call.error).toMatchObject({ name: "TimeoutError" });
    }
    expect(authClient.$store.atoms.session.get()).toMatchObject({
      data: null,
      isPending: false,
      error: { name: "TimeoutError" },
    });
  });
});
