import type { AuthUser } from "../auth/authClient";

export function displayName(user: Pick<AuthUser, "name" | "customerName"> | null | undefined) {
  if (!user) return "";
  return typeof user.customerName === "string" && user.customerName !== ""
    ? user.customerName
    : (user.name ?? "");
}

// Splits at every single space, so a double space yields an empty piece that adds nothing.
export function initials(name: string): string {
  const pieces = name.split(" ");
  if (pieces.length === 1) return Array.from(pieces[0]).slice(0, 2).join("").toUpperCase();
  return pieces
    .slice(0, 2)
    .map((piece) => Array.from(piece)[0] ?? "")
    .join("")
    .toUpperCase();
}

export function sanitizeName(text: string): string {
  return text.replace(/[^\p{L} '-]/gu, "");
}

export function toolSlug(name: string): string {
  return name
    .toLowerCase()
    .trim()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
}

const DAY_MS = 86_400_000;

export function formatReleaseDate(releasedAt: string, now: Date = new Date()): string {
  const t = new Date(releasedAt);
  const today = Date.UTC(now.getUTCFullYear(), now.getUTCMonth(), now.getUTCDate());
  const day = Date.UTC(t.getUTCFullYear(), t.getUTCMonth(), t.getUTCDate());
  const n = Math.floor((today - day) / DAY_MS);
  if (n === 0) return "Today";
  if (n === 1) return "Yesterday";
  if (n >= 2 && n <= 7) return `${n} days ago`;
  return t.toLocaleDateString(dateLocale(), { month: "short", day: "numeric", year: "numeric" });
}

// The web view reports a POSIX locale name such as "C" as its language under LANG=C.UTF-8;
// Intl throws on such a tag, so it counts as no language at all.
function dateLocale(): string {
  const tag = typeof navigator !== "undefined" ? navigator.language : "";
  if (!tag) return "en-US";
  try {
    return Intl.getCanonicalLocales(tag)[0] ?? "en-US";
  } catch {
    return "en-US";
  }
}

// One or more non-blank characters, "@", one or more non-blank characters, nothing else.
// Blank means Unicode white space: that includes the next-line break U+0085, which \s misses,
// and excludes the byte order mark U+FEFF, which \s matches.
export function isLoyaltyEmail(email: string): boolean {
  return /^\P{White_Space}+@\P{White_Space}+$/u.test(email);
}
