// The page's bridge to the window shell: named commands and shell operations travel as POST
// requests on the ipc scheme; events arrive through window.__JORV_IPC__.emit.

type EventHandler = (payload: unknown) => void;

declare global {
  interface Window {
    __JORV_IPC__?: { emit(event: string, payload: unknown): void };
  }
}

const handlers = new Map<string, Set<EventHandler>>();

function dispatch(event: string, payload: unknown) {
  const set = handlers.get(event);
  if (!set) return;
  for (const handler of [...set]) {
    try {
      handler(payload);
    } catch (err) {
      console.error(`Listener for ${event} failed:`, err);
    }
  }
}

if (typeof window !== "undefined") {
  window.__JORV_IPC__ = { ...(window.__JORV_IPC__ ?? {}), emit: dispatch };
}

function parseBody(text: string): unknown {
  if (text === "") return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

// Resolves with the command's JSON result; rejects with the rejection text (a string).
export async function invoke<T = unknown>(
  name: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  const response = await fetch(`ipc://localhost/${encodeURIComponent(name)}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(args),
  });
  const value = parseBody(await response.text());
  if (response.ok) return value as T;
  throw typeof value === "string" ? value : JSON.stringify(value);
}

// Registers an event handler; resolves with the function that removes it.
export async function listen(event: string, handler: EventHandler): Promise<() => void> {
  let set = handlers.get(event);
  if (!set) {
    set = new Set();
    handlers.set(event, set);
  }
  const own: EventHandler = (payload) => handler(payload);
  set.add(own);
  return () => {
    handlers.get(event)?.delete(own);
  };
}

export function openUrl(url: string, withApp?: string): Promise<void> {
  const args: Record<string, unknown> = { url };
  if (withApp !== undefined) args.with = withApp;
  return invoke<void>("plugin:opener|open_url", args);
}
