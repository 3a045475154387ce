import { useState } from "react";
import { Anchor, Box, Button, Checkbox, Group, NumberInput, Stack, Text, TextInput } from "@mantine/core";
import { useForm } from "@mantine/form";
import { CircleArrowRight, CircleX } from "lucide-react";
import { MARKETPLACE_DOMAIN, SUPPORT_EMAIL } from "../config";
import { invoke, openUrl } from "../ipc";
import { notifyError, notifySuccess } from "../notify";
import { isLoyaltyEmail } from "../lib/text";

interface LoyaltyValues {
  orderNumber: number | string;
  orderName: string;
  email: string;
  permission: boolean;
}

const ERROR_TEXTS: Record<string, string> = {
  NOT_FOUND: "No matching order found.",
  ALREADY_REDEEMED: "This order has already been redeemed.",
  SERVER_ERROR: "Server error. Please contact support.",
};
const SERVER_ERROR_TEXT = ERROR_TEXTS.SERVER_ERROR;

export function orderNumberText(value: number | string): string {
  return typeof value === "number" ? String(value) : value;
}

export function canSubmitLoyalty(values: LoyaltyValues): boolean {
  return (
    orderNumberText(values.orderNumber).trim() !== "" &&
    values.orderName.trim() !== "" &&
    isLoyaltyEmail(values.email) &&
    values.permission
  );
}

export function LoyaltyForm({ onCancel }: { onCancel?: () => void }) {
  const form = useForm<LoyaltyValues>({
    mode: "controlled",
    initialValues: { orderNumber: "", orderName: "", email: "", permission: false },
  });
  const [errorLine, setErrorLine] = useState<string | null>(null);
  const enabled = canSubmitLoyalty(form.values);

  const submit = async (values: LoyaltyValues) => {
    if (!canSubmitLoyalty(values)) return;
    setErrorLine(null);
    try {
      const result = await invoke<{ error?: unknown } | null>("submit_loyalty_command", {
        request: {
          orderNumber: orderNumberText(values.orderNumber),
          orderName: values.orderName,
          email: values.email,
        },
      });
      const error = result?.error;
      if (result && error === null) {
        form.reset();
        notifySuccess("Loyalty confirmed! We've emailed you a code.");
      } else {
        setErrorLine((typeof error === "string" && ERROR_TEXTS[error]) || SERVER_ERROR_TEXT);
      }
    } catch (rejection) {
      if (rejection === "RATE_LIMITED") {
        notifyError("Too many attempts. Please try again later.");
      } else {
        setErrorLine(SERVER_ERROR_TEXT);
      }
    }
  };

  return (
    <Stack justify="space-between" h="100%" gap={0} data-testid="loyalty-form">
      <Text ff='"DM Mono"' fz={11}>
        Good news. If you've already picked up Quvad Pro on {MARKETPLACE_DOMAIN}, you're eligible
        for a 60% upgrade discount.
        <br />
        <br />
        Enter your order details below and we'll send you a discount code.
      </Text>
      <form onSubmit={form.onSubmit((values) => void submit(values))}>
        <Stack gap={8} justify="center" style={{ flex: 1 }} mt={onCancel ? 0 : 7}>
          <Group grow gap={8} wrap="nowrap">
            <NumberInput
              label="Order number"
              withAsterisk
              hideControls
              {...form.getInputProps("orderNumber")}
            />
            <TextInput label="Order name" withAsterisk {...form.getInputProps("orderName")} />
          </Group>
          <TextInput label="Email" withAsterisk {...form.getInputProps("email")} />
          <Group wrap="nowrap" align="flex-end" justify="space-between" gap={0}>
            <Checkbox
              mt={10}
              label="I have permission to use these details"
              {...form.getInputProps("permission", { type: "checkbox" })}
            />
            {errorLine && (
              <Text w="50%" fz={9} ta="right" ff='"DM Mono"' c="ember.6" data-testid="loyalty-error">
                {errorLine}
              </Text>
            )}
          </Group>
        </Stack>
        <Group mt={28} wrap="nowrap" align="flex-end" justify="space-between">
          <Box w={220} ff='"DM Mono"' fz={9} opacity={0.6}>
            Having trouble?
            <br />
            Contact{" "}
            <Anchor
              component="button"
              type="button"
              ff='"DM Mono"'
              fz={9}
              c="var(--mantine-color-text)"
              style={{ cursor: "pointer" }}
              onClick={() => void openUrl(`mailto:${SUPPORT_EMAIL}`)}
            >
              {SUPPORT_EMAIL}
            </Anchor>{" "}
            for help.
          </Box>
          <Group gap={10} wrap="nowrap">
            {onCancel && (
              <Button
                type="button"
                variant="primary"
                leftSection={<CircleX size={20} strokeWidth={1} />}
                onClick={onCancel}
              >
                Cancel
              </Button>
            )}
            <Button
              type="submit"
              variant="primary"
              disabled={!enabled}
              rightSection={<CircleArrowRight size={20} strokeWidth={1} />}
            >
              Prove my loyalty
            </Button>
          </Group>
        </Group>
      </form>
    </Stack>
  );
}
