// The page's bridge to the window shell: named commands and shell operations travel as POST
// requests on the ipc scheme. Events come only for the listeners that the page added with
// "plugin:event|listen": the shell hands each one to window.__JORV_IPC__.dispatch with the number
// of the page callback it was added with.

type EventHandler = (payload: unknown) => void;

// Which emissions a listener hears: all of them, or those meant for one window.
export type ShellEventTarget = { kind: "Any" } | { kind: "Window"; label: string };

export interface EventMessage {
  event: string;
  id: number;
  handler: number;
  payload: unknown;
}

// The shell's events for the main window gaining and losing the keyboard focus (payload null).
export const FOCUS_GAINED_EVENT = "jorv://focus-gained";
export const FOCUS_LOST_EVENT = "jorv://focus-lost";
export const MAIN_WINDOW: ShellEventTarget = { kind: "Window", label: "main" };

declare global {
  interface Window {
    __JORV_IPC__?: { dispatch(message: EventMessage): void };
  }
}

const callbacks = new Map<number, EventHandler>();
let nextHandler = 1;

function dispatch(message: EventMessage) {
  const handler = callbacks.get(message.handler);
  if (!handler) return;
  try {
    handler(message.payload);
  } catch (err) {
    console.error(`Listener for ${message.event} failed:`, err);
  }
}

if (typeof window !== "undefined") {
  window.__JORV_IPC__ = { ...(window.__JORV_IPC__ ?? {}), dispatch };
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

// Adds a listener in the shell; resolves, once the shell has taken it, with the function that
// removes it, and rejects with the shell's text when the shell refuses it.
export async function listen(
  event: string,
  handler: EventHandler,
  target: ShellEventTarget = { kind: "Any" },
): Promise<() => void> {
  const number = nextHandler++;
  callbacks.set(number, handler);
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", { event, target, handler: number });
  } catch (err) {
    callbacks.delete(number);
    throw err;
  }
  return () => {
    if (!callbacks.delete(number)) return;
    invoke("plugin:event|unlisten", { event, eventId }).catch(() => {
      // The callback is gone already; a listener the shell kept hears nothing on this page.
    });
  };
}

export function openUrl(url: string, withApp?: string): Promise<void> {
  const args: Record<string, unknown> = { url };
  if (withApp !== undefined) args.with = withApp;
  return invoke<void>("plugin:opener|open_url", args);
}
