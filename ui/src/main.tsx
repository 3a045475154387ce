import { createRoot } from "react-dom/client";
import { MantineProvider } from "@mantine/core";
import "@mantine/core/styles.css";
import "@fontsource/dm-mono/300.css";
import "@fontsource/dm-mono/400.css";
import "@fontsource/dm-mono/500.css";
import "@fontsource-variable/dm-sans/index.css";
import "@fontsource-variable/pixelify-sans/index.css";
import "animate.css/source/attention_seekers/headShake.css";
import "./garamond.css";
import "./styles.css";
import "./ipc";
import { Notifications } from "./notify";
import { colorSchemeManager, cssVariablesResolver, theme } from "./theme";
import { AppRoot } from "./components/AppRoot";
import { FrameErrorBoundary } from "./components/FrameErrorBoundary";
import { wrapTabWithinPage } from "./lib/tabWrap";

document.addEventListener("contextmenu", (event) => event.preventDefault());
wrapTabWithinPage();

createRoot(document.getElementById("root")!).render(
  <MantineProvider
      theme={theme}
      defaultColorScheme="auto"
      colorSchemeManager={colorSchemeManager}
      cssVariablesResolver={cssVariablesResolver}
    >
      <Notifications />
      <FrameErrorBoundary>
        <AppRoot />
      </FrameErrorBoundary>
  </MantineProvider>
,
);
