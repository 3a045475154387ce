import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { Anchor, Box, Button, Image, PinInput, Stack, Text, TextInput, useComputedColorScheme } from "@mantine/core";
import { useCountdown } from "usehooks-ts";
import { CircleArrowRight, Mail, MailWarning } from "lucide-react";
import { authClient } from "../auth/authClient";
import { MAKER_SITE_URL, MARKETPLACE_NAME } from "../config";
import { invoke } from "../ipc";
import { notifyError } from "../notify";
import type { NetworkStatus } from "../hooks/useNetworkStatus";
import logomarkLight from "../assets/logomark-light.png";
import logomarkDark from "../assets/logomark-dark.png";
import { LoyaltyForm } from "./LoyaltyForm";
import { OfflineScreen } from "./OfflineScreen";
import { UpdateBanner } from "./UpdateBanner";

interface SignInViewProps {
  networkStatus: NetworkStatus | null;
  updateReady: boolean;
  onInstall: () => void;
}

type SignInAnswer = {
  data: { token: string; user?: { id: string; email: string } & Record<string, unknown> } | null;
  error: { code?: string } | null;
};

const lineStyle = { fontSize: "0.8rem", color: "var(--mantine-color-text)" } as const;

function LineLink({ onClick, children }: { onClick: () => void; children: string }) {
  return (
    <Anchor
      component="button"
      type="button"
      underline="always"
      style={{ ...lineStyle, cursor: "pointer", fontFamily: "inherit" }}
      onClick={onClick}
    >
      {children}
    </Anchor>
  );
}

export function SignInView({ networkStatus, updateReady, onInstall }: SignInViewProps) {
  const [identityStored, setIdentityStored] = useState(false);
  const [email, setEmail] = useState("");
  const [codeSent, setCodeSent] = useState(false);
  const [code, setCode] = useState("");
  const [message, setMessage] = useState<string | null>(null);
  const [sendFailed, setSendFailed] = useState(false);
  const [tooManyAttempts, setTooManyAttempts] = useState(false);
  const [loyaltyShown, setLoyaltyShown] = useState(false);
  const [countdown, { startCountdown, resetCountdown }] = useCountdown({
    countStart: 60,
    intervalMs: 1000,
  });
  const scheme = useComputedColorScheme("light");
  const mounted = useRef(true);
  const firstCodeCell = useRef<HTMLInputElement>(null);
  const emailInput = useRef<HTMLInputElement>(null);
  // Resend takes its own link away and a refused resend takes the code cells away; either would
  // leave the focus on nothing, so the step that is drawn next says where it goes. A fresh object
  // for every request, so that the same target can be asked for twice.
  const [focusRequest, setFocusRequest] = useState<{ to: "code" | "email" } | null>(null);

  useEffect(() => {
    mounted.current = true;
    invoke("read_user_identity_command", {}).then(
      () => mounted.current && setIdentityStored(true),
      () => mounted.current && setIdentityStored(false),
    );
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    if (focusRequest === null) return;
    if (focusRequest.to === "code") {
      firstCodeCell.current?.focus();
    } else if (document.activeElement === null || document.activeElement === document.body) {
      // Only when the focus was lost with the cells: a user who has moved on keeps their place.
      emailInput.current?.focus();
    }
  }, [focusRequest]);

  const online = networkStatus === null || networkStatus.online === true;

  if (identityStored && networkStatus !== null && networkStatus.online === false) {
    return <OfflineScreen />;
  }

  const failSend = (fromCodeStep: boolean) => {
    if (fromCodeStep) setFocusRequest({ to: "email" });
    setSendFailed(true);
    setTimeout(() => mounted.current && setSendFailed(false), 500);
    setCodeSent(false);
    resetCountdown();
  };

  const send = async (fromCodeStep = false) => {
    setMessage(null);
    setTooManyAttempts(false);
    try {
      const answer = await authClient.emailOtp.sendVerificationOtp({ email, type: "sign-in" });
      if (!mounted.current) return;
      if ((answer.data as { success?: boolean } | null)?.success === true) {
        startCountdown();
        setCodeSent(true);
      } else {
        console.log("Failed to send OTP:", (answer.error as { code?: string } | null)?.code);
        failSend(fromCodeStep);
      }
    } catch (err) {
      console.error("Send OTP error:", err);
      if (mounted.current) failSend(fromCodeStep);
    }
  };

  const resend = () => {
    setCode("");
    setMessage(null);
    resetCountdown();
    setFocusRequest({ to: "code" });
    void send(true);
  };

  const goBack = () => {
    setEmail("");
    setCodeSent(false);
    setCode("");
    setMessage(null);
    setSendFailed(false);
    setTooManyAttempts(false);
    resetCountdown();
  };

  const submit = async () => {
    let answer: SignInAnswer;
    try {
      answer = (await authClient.signIn.emailOtp({ email, otp: code })) as unknown as SignInAnswer;
    } catch (err) {
      console.error("Verify OTP error:", err);
      if (mounted.current) setMessage("Failed to verify code. ");
      return;
    }
    const data = answer?.data ?? null;
    if (data) {
      const { token: _token, ...withoutToken } = data;
      console.log("OTP Verification Data:", withoutToken);
    } else {
      console.log("OTP Verification Data:", data);
    }
    if (data) {
      setMessage(null);
      let saveFailed = false;
      try {
        if (!data.user) throw new Error("The sign-in answer holds no user");
        await invoke("save_user_identity_command", {
          request: { userId: data.user.id, email: data.user.email, token: data.token },
        }).catch((err: unknown) => {
          saveFailed = true;
          throw err;
        });
        console.log("User identity and token saved to razur.json");
        await authClient.getSession({ fetchOptions: { cache: "no-cache" } });
      } catch (err) {
        console.error("Failed to save user identity or fetch session", err);
        // Without the stored identity nothing moves on, so the user is told why (a read-only
        // or full disk).
        if (saveFailed) notifyError(`Failed to save your sign-in\n${String(err)}`);
      }
      return;
    }
    if (!answer?.error) {
      console.error("Verify OTP error:", "no data and no error in the answer");
      setMessage("Failed to verify code. ");
      return;
    }
    switch (answer.error.code) {
      case "OTP_EXPIRED":
        setMessage("Code expired. ");
        break;
      case "INVALID_OTP":
        setMessage("Invalid code. ");
        break;
      case "TOO_MANY_ATTEMPTS":
        setTooManyAttempts(true);
        setMessage("Sorry! Too many attempts. ");
        break;
      default:
        setMessage("Failed to verify code. ");
    }
  };

  const onAction = () => void (codeSent ? submit() : send());
  const emailWarning = email !== "" && sendFailed;
  const iconColor =
    email === ""
      ? scheme === "dark"
        ? "var(--mantine-color-void-8)"
        : "var(--mantine-color-razur-5)"
      : "var(--mantine-color-text)";

  const emailKeyDown = (event: KeyboardEvent) => {
    if (event.key === "Enter" && online && !codeSent) void send();
  };
  const codeKeyDown = (event: KeyboardEvent) => {
    if (event.key === "Enter") void submit();
  };

  let line1Lead: string;
  if (!online) line1Lead = "A network connection is required. ";
  else if (message) line1Lead = message;
  else if (codeSent) line1Lead = "We've emailed you a code. ";
  else line1Lead = "Haven't purchased anything yet? ";

  return (
    <Stack
      w={640}
      p={60}
      h="100vh"
      align="center"
      justify="center"
      gap={25}
      data-testid="sign-in-screen"
    >
      {loyaltyShown ? (
        <LoyaltyForm onCancel={() => setLoyaltyShown(false)} />
      ) : (
        <>
          <Box className="logo" h={60} style={{ borderRadius: 8, boxSizing: "border-box" }}>
            <Image
              src={scheme === "dark" ? logomarkDark : logomarkLight}
              h="100%"
              w="auto"
              alt=""
              draggable={false}
            />
          </Box>
          <Text fz="1.5rem" ta="center">
            Welcome back
          </Text>
          <Stack align="center" gap={25}>
            {codeSent ? (
              <Box onKeyDown={codeKeyDown} mt={-4} mb={5}>
                <PinInput
                  length={6}
                  type="number"
                  oneTimeCode
                  ref={firstCodeCell}
                  // The cells appear once the code is sent: typed digits land in the first.
                  autoFocus
                  gap={7}
                  value={code}
                  onChange={setCode}
                  disabled={tooManyAttempts}
                  styles={{ input: { height: 24, minHeight: 24 } }}
                  aria-label="Verification code"
                />
              </Box>
            ) : (
              <TextInput
                ref={emailInput}
                w={251}
                placeholder="Purchase email"
                value={email}
                onChange={(event) => setEmail(event.currentTarget.value)}
                onKeyDown={emailKeyDown}
                disabled={!online}
                error={emailWarning}
                styles={{ input: { height: 25, minHeight: 25 } }}
                rightSection={
                  emailWarning ? (
                    <MailWarning size={16} strokeWidth={1.5} color={iconColor} data-icon="mail-warning" />
                  ) : (
                    <Mail size={16} strokeWidth={1.5} color={iconColor} data-icon="mail" />
                  )
                }
              />
            )}
            <Button
              w={190}
              disabled={!online || tooManyAttempts}
              rightSection={<CircleArrowRight size={20} strokeWidth={1.5} />}
              onClick={onAction}
            >
              {codeSent ? "Submit" : "Send verification code"}
            </Button>
          </Stack>
          <Stack align="center" gap={8}>
            <Text style={lineStyle} data-testid="line-1">
              {line1Lead}
              {online && codeSent && countdown !== 0 && `Resend in ${countdown}s`}
              {online && codeSent && countdown === 0 && <LineLink onClick={resend}>Resend</LineLink>}
              {online && !codeSent && (
                <Anchor
                  href={MAKER_SITE_URL}
                  target="_blank"
                  rel="noreferrer"
                  underline="always"
                  style={{ ...lineStyle, cursor: "pointer" }}
                >
                  We got you
                </Anchor>
              )}
            </Text>
            {online && (
              <Text style={lineStyle} data-testid="line-2">
                {codeSent ? (
                  <>
                    Different email? <LineLink onClick={goBack}>Go back</LineLink>
                  </>
                ) : (
                  <>
                    Picked up Quvad Pro on {MARKETPLACE_NAME}?{" "}
                    <LineLink onClick={() => setLoyaltyShown(true)}>Get your loyalty discount</LineLink>
                  </>
                )}
              </Text>
            )}
          </Stack>
        </>
      )}
      {updateReady && <UpdateBanner onInstall={onInstall} />}
    </Stack>
  );
}
