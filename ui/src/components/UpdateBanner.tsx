import { Anchor, Text } from "@mantine/core";

export function UpdateBanner({ onInstall }: { onInstall: () => void }) {
  return (
    <Text
      component="div"
      ff='"DM Mono"'
      fz={10}
      c="ember.6"
      ta="left"
      style={{ width: "fit-content", flex: "none", whiteSpace: "nowrap" }}
      data-testid="update-banner"
    >
      A new version is available,{" "}
      <Anchor
        component="button"
        type="button"
        fz={10}
        c="ember.6"
        underline="always"
        style={{ cursor: "pointer", fontFamily: "inherit" }}
        onClick={onInstall}
      >
        restart
      </Anchor>{" "}
      to update.
    </Text>
  );
}
