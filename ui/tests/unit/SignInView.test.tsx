import { act, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import toast from "react-hot-toast";
import { flush, installFakeShell, Rejection } from "./fakeShell";
import { renderUi } from "./render";

const auth = vi.hoisted(() => ({
  send: vi.fn(),
  signIn: vi.fn(),
  getSession: vi.fn(async () => ({ data: null, error: null })),
}));
vi.mock("../../src/auth/authClient", () => ({
  authClient: {
    emailOtp: { sendVerificationOtp: auth.send },
    signIn: { emailOtp: auth.signIn },
    getSession: auth.getSession,
  },
}));

import { SignInView } from "../../src/components/SignInView";

const settle = (ms = 0) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
    await flush(10);
  });

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  installFakeShell({});
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  auth.send.mockReset();
  auth.signIn.mockReset();
});

const line1 = () => screen.getByTestId("line-1").textContent;

describe("SignInView", () => {
  it("counts down 60 seconds before offering Resend, and starts again at 60 after Go back", async () => {
    auth.send.mockResolvedValue({ data: { success: true }, error: null });
    renderUi(<SignInView networkStatus={null} updateReady={false} onInstall={() => {}} />);
    fireEvent.change(screen.getByPlaceholderText("Purchase email"), { target: { value: "a@b" } });
    fireEvent.click(screen.getByRole("button", { name: "Send verification code" }));
    await settle();
    expect(line1()).toBe("We've emailed you a code. Resend in 60s");
    await settle(59_000);
    expect(line1()).toBe("We've emailed you a code. Resend in 1s");
    await settle(1000);
    expect(screen.getByRole("button", { name: "Resend" })).toBeInTheDocument();

    fireEvent.click(screen.getByRole("button", { name: "Go back" }));
    await settle();
    expect(screen.getByPlaceholderText("Purchase email")).toHaveValue("");
    fireEvent.change(screen.getByPlaceholderText("Purchase email"), { target: { value: "a@b" } });
    fireEvent.click(screen.getByRole("button", { name: "Send verification code" }));
    await settle();
    expect(line1()).toBe("We've emailed you a code. Resend in 60s");
  });

  it("focuses the first code cell as Resend is pressed and leaves the focus where the user takes it", async () => {
    auth.send.mockResolvedValueOnce({ data: { success: true }, error: null });
    const { container } = renderUi(<SignInView networkStatus={null} updateReady={false} onInstall={() => {}} />);
    fireEvent.change(screen.getByPlaceholderText("Purchase email"), { target: { value: "a@b" } });
    fireEvent.click(screen.getByRole("button", { name: "Send verification code" }));
    await settle();
    const answers: Array<(answer: unknown) => void> = [];
    auth.send.mockImplementation(() => new Promise((resolve) => answers.push(resolve)));
    const cells = () => container.querySelectorAll<HTMLInputElement>('input[inputmode="numeric"]');

    // A click gives the link the focus first, as a browser does.
    const pressResend = async () => {
      await settle(60_000);
      const resend = screen.getByRole("button", { name: "Resend" });
      resend.focus();
      fireEvent.click(resend);
      await settle();
    };

    // The digits typed while the new code is on its way stay, and so does the focus.
    await pressResend();
    expect(document.activeElement).toBe(cells()[0]);
    fireEvent.change(cells()[0], { target: { value: "1" } });
    expect(document.activeElement).toBe(cells()[1]);
    answers[0]({ data: { success: true }, error: null });
    await settle();
    expect(document.activeElement).toBe(cells()[1]);
    expect(cells()[0]).toHaveValue("1");

    // A refused resend leaves the code step; a user who has moved to the button stays there.
    await pressResend();
    const button = screen.getByRole("button", { name: "Submit" });
    button.focus();
    answers[1]({ data: null, error: { code: "INTERNAL_SERVER_ERROR" } });
    await settle();
    expect(screen.getByPlaceholderText("Purchase email")).toHaveValue("a@b");
    expect(document.activeElement).toBe(button);
    expect(button).toHaveTextContent("Send verification code");
  });

  it("shows the warning icon for 500 ms after a failed send, only when an e-mail was typed", async () => {
    auth.send.mockResolvedValue({ data: null, error: { code: "INVALID_EMAIL", status: 400 } });
    const { container } = renderUi(<SignInView networkStatus={null} updateReady={false} onInstall={() => {}} />);
    fireEvent.click(screen.getByRole("button", { name: "Send verification code" }));
    await settle();
    expect(auth.send).toHaveBeenCalledWith({ email: "", type: "sign-in" });
    expect(container.querySelector('[data-icon="mail-warning"]')).toBeNull();

    fireEvent.change(screen.getByPlaceholderText("Purchase email"), { target: { value: "nope" } });
    fireEvent.click(screen.getByRole("button", { name: "Send verification code" }));
    await settle();
    expect(container.querySelector('[data-icon="mail-warning"]')).not.toBeNull();
    await settle(500);
    expect(container.querySelector('[data-icon="mail-warning"]')).toBeNull();
    expect(line1()).toBe("Haven't purchased anything yet? We got you");
  });

  it.each([
    [{ data: null, error: { code: "OTP_EXPIRED" } }, "Code expired. "],
    [{ data: null, error: { code: "INVALID_OTP" } }, "Invalid code. "],
    [{ data: null, error: { code: "TOO_MANY_ATTEMPTS" } }, "Sorry! Too many attempts. "],
    [{ data: null, error: { code: "WHATEVER" } }, "Failed to verify code. "],
    [{ data: null, error: null }, "Failed to verify code. "],
  ])("answers %j with the message %j and sends short codes as they stand", async (answer, message) => {
    auth.send.mockResolvedValue({ data: { success: true }, error: null });
    auth.signIn.mockResolvedValue(answer);
    renderUi(<SignInView networkStatus={null} updateReady={false} onInstall={() => {}} />);
    fireEvent.change(screen.getByPlaceholderText("Purchase email"), { target: { value: "a@b" } });
    fireEvent.click(screen.getByRole("button", { name: "Send verification code" }));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Submit" }));
    await settle();
    expect(auth.signIn).toHaveBeenCalledWith({ email: "a@b", otp: "" });
    expect(line1()?.startsWith(message)).toBe(true);
    expect(screen.getByRole("button", { name: "Submit" }).hasAttribute("disabled")).toBe(
      message.startsWith("Sorry"),
    );
  });

  it("tells with the error toast when the identity cannot be saved, and stays on the code step", async () => {
    const errorToast = vi.spyOn(toast, "error");
    auth.send.mockResolvedValue({ data: { success: true }, error: null });
    auth.signIn.mockResolvedValue({
      data: { token: "tok", user: { id: "u-1", email: "a@b" } },
      error: null,
    });
    const shell = installFakeShell({
      read_user_identity_command: () => {
        throw new Rejection("razur.json not found");
      },
      save_user_identity_command: () => {
        throw new Rejection("Read-only file system (os error 30)");
      },
    });
    const sessionReads = auth.getSession.mock.calls.length;
    renderUi(<SignInView networkStatus={null} updateReady={false} onInstall={() => {}} />);
    fireEvent.change(screen.getByPlaceholderText("Purchase email"), { target: { value: "a@b" } });
    fireEvent.click(screen.getByRole("button", { name: "Send verification code" }));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Submit" }));
    await settle();
    expect(shell.named("save_user_identity_command")[0].args).toEqual({
      request: { userId: "u-1", email: "a@b", token: "tok" },
    });
    expect(errorToast).toHaveBeenCalledWith(
      "Failed to save your sign-in\nRead-only file system (os error 30)",
      expect.anything(),
    );
    expect(console.error).toHaveBeenCalledWith(
      "Failed to save user identity or fetch session",
      "Read-only file system (os error 30)",
    );
    expect(auth.getSession.mock.calls.length).toBe(sessionReads);
    expect(screen.getByRole("button", { name: "Submit" })).toBeInTheDocument();
    expect(line1()?.startsWith("We've emailed you a code. ")).toBe(true);
  });

  it("shows no toast when the identity is saved but the session re-read fails", async () => {
    const errorToast = vi.spyOn(toast, "error");
    auth.send.mockResolvedValue({ data: { success: true }, error: null });
    auth.signIn.mockResolvedValue({
      data: { token: "tok", user: { id: "u-1", email: "a@b" } },
      error: null,
    });
    auth.getSession.mockRejectedValueOnce(new Error("offline"));
    installFakeShell({ save_user_identity_command: () => null });
    const sessionReads = auth.getSession.mock.calls.length;
    renderUi(<SignInView networkStatus={null} updateReady={false} onInstall={() => {}} />);
    fireEvent.change(screen.getByPlaceholderText("Purchase email"), { target: { value: "a@b" } });
    fireEvent.click(screen.getByRole("button", { name: "Send verification code" }));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Submit" }));
    await settle();
    expect(auth.getSession.mock.calls.length).toBe(sessionReads + 1);
    expect(errorToast).not.toHaveBeenCalled();
  });
});
