// The window shell as the page sees it, played by the test: every ipc:// call of the page is
// answered here. Handlers may be replaced per test; each answers a value or throws a Reject.
export class Reject {
  constructor(text) {
    this.text = text;
  }
}

export function createMockShell() {
  const shell = {
    identity: null,
    tools: [],
    releases: {},
    installed: {},
    calls: [],
    listeners: [],
    opened: [],
    restarts: 0,
    overrides: {},
  };

  const defaults = {
    read_user_identity_command: () => {
      if (!shell.identity) throw new Reject("razur.json not found");
      return shell.identity;
    },
    save_user_identity_command: ({ request }) => {
      shell.identity = { user_id: request.userId, email: request.email, token: request.token };
      return null;
    },
    delete_user_identity_command: () => {
      shell.identity = null;
      return null;
    },
    check_server_health_command: () => ({ serverUp: true, error: null }),
    get_tools_command: () => shell.tools,
    check_tool_installed_command: ({ request }) => shell.installed[request.prefix] ?? null,
    get_releases_command: ({ request }) => ({ data: shell.releases[request.prefix] ?? [], error: null }),
    install_from_server_command: ({ request }) => {
      const tool = shell.tools.find((t) => t.prefix === request.prefix);
      shell.installed[request.prefix] = tool?.version ?? null;
      return null;
    },
    uninstall_tool_command: ({ request }) => {
      if (shell.installed[request.prefix] == null) {
        throw new Reject(
          `No installation found for: ${request.prefix}. If this keeps happening, please contact support.`,
        );
      }
      delete shell.installed[request.prefix];
      return null;
    },
    submit_loyalty_command: () => ({ data: null, error: null }),
    "plugin:app|version": () => "1.0.4",
    "plugin:event|listen": ({ event, target, handler }) => {
      const id = (shell.lastListener = (shell.lastListener ?? 0) + 1);
      shell.listeners.push({ id, event, target, handler });
      return id;
    },
    "plugin:event|unlisten": ({ eventId }) => {
      shell.listeners = shell.listeners.filter((l) => l.id !== eventId);
      return null;
    },
    "plugin:opener|open_url": ({ url }) => {
      shell.opened.push(url);
      return null;
    },
    "plugin:updater|check": () => null,
    "plugin:updater|download": () => 7,
    "plugin:updater|install": () => null,
    "plugin:process|restart": () => {
      shell.restarts += 1;
      return null;
    },
  };

  shell.handle = async (name, bodyText) => {
    let args = {};
    try {
      args = JSON.parse(bodyText || "{}");
    } catch {
      args = {};
    }
    shell.calls.push({ name, args });
    const handler = shell.overrides[name] ?? defaults[name];
    if (!handler) return { status: 400, body: JSON.stringify(`Command ${name} not found`) };
    try {
      const result = await handler(args);
      return { status: 200, body: JSON.stringify(result ?? null) };
    } catch (err) {
      const text = err instanceof Reject ? err.text : String(err);
      return { status: 400, body: JSON.stringify(text) };
    }
  };

  shell.named = (name) => shell.calls.filter((c) => c.name === name);
  // Hands an event to the page, as the shell does, once for each listener the page added for it.
  shell.emit = (page, event, payload) =>
    page.evaluate(
      (messages) => messages.forEach((m) => window.__JORV_IPC__.dispatch(m)),
      shell.listeners
        .filter((l) => l.event === event)
        .map((l) => ({ event, id: l.id, handler: l.handler, payload })),
    );
  return shell;
}

// Runs in the page before its own scripts: routes ipc:// requests to the test's shell.
export const shellInitScript = `(() => {
  const realFetch = window.fetch.bind(window);
  window.fetch = async (input, init) => {
    const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
    if (url.startsWith("ipc://localhost/")) {
      const name = decodeURIComponent(url.slice("ipc://localhost/".length));
      const answer = await window.__shellCall(name, init && init.body ? String(init.body) : "{}");
      return new Response(answer.body, {
        status: answer.status,
        headers: { "Content-Type": "application/json", "Access-Control-Allow-Origin": "*" },
      });
    }
    return realFetch(input, init);
  };
})();`;
