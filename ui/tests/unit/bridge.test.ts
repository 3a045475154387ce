import { afterEach, describe, expect, it, vi } from "vitest";
import { invoke, listen, openUrl } from "../../src/ipc";
import { installFakeShell, Rejection } from "./fakeShell";

afterEach(() => vi.unstubAllGlobals());

describe("invoke", () => {
  it("posts the arguments and resolves with the JSON result", async () => {
    const shell = installFakeShell({ get_tools_command: () => [{ name: "A" }] });
    await expect(invoke("get_tools_command", { request: {} })).resolves.toEqual([{ name: "A" }]);
    const [url, init] = shell.fetchStub.mock.calls[0] as [string, RequestInit];
    expect(url).toBe("ipc://localhost/get_tools_command");
    expect(init.method).toBe("POST");
    expect(JSON.parse(String(init.body))).toEqual({ request: {} });
  });

  it("encodes shell operation names and rejects with the plain text", async () => {
    const shell = installFakeShell({
      "plugin:updater|check": () => {
        throw new Rejection("not granted");
      },
    });
    await expect(invoke("plugin:updater|check")).rejects.toBe("not granted");
    expect(shell.fetchStub.mock.calls[0][0]).toBe("ipc://localhost/plugin%3Aupdater%7Ccheck");
  });

  it("openUrl passes `with` only when given", async () => {
    const shell = installFakeShell({ "plugin:opener|open_url": () => null });
    await openUrl("mailto:a@b");
    await openUrl("https://x", "Safari");
    expect(shell.named("plugin:opener|open_url").map((c) => c.args)).toEqual([
      { url: "mailto:a@b" },
      { url: "https://x", with: "Safari" },
    ]);
  });
});

describe("events", () => {
  it("listens through the shell and hears only its own listeners until it unlistens", async () => {
    const shell = installFakeShell({});
    const seen: unknown[] = [];
    const unlisten = await listen("check-for-updates", (payload) => seen.push(payload));
    expect(shell.named("plugin:event|listen")[0].args).toEqual({
      event: "check-for-updates",
      target: { kind: "Any" },
      handler: expect.any(Number),
    });
    shell.emit("check-for-updates", null);
    // A delivery for a callback the page never gave is dropped.
    window.__JORV_IPC__!.dispatch({ event: "check-for-updates", id: 99, handler: 12345, payload: 1 });
    unlisten();
    await Promise.resolve();
    expect(shell.named("plugin:event|unlisten")[0].args).toEqual({
      event: "check-for-updates",
      eventId: shell.named("plugin:event|listen").length,
    });
    shell.emit("check-for-updates", 2);
    expect(seen).toEqual([null]);
  });

  it("rejects with the shell's refusal and keeps no callback", async () => {
    installFakeShell({
      "plugin:event|listen": () => {
        throw new Rejection("plugin:event|listen not allowed");
      },
    });
    await expect(listen("check-for-updates", () => {})).rejects.toBe(
      "plugin:event|listen not allowed",
    );
  });
});
