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

export const authClient = createAuthClient({
  baseURL: AUTH_BASE_URL,
  plugins: [
    emailOTPClient(),
    inferAdditionalFields({ user: { customerName: { type: "string", required: false } } }),
  ],
  fetchOptions: {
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
