import type { ReactNode } from "react";
import { Center, Stack, Text } from "@mantine/core";

// The centred message box that the tabs show in place of their lists.
export function TabMessage({ lead, text }: { lead?: ReactNode; text: string }) {
  return (
    <Center h={334}>
      <Stack align="center" gap={8}>
        {lead}
        <Text
          fz="xs"
          ff='"DM Mono"'
          c="var(--mantine-color-text)"
          opacity={0.6}
          ta="center"
          style={{ whiteSpace: "pre-line" }}
          data-testid="tab-message"
        >
          {text}
        </Text>
      </Stack>
    </Center>
  );
}
