import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import toast from "react-hot-toast";
import { installFakeShell } from "./fakeShell";
import { renderUi } from "./render";

const auth = vi.hoisted(() => ({
  session: null as unknown,
  updateUser: vi.fn(),
  signOut: vi.fn(async () => ({ data: null, error: null })),
}));
vi.mock("../../src/auth/authClient", () => ({
  authClient: {
    useSession: () => ({ data: auth.session }),
    updateUser: auth.updateUser,
    signOut: auth.signOut,
  },
}));

import { AppProvider } from "../../src/state/AppContext";
import { MainPanel } from "../../src/components/MainPanel";
import type { AuthSession } from "../../src/auth/authClient";

function renderPanel(user: Record<string, unknown>) {
  auth.session = { user: { id: "u1", email: "a@b", name: "Ann Lee", image: null, ...user }, session: { token: "t" } };
  return renderUi(
    <AppProvider sessionData={auth.session as AuthSession}>
      <MainPanel nav="tools" handleClick={() => {}} updateReady={false} onInstall={() => {}} />
    </AppProvider>,
  );
}

const reload = vi.fn();
beforeEach(() => {
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  Object.defineProperty(window, "location", { configurable: true, value: { reload } });
  reload.mockClear();
  auth.updateUser.mockReset();
  localStorage.clear();
  installFakeShell({
    get_tools_command: () => [],
    "plugin:app|version": () => "1.0.4",
    delete_user_identity_command: () => null,
  });
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const avatar = () => screen.getByTestId("avatar");

describe("MainPanel avatar and footer", () => {
  it.each([
    [{ customerName: "" }, "AL"],
    [{ customerName: "anna" }, "AN"],
    [{ customerName: "Ann  Lee" }, "A"],
  ])("user %j shows initials %j", (user, text) => {
    renderPanel(user);
    expect(avatar().textContent).toBe(text);
  });

  it("shows the user icon for an empty name and the user-pen icon under the pointer", () => {
    renderPanel({ name: "" });
    expect(avatar().querySelector("svg.lucide-user")).not.toBeNull();
    fireEvent.mouseEnter(avatar());
    expect(avatar().querySelector("svg.lucide-user-pen")).not.toBeNull();
  });

  it("reads the version into the footer", async () => {
    renderPanel({});
    await waitFor(() => expect(screen.getByTestId("footer-text").textContent).toMatch(/^v1\.0\.4 © \d{4} /));
  });
});

describe("profile editing", () => {
  it("sends the trimmed name and reports a refusal", async () => {
    const errorToast = vi.spyOn(toast, "error");
    auth.updateUser.mockResolvedValue({ data: null, error: { status: 500 } });
    renderPanel({ customerName: "" });
    fireEvent.click(avatar());
    const input = screen.getByLabelText("Display name");
    fireEvent.change(input, { target: { value: "  Ann  " } });
    fireEvent.keyDown(input, { key: "Enter" });
    await waitFor(() => expect(auth.updateUser).toHaveBeenCalledWith({ customerName: "Ann" }));
    await waitFor(() => expect(errorToast).toHaveBeenCalledWith("Failed to update your name.", expect.anything()));
    expect(screen.queryByLabelText("Display name")).toBeNull();
    fireEvent.click(avatar());
    expect(screen.getByLabelText("Display name")).toHaveValue("  Ann  ");
  });

  it("sends nothing for spaces only; closing without saving takes the display name", async () => {
    renderPanel({ customerName: undefined });
    fireEvent.click(avatar());
    const input = screen.getByLabelText("Display name");
    expect(input).toHaveValue("");
    fireEvent.change(input, { target: { value: "   " } });
    fireEvent.click(screen.getByLabelText("Save name"));
    expect(auth.updateUser).not.toHaveBeenCalled();
    expect(screen.queryByLabelText("Display name")).toBeNull();
    fireEvent.click(avatar());
    expect(screen.getByLabelText("Display name")).toHaveValue("   ");
    fireEvent.click(avatar());
    fireEvent.click(avatar());
    expect(screen.getByLabelText("Display name")).toHaveValue("Ann Lee");
  });

  it("signs out after deleting the identity even when the deletion fails, then reloads", async () => {
    installFakeShell({
      get_tools_command: () => [],
      delete_user_identity_command: () => {
        throw new Error("Permission denied (os error 13)");
      },
    });
    renderPanel({});
    fireEvent.click(avatar());
    fireEvent.click(screen.getByLabelText("Log out"));
    await waitFor(() => expect(reload).toHaveBeenCalledOnce());
    expect(auth.signOut).toHaveBeenCalled();
  });

  it("reloads into the sign-in screen even when the sign-out gets no answer", async () => {
    auth.signOut.mockRejectedValueOnce(new TypeError("Load failed"));
    renderPanel({});
    fireEvent.click(avatar());
    fireEvent.click(screen.getByLabelText("Log out"));
    await waitFor(() => expect(reload).toHaveBeenCalledOnce());
  });

  it("a picture that cannot load hides the switch and stores the preference false", async () => {
    localStorage.setItem("use-profile-image", "true");
    const images: Array<{ onerror: () => void; src: string }> = [];
    vi.stubGlobal(
      "Image",
      class {
        onload = () => {};
        onerror = () => {};
        src = "";
        constructor() {
          images.push(this as never);
        }
      },
    );
    renderPanel({ image: "http://example.com/me.png" });
    fireEvent.click(avatar());
    await waitFor(() => expect(images).toHaveLength(1));
    act(() => images[0].onerror());
    expect(screen.queryByLabelText("Show profile picture")).toBeNull();
    expect(localStorage.getItem("use-profile-image")).toBe("false");
  });
});
