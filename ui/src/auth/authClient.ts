import { createAuthClient } from "better-auth/react";
import { emailOTPClient, inferAdditionalFields } from "better-auth/client/plugins";
import { AUTH_BASE_URL } from "../config";
import { invoke } from "../ipc";

export interface AuthUser {
  id: string;
  email: string;
  name: string;
  image?: string | null;
  customerName?: string | null;
}

export interface AuthSession {
  user: AuthUser;
  session: { token: string };
}

interface StoredIdentity {
  user_id?: string;
  email?: string;
  token?: string;
}

// The bearer token is the stored identity's, read afresh before every request.
export async function storedToken(): Promise<string> {
  try {
    const identity = await invoke<StoredIdentity | null>("read_user_identity_command", {});
    return typeof identity?.token === "string" ? identity.token : "";
  } catch {
    return "";
  }
}

// How long one exchange with the authentication service may take, from sending the request to the
// last byte of the answer. A service that never answers would otherwise leave Send, Submit and the
// session read waiting for as long as the connection stays open.
export const AUTH_DEADLINE_MS = 30_000;

function timeoutError(ms: number): Error {
  const error = new Error(`The authentication service did not answer within ${ms / 1000} s`);
  error.name = "TimeoutError";
  return error;
}

// Fetches with a deadline over the whole exchange. The answer is read here, before the deadline
// is lifted, because the body of a stalled answer would otherwise never end; an abort by the
// caller (the session state cancels a superseded read) still ends the request at once.
export function fetchWithDeadline(
  ms: number = AUTH_DEADLINE_MS,
  base: typeof fetch = fetch,
): typeof fetch {
  return async (input, init) => {
    const controller = new AbortController();
    const outer = init?.signal;
    const follow = () => controller.abort(outer?.reason);
    if (outer?.aborted) follow();
    else outer?.addEventListener("abort", follow, { once: true });
    const timer = setTimeout(() => controller.abort(timeoutError(ms)), ms);
    try {
      const response = await base(input, { ...init, signal: controller.signal });
      const body = await response.arrayBuffer();
      return new Response(body.byteLength === 0 ? null : body, {
        status: response.status,
        statusText: response.statusText,
        headers: response.headers,
      });
    } finally {
      clearTimeout(timer);
      outer?.removeEventListener("abort", follow);
    }
  };
}

export const authClient = createAuthClient({
  baseURL: AUTH_BASE_URL,
  plugins: [
    emailOTPClient(),
    inferAdditionalFields({ user: { customerName: { type: "string", required: false } } }),
  ],
  fetchOptions: {
    customFetchImpl: fetchWithDeadline(),
    credentials: "omit",
    auth: {
      type: "Bearer",
      // An empty token sends no authorization header at all.
      token: async () => (await storedToken()) || undefined,
    },
  },
});

export function useSession(): { data: AuthSession | null } {
  const state = authClient.useSession();
  return { data: (state.data as unknown as AuthSession | null) ?? null };
}
