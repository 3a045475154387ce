import { fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import toast from "react-hot-toast";
import { canSubmitLoyalty, LoyaltyForm } from "../../src/components/LoyaltyForm";
import { installFakeShell, Rejection } from "./fakeShell";
import { renderUi } from "./render";

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const valid = { orderNumber: 1042 as number | string, orderName: "Ann", email: "a@b", permission: true };

describe("submit rule", () => {
  it.each([
    [{}, true],
    [{ orderNumber: 0 }, true],
    [{ orderNumber: "" }, false],
    [{ orderNumber: "  " }, false],
    [{ orderName: "   " }, false],
    [{ orderName: "  Ann  " }, true],
    [{ email: "a@b@c" }, true],
    [{ email: " a@b" }, false],
    [{ permission: false }, false],
  ])("%j -> %s", (patch, ok) => expect(canSubmitLoyalty({ ...valid, ...patch })).toBe(ok));
});

async function fillAndSubmit() {
  fireEvent.change(screen.getByLabelText(/Order number/), { target: { value: "0" } });
  fireEvent.change(screen.getByLabelText(/Order name/), { target: { value: " Ann " } });
  fireEvent.change(screen.getByLabelText(/^Email/), { target: { value: "ann@example.com" } });
  fireEvent.click(screen.getByLabelText("I have permission to use these details"));
  const button = screen.getByRole("button", { name: "Prove my loyalty" });
  await waitFor(() => expect(button).toBeEnabled());
  fireEvent.click(button);
}

describe("LoyaltyForm", () => {
  it.each([
    ["NOT_FOUND", "No matching order found."],
    ["ALREADY_REDEEMED", "This order has already been redeemed."],
    ["SERVER_ERROR", "Server error. Please contact support."],
    ["SOMETHING_ELSE", "Server error. Please contact support."],
    ["", "Server error. Please contact support."],
  ])("shows the text for error %j and keeps the values", async (code, text) => {
    const shell = installFakeShell({ submit_loyalty_command: () => ({ data: null, error: code }) });
    renderUi(<LoyaltyForm />);
    await fillAndSubmit();
    expect(await screen.findByText(text)).toBeInTheDocument();
    expect(shell.named("submit_loyalty_command")[0].args).toEqual({
      request: { orderNumber: "0", orderName: " Ann ", email: "ann@example.com" },
    });
    expect(screen.getByLabelText(/Order name/)).toHaveValue(" Ann ");
  });

  it("maps rejections: RATE_LIMITED only notifies, anything else is a server error", async () => {
    const errorToast = vi.spyOn(toast, "error");
    const rejections = ["RATE_LIMITED", "UNAUTHORIZED"];
    installFakeShell({
      submit_loyalty_command: () => {
        throw new Rejection(rejections.shift());
      },
    });
    renderUi(<LoyaltyForm />);
    await fillAndSubmit();
    await waitFor(() =>
      expect(errorToast).toHaveBeenCalledWith("Too many attempts. Please try again later.", expect.anything()),
    );
    expect(screen.queryByText("Server error. Please contact support.")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Prove my loyalty" }));
    expect(await screen.findByText("Server error. Please contact support.")).toBeInTheDocument();
  });

  it("resets the values after a success and offers Cancel only when asked", async () => {
    const successToast = vi.spyOn(toast, "success");
    installFakeShell({ submit_loyalty_command: () => ({ data: { anything: 1 }, error: null }) });
    const onCancel = vi.fn();
    renderUi(<LoyaltyForm onCancel={onCancel} />);
    await fillAndSubmit();
    await waitFor(() =>
      expect(successToast).toHaveBeenCalledWith("Loyalty confirmed! We've emailed you a code.", expect.anything()),
    );
    expect(screen.getByLabelText(/Order name/)).toHaveValue("");
    expect(screen.getByRole("button", { name: "Prove my loyalty" })).toBeDisabled();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(onCancel).toHaveBeenCalledOnce();
  });
});
