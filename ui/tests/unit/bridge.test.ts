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
  it("dispatches emitted events to listeners until they unlisten", async () => {
    const seen: unknown[] = [];
    const unlisten = await listen("window-focus", (payload) => seen.push(payload));
    window.__JORV_IPC__!.emit("window-focus", true);
    window.__JORV_IPC__!.emit("check-for-updates", null);
    unlisten();
    window.__JORV_IPC__!.emit("window-focus", false);
    expect(seen).toEqual([true]);
  });
});
