import { vi } from "vitest";

export type CommandHandler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

export class Rejection {
  constructor(public text: unknown) {}
}

export interface AuthCall {
  path: string;
  method: string;
  headers: Record<string, string>;
  body: unknown;
  credentials?: RequestCredentials;
}

interface FakeListener {
  id: number;
  event: string;
  target: { kind: string; label?: string };
  handler: number;
}

// Stubs fetch: ipc:// requests go to the command handlers (throw a Rejection to reject with its
// text), requests below the auth base go to the auth handler. Unless a test gives its own, the
// event operations keep the page's listeners as the shell does, and `emit` delivers an event to
// the listeners that it reaches.
export function installFakeShell(
  commands: Record<string, CommandHandler>,
  auth: (call: AuthCall) => { status: number; body: unknown } = () => ({ status: 200, body: null }),
) {
  const calls: Array<{ name: string; args: Record<string, unknown> }> = [];
  const authCalls: AuthCall[] = [];
  const listeners: FakeListener[] = [];
  let nextListener = 1;
  commands = {
    "plugin:event|listen": (args) => {
      const listener = { ...(args as Omit<FakeListener, "id">), id: nextListener++ };
      listeners.push(listener);
      return listener.id;
    },
    "plugin:event|unlisten": ({ eventId }) => {
      const at = listeners.findIndex((l) => l.id === eventId);
      if (at >= 0) listeners.splice(at, 1);
      return null;
    },
    ...commands,
  };
  const emit = (event: string, payload: unknown, target?: { kind: string; label?: string }) => {
    for (const l of [...listeners]) {
      if (l.event !== event) continue;
      const reaches =
        !target || target.kind === "Any" || l.target.kind === "Any" || l.target.label === target.label;
      if (reaches) window.__JORV_IPC__!.dispatch({ event, id: l.id, handler: l.handler, payload });
    }
  };
  const fetchStub = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
    const request = input instanceof Request ? input : undefined;
    if (url.startsWith("ipc://localhost/")) {
      const name = decodeURIComponent(url.slice("ipc://localhost/".length));
      const args = JSON.parse(String(init?.body ?? "{}"));
      calls.push({ name, args });
      const handler = commands[name];
      if (!handler) return new Response(JSON.stringify(`Command ${name} not found`), { status: 400 });
      try {
        const result = await handler(args);
        return new Response(JSON.stringify(result ?? null), { status: 200 });
      } catch (err) {
        // A TypeError stands for a channel failure: fetch itself rejects.
        if (err instanceof TypeError) throw err;
        const text = err instanceof Rejection ? err.text : String(err);
        return new Response(JSON.stringify(text), { status: 400 });
      }
    }
    const parsed = new URL(url);
    const headers: Record<string, string> = {};
    new Headers(init?.headers ?? request?.headers).forEach((value, key) => (headers[key] = value));
    const rawBody = init?.body ?? (request ? await request.clone().text() : undefined);
    const call: AuthCall = {
      path: parsed.pathname.replace(/^\/auth/, ""),
      method: (init?.method ?? request?.method ?? "GET").toUpperCase(),
      headers,
      body: rawBody ? JSON.parse(String(rawBody)) : undefined,
      credentials: init?.credentials ?? request?.credentials,
    };
    authCalls.push(call);
    const answer = auth(call);
    return new Response(answer.body === undefined ? "" : JSON.stringify(answer.body), {
      status: answer.status,
      headers: { "Content-Type": "application/json" },
    });
  });
  vi.stubGlobal("fetch", fetchStub);
  return {
    calls,
    authCalls,
    fetchStub,
    listeners,
    emit,
    named: (n: string) => calls.filter((c) => c.name === n),
  };
}

export const flush = async (times = 5) => {
  for (let i = 0; i < times; i++) await Promise.resolve();
};
