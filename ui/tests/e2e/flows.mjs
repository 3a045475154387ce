import assert from "node:assert/strict";
import { join } from "node:path";
import { Reject } from "./mockShell.mjs";

const TIMEOUT = 5000;
// The page gives up on the authentication service 30 s after a request; a second for the page to
// show it.
const NO_ANSWER_SHOWN_WITHIN = 31_000;

async function enterEmailAndSend(page, email) {
  await page.getByPlaceholder("Purchase email").fill(email);
  await page.getByRole("button", { name: "Send verification code" }).click();
  await page.getByText("We've emailed you a code.").waitFor({ timeout: TIMEOUT });
}

async function typeCode(page, code) {
  const cells = page.locator('[data-testid="sign-in-screen"] input[inputmode="numeric"]');
  await cells.first().click();
  await page.keyboard.type(code);
}

// Stores an identity whose token the fake service knows, so the page starts signed in.
function signedIn(shell, auth, email = "ann@example.com") {
  const token = auth.signIn(email);
  shell.identity = { user_id: "user-1", email, token };
  return token;
}

async function box(locator) {
  const b = await locator.boundingBox();
  assert.ok(b, "element has a box");
  return b;
}

export const flows = [
  {
    name: "sign-in screen layout, light and dark",
    async run({ open, resultsDir }) {
      for (const colorScheme of ["light", "dark"]) {
        const page = await open({ colorScheme });
        const screen = page.getByTestId("sign-in-screen");
        await screen.waitFor({ timeout: TIMEOUT });
        await page.getByText("Welcome back").waitFor();
        await page.evaluate(() => document.fonts.ready);
        const s = await box(screen);
        assert.equal(s.width, 640);
        assert.equal(s.height, 460);
        const padding = await screen.evaluate((el) => getComputedStyle(el).padding);
        assert.equal(padding, "60px");
        const input = await box(page.getByPlaceholder("Purchase email"));
        assert.equal(input.width, 251);
        assert.equal(input.height, 25);
        const button = await box(page.getByRole("button", { name: "Send verification code" }));
        assert.equal(button.width, 190);
        const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
        assert.equal(bg, colorScheme === "dark" ? "rgb(33, 32, 31)" : "rgb(234, 233, 229)");
        await page.screenshot({ path: join(resultsDir, `sign-in-${colorScheme}.png`) });
      }
    },
  },
  {
    name: "sign in with a code stores the identity and shows the main view",
    async run({ open, shell, auth }) {
      const page = await open();
      await enterEmailAndSend(page, "ann@example.com");
      await page.getByText(/Resend in \d+s/).waitFor();
      await typeCode(page, "123456");
      await page.keyboard.press("Enter");
      await page.locator(".sidebar").waitFor({ timeout: TIMEOUT });
      assert.equal(shell.identity.email, "ann@example.com");
      assert.ok(auth.state.sessions.has(shell.identity.token), "the stored token is the session's");
      const authRequests = auth.state.requests;
      assert.ok(authRequests.every((r) => r.cookie === null), "no cookies are sent");
      const reread = authRequests.filter((r) => r.path === "/get-session" && r.authorization);
      assert.ok(reread.length > 0, "the session is re-read with the stored token");
      await page.getByText("Tools", { exact: true }).waitFor();
    },
  },
  {
    name: "wrong code, too many attempts, go back",
    async run({ open }) {
      const page = await open();
      await enterEmailAndSend(page, "bob@example.com");
      await typeCode(page, "000000");
      await page.getByRole("button", { name: "Submit" }).click();
      await page.getByText("Invalid code.").waitFor({ timeout: TIMEOUT });
      await page.getByRole("button", { name: "Submit" }).click();
      await page.getByRole("button", { name: "Submit" }).click();
      await page.getByText("Sorry! Too many attempts.").waitFor({ timeout: TIMEOUT });
      assert.equal(await page.getByRole("button", { name: "Submit" }).isDisabled(), true);
      await page.getByRole("button", { name: "Go back" }).click();
      assert.equal(await page.getByPlaceholder("Purchase email").inputValue(), "");
      await page.getByText("Haven't purchased anything yet?").waitFor();
    },
  },
  {
    name: "offline: the offline screen with an identity, the offline text without one",
    async run({ open, shell, auth, resultsDir }) {
      let page = await open({ offline: true });
      await page.getByText("A network connection is required.").waitFor({ timeout: TIMEOUT });
      assert.equal(await page.getByPlaceholder("Purchase email").isDisabled(), true);
      assert.equal(await page.getByTestId("line-2").count(), 0);

      signedIn(shell, auth);
      page = await open({ offline: true });
      await page.getByText("Whoops! You are offline.").waitFor({ timeout: TIMEOUT });
      await page.getByText("An internet connection is required to use this app.").waitFor();
      await page.screenshot({ path: join(resultsDir, "offline.png") });
      assert.equal(shell.named("check_server_health_command").length, 0);
    },
  },
  {
    name: "loyalty claim outcomes from the sign-in view",
    async run({ open, shell, resultsDir }) {
      const answers = [
        () => ({ data: null, error: "ALREADY_REDEEMED" }),
        () => {
          throw new Reject("RATE_LIMITED");
        },
        () => ({ data: { ok: true }, error: null }),
      ];
      shell.overrides.submit_loyalty_command = (args) => answers.shift()(args);
      const page = await open();
      await page.getByRole("button", { name: "Get your loyalty discount" }).click();
      const submit = page.getByRole("button", { name: "Prove my loyalty" });
      assert.equal(await submit.isDisabled(), true);
      await page.getByLabel("Order number").fill("1042");
      await page.getByLabel("Order name").fill(" Ann ");
      await page.getByLabel("Email").fill("ann@example.com");
      await page.getByLabel("I have permission to use these details").check();
      assert.equal(await submit.isDisabled(), false);

      await submit.click();
      await page.getByText("This order has already been redeemed.").waitFor({ timeout: TIMEOUT });
      await page.screenshot({ path: join(resultsDir, "loyalty-sign-in.png") });
      assert.deepEqual(shell.named("submit_loyalty_command")[0].args, {
        request: { orderNumber: "1042", orderName: " Ann ", email: "ann@example.com" },
      });

      await submit.click();
      await page.getByText("Too many attempts. Please try again later.").waitFor({ timeout: TIMEOUT });
      assert.equal(await page.getByTestId("loyalty-error").count(), 0);

      await submit.click();
      await page.getByText("Loyalty confirmed! We've emailed you a code.").waitFor({ timeout: TIMEOUT });
      assert.equal(await page.getByLabel("Order name").inputValue(), "");
      assert.equal(await submit.isDisabled(), true);

      await page.getByRole("button", { name: "Cancel" }).click();
      await page.getByText("Welcome back").waitFor();
    },
  },
  {
    name: "a service that takes requests and never answers: Send and Submit fail within 31 s",
    async run({ open, auth }) {
      const stalledEmail = "stall@example.com";
      const earlier = auth.state.requests.length;
      auth.state.overrides.set("/email-otp/send-verification-otp", (_req, body) =>
        body?.email === stalledEmail ? { hang: true } : undefined,
      );
      auth.state.overrides.set("/sign-in/email-otp", () => ({ hang: true }));

      // Both wait at once, so that the flow waits out the deadline only once.
      const sendFails = async () => {
        const page = await open();
        await page.getByPlaceholder("Purchase email").fill(stalledEmail);
        const logged = page
          .waitForEvent("console", {
            predicate: (msg) => msg.text().startsWith("Send OTP error:"),
            timeout: NO_ANSWER_SHOWN_WITHIN + TIMEOUT,
          })
          .then(
            () => true,
            () => false,
          );
        await page.getByRole("button", { name: "Send verification code" }).click();
        const sent = Date.now();
        await page.locator('[data-icon="mail-warning"]').waitFor({ timeout: NO_ANSWER_SHOWN_WITHIN });
        const shownAfter = Date.now() - sent;
        assert.ok(await logged, "the failed Send is logged");
        assert.ok(shownAfter < NO_ANSWER_SHOWN_WITHIN, `the failed Send showed after ${shownAfter} ms`);
        assert.equal(await page.getByPlaceholder("Purchase email").inputValue(), stalledEmail);
        await page.locator('[data-icon="mail"]').waitFor({ timeout: TIMEOUT });
      };
      const submitFails = async () => {
        const page = await open();
        await enterEmailAndSend(page, "ann@example.com");
        await typeCode(page, "123456");
        await page.getByRole("button", { name: "Submit" }).click();
        const submitted = Date.now();
        await page.getByText("Failed to verify code.").waitFor({ timeout: NO_ANSWER_SHOWN_WITHIN });
        const shownAfter = Date.now() - submitted;
        assert.ok(shownAfter < NO_ANSWER_SHOWN_WITHIN, `the failed Submit showed after ${shownAfter} ms`);
        assert.equal(await page.getByRole("button", { name: "Submit" }).isEnabled(), true);
      };
      await Promise.all([sendFails(), submitFails()]);
      const posted = auth.state.requests.slice(earlier).filter((r) => r.method === "POST");
      assert.deepEqual(
        posted.map((r) => r.path).sort(),
        ["/email-otp/send-verification-otp", "/email-otp/send-verification-otp", "/sign-in/email-otp"],
        "each request was sent once and never retried",
      );
    },
  },
];
