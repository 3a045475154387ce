import { describe, expect, it } from "vitest";
import { displayName, formatReleaseDate, initials, isLoyaltyEmail, sanitizeName, toolSlug } from "../../src/lib/text";

describe("initials", () => {
  it.each([
    ["Ann Lee", "AL"],
    ["anna", "AN"],
    ["Ann  Lee", "A"],
    ["ann lee smith", "AL"],
    ["", ""],
  ])("%j gives %j", (name, expected) => expect(initials(name)).toBe(expected));
});

describe("displayName", () => {
  it("prefers a non-empty customerName and falls back to the account name", () => {
    expect(displayName({ name: "Ann Lee", customerName: "Annie" })).toBe("Annie");
    expect(displayName({ name: "Ann Lee", customerName: "" })).toBe("Ann Lee");
    expect(displayName({ name: "Ann Lee" })).toBe("Ann Lee");
  });
});

describe("sanitizeName", () => {
  it.each([
    ["Zoë O'Brien-Smith", "Zoë O'Brien-Smith"],
    ["R2-D2", "R-D"],
    ["O\u2019Brien", "OBrien"],
    ["e\u0301", "e"],
    ["Ann\tLee\u00a0😀!", "AnnLee"],
    ["  Ann  ", "  Ann  "],
  ])("%j becomes %j", (input, expected) => expect(sanitizeName(input)).toBe(expected));
});

describe("toolSlug", () => {
  it.each([
    ["Layer Tools 2", "layer-tools-2"],
    ["  Über-Grid!  ", "ber-grid"],
    ["--A  B--", "a-b"],
  ])("%j gives %j", (name, slug) => expect(toolSlug(name)).toBe(slug));
});

describe("formatReleaseDate", () => {
  const now = new Date("2026-03-10T12:00:00Z");
  it.each([
    ["2026-03-10T00:30:00Z", "Today"],
    ["2026-03-09T23:59:00Z", "Yesterday"],
    ["2026-03-08", "2 days ago"],
    ["2026-03-03T10:00:00Z", "7 days ago"],
  ])("%s reads %s", (date, text) => expect(formatReleaseDate(date, now)).toBe(text));

  it("writes older and future dates as a locale date", () => {
    const expected = (iso: string) =>
      new Date(iso).toLocaleDateString(navigator.language || "en-US", {
        month: "short",
        day: "numeric",
        year: "numeric",
      });
    expect(formatReleaseDate("2026-03-02T10:00:00Z", now)).toBe(expected("2026-03-02T10:00:00Z"));
    expect(formatReleaseDate("2026-03-11T10:00:00Z", now)).toBe(expected("2026-03-11T10:00:00Z"));
  });
});

describe("isLoyaltyEmail", () => {
  it.each([
    ["a@b", true],
    ["a@b@c", true],
    ["ab", false],
    ["@b", false],
    ["a@", false],
    [" a@b", false],
    ["a@b ", false],
    ["a b@c", false],
    ["a@b\n", false],
    ["a@b\u0085", false],
    ["a\u0085@b", false],
    ["a\ufeff@b", true],
  ])("%j -> %s", (email, ok) => expect(isLoyaltyEmail(email)).toBe(ok));
});
