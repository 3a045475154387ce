import { Stack, Text } from "@mantine/core";
import { WifiOff } from "lucide-react";

export function OfflineScreen() {
  return (
    <Stack w={640} h={430} align="center" justify="center" gap={25} data-testid="offline-screen">
      <WifiOff size={30} strokeWidth={1.5} />
      <Stack align="center" gap={10}>
        <Text fz={18} lh={1} ta="center">
          Whoops! You are offline.
        </Text>
        <Text fz={11} ff='"DM Mono"' opacity={0.6} ta="center">
          An internet connection is required to use this app.
        </Text>
      </Stack>
    </Stack>
  );
}
