import { fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell } from "./fakeShell";
import { renderUi } from "./render";

const auth = vi.hoisted(() => ({
  session: { user: { id: "u1", email: "a@b", name: "Ann" }, session: { token: "t" } } as unknown,
}));
vi.mock("../../src/auth/authClient", () => ({
  authClient: { useSession: () => ({ data: auth.session }), signOut: vi.fn() },
}));

import { AppProvider } from "../../src/state/AppContext";
import { UpdatesTab } from "../../src/components/UpdatesTab";
import { FrameErrorBoundary } from "../../src/components/FrameErrorBoundary";
import type { AuthSession } from "../../src/auth/authClient";

const consoleError = vi.fn();
// The first render loads the UI kit and icons; on a busy machine that alone can take seconds.
vi.setConfig({ testTimeout: 20_000 });

beforeEach(() => {
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(consoleError);
  consoleError.mockClear();
});
afterEach(() => {
  delete (navigator as { language?: string }).language;
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

// The web view reports "C" under LANG=C.UTF-8, a tag that Intl refuses.
function reportLanguage(tag: string) {
  Object.defineProperty(navigator, "language", { configurable: true, get: () => tag });
}

describe("changelog dates", () => {
  it.each(["C", "", "en_US.UTF-8"])("language %j writes an older date in the en-US form", async (tag) => {
    reportLanguage(tag);
    const grid = { name: "Grid", description: "Lays out", icon: "box", version: "2.0", prefix: "GRD" };
    installFakeShell({
      get_tools_command: () => [grid],
      check_tool_installed_command: () => "2.0",
      get_releases_command: () => ({
        data: [{ version: "2.0", notes: [], latest: true, releasedAt: "2025-01-05T10:00:00Z" }],
        error: null,
      }),
    });
    renderUi(
      <FrameErrorBoundary>
        <AppProvider sessionData={auth.session as AuthSession}>
          <UpdatesTab />
        </AppProvider>
      </FrameErrorBoundary>,
    );
    const card = await screen.findByTestId("installed-card-Grid");
    fireEvent.click(within(card).getByText("Changelog"));
    expect(await within(card).findByText("Jan 5, 2025")).toBeInTheDocument();
    expect(consoleError).not.toHaveBeenCalled();
  });
});

describe("FrameErrorBoundary", () => {
  function Broken(): JSX.Element {
    throw new RangeError("invalid language tag: C");
  }

  it("shows a message and a reload button instead of an empty root, and logs the fault", () => {
    const reload = vi.fn();
    Object.defineProperty(window, "location", { configurable: true, value: { reload } });
    const { container } = renderUi(
      <FrameErrorBoundary>
        <Broken />
      </FrameErrorBoundary>,
    );
    expect(container).not.toBeEmptyDOMElement();
    expect(screen.getByText(/^Something went wrong\./)).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Reload" }));
    expect(reload).toHaveBeenCalledTimes(1);
    expect(consoleError).toHaveBeenCalledWith(
      "The window failed to draw:",
      expect.objectContaining({ message: "invalid language tag: C" }),
      expect.any(String),
    );
  });

  it("draws its children when nothing fails", () => {
    renderUi(
      <FrameErrorBoundary>
        <p>fine</p>
      </FrameErrorBoundary>,
    );
    expect(screen.getByText("fine")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Reload" })).toBeNull();
  });
});
