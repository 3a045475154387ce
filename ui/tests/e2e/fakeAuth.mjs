// A small stand-in for the vendor's authentication service below "/auth": one-time codes by
// e-mail, sessions by bearer token, display name and sign-out. No cookies.
import http from "node:http";
import { randomBytes } from "node:crypto";

export const GOOD_CODE = "123456";
const MAX_ATTEMPTS = 3;

export function startFakeAuth() {
  const state = {
    codes: new Map(), // email -> { code, attempts }
    sessions: new Map(), // token -> email
    issued: [], // every token ever handed out, to check the console for leaks
    users: new Map(), // email -> user
    requests: [],
    // Per-test overrides: path -> (req, body) => {status, body} | {hang: true} | undefined;
    // a hanging request is taken and never answered.
    overrides: new Map(),
  };

  const userFor = (email) => {
    let user = state.users.get(email);
    if (!user) {
      user = {
        id: `user-${state.users.size + 1}`,
        email,
        name: "Ann Lee",
        image: null,
        customerName: "",
        emailVerified: true,
      };
      state.users.set(email, user);
    }
    return user;
  };

  const sessionFor = (req) => {
    const header = req.headers.authorization ?? "";
    const token = header.startsWith("Bearer ") ? header.slice(7) : "";
    const email = state.sessions.get(token);
    return email ? { token, user: state.users.get(email) } : null;
  };

  const newSession = (email) => {
    const token = randomBytes(16).toString("hex");
    state.sessions.set(token, email);
    state.issued.push(token);
    return token;
  };

  function route(req, path, body) {
    const override = state.overrides.get(path);
    const custom = override?.(req, body);
    if (custom) return custom;
    switch (path) {
      case "/get-session": {
        const found = sessionFor(req);
        if (!found) return { status: 200, body: null };
        return {
          status: 200,
          body: { session: { token: found.token, userId: found.user.id }, user: found.user },
        };
      }
      case "/email-otp/send-verification-otp": {
        if (!body?.email || !String(body.email).includes("@")) {
          return { status: 400, body: { code: "INVALID_EMAIL", message: "Invalid email" } };
        }
        state.codes.set(body.email, { code: GOOD_CODE, attempts: 0 });
        return { status: 200, body: { success: true } };
      }
      case "/sign-in/email-otp": {
        const entry = state.codes.get(body?.email);
        if (!entry) return { status: 400, body: { code: "OTP_EXPIRED", message: "OTP expired" } };
        if (entry.attempts >= MAX_ATTEMPTS) {
          return { status: 403, body: { code: "TOO_MANY_ATTEMPTS", message: "Too many attempts" } };
        }
        if (body.otp !== entry.code) {
          entry.attempts += 1;
          if (entry.attempts >= MAX_ATTEMPTS) {
            return { status: 403, body: { code: "TOO_MANY_ATTEMPTS", message: "Too many attempts" } };
          }
          return { status: 400, body: { code: "INVALID_OTP", message: "Invalid OTP" } };
        }
        state.codes.delete(body.email);
        const user = userFor(body.email);
        return { status: 200, body: { token: newSession(body.email), user } };
      }
      case "/update-user": {
        const found = sessionFor(req);
        if (!found) return { status: 401, body: { code: "UNAUTHORIZED", message: "Unauthorized" } };
        Object.assign(found.user, body ?? {});
        return { status: 200, body: { status: true } };
      }
      case "/sign-out": {
        const found = sessionFor(req);
        if (found) state.sessions.delete(found.token);
        return { status: 200, body: { success: true } };
      }
      default:
        return { status: 404, body: { code: "NOT_FOUND", message: "Not found" } };
    }
  }

  const server = http.createServer((req, res) => {
    const cors = {
      "Access-Control-Allow-Origin": "*",
      "Access-Control-Allow-Headers": "authorization, content-type",
      "Access-Control-Allow-Methods": "GET, POST, OPTIONS",
    };
    if (req.method === "OPTIONS") {
      res.writeHead(204, cors);
      res.end();
      return;
    }
    let raw = "";
    req.on("data", (chunk) => (raw += chunk));
    req.on("end", () => {
      const url = new URL(req.url, "http://localhost");
      const path = url.pathname.replace(/^\/auth/, "");
      let body;
      try {
        body = raw ? JSON.parse(raw) : undefined;
      } catch {
        body = undefined;
      }
      state.requests.push({
        method: req.method,
        path,
        authorization: req.headers.authorization ?? null,
        cookie: req.headers.cookie ?? null,
        body,
      });
      const answer = route(req, path, body);
      if (answer.hang) return;
      res.writeHead(answer.status, { ...cors, "Content-Type": "application/json" });
      res.end(answer.body === undefined ? "" : JSON.stringify(answer.body));
    });
  });

  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      resolve({
        state,
        origin: `http://127.0.0.1:${port}`,
        // Signs a user in directly, as if a code had been entered; returns the session token.
        signIn(email) {
          userFor(email);
          return newSession(email);
        },
        close: () =>
          new Promise((done) => {
            server.close(done);
            server.closeAllConnections();
          }),
      });
    });
  });
}
