import {
  createTheme,
  localStorageColorSchemeManager,
  type CSSVariablesResolver,
  type MantineColorsTuple,
} from "@mantine/core";

const voidShades: MantineColorsTuple = [
  "#0a0a09", "#141312", "#1b1a19", "#21201f", "#262523",
  "#2f2d2a", "#42403d", "#4f4c48", "#5f5c57", "#6f6b66",
];
const razurShades: MantineColorsTuple = [
  "#eae9e5", "#e2e0dc", "#dddbd6", "#d5d2cd", "#cfcbc5",
  "#c6c2bb", "#b7b3ac", "#a9a59d", "#9a968f", "#8b867f",
];
const emberShades: MantineColorsTuple = [
  "#3a0b05", "#5a140a", "#7a1d10", "#9c2615", "#c53019",
  "#ed3f1c", "#f05f3f", "#f37f66", "#f7a99a", "#fbd6cf",
];

export const colorSchemeManager = localStorageColorSchemeManager({ key: "jorv-color-scheme" });

export const theme = createTheme({
  colors: { void: voidShades, razur: razurShades, ember: emberShades },
  primaryColor: "ember",
  primaryShade: { light: 6, dark: 6 },
  white: "#eae9e5",
  black: "#0a0a09",
  // The kit marks its controls for keyboard focus only; styles.css draws the ring.
  focusRing: "auto",
  cursorType: "pointer",
  autoContrast: true,
  luminanceThreshold: 0.3,
  defaultRadius: 0,
  activeClassName: "",
  fontFamily: '"ITC Garamond Narrow"',
  fontFamilyMonospace: '"DM Mono"',
  fontSizes: { xs: "0.8rem", sm: "0.9rem", md: "1rem", lg: "1.25rem", xl: "1.5rem" },
  radius: { xs: "0.125rem", sm: "0.25rem", md: "0.5rem", lg: "1rem", xl: "2rem" },
  spacing: { xs: "0.625rem", sm: "0.75rem", md: "1rem", lg: "1.25rem", xl: "2rem" },
  lineHeights: { md: "1.55" },
  components: {
    Tooltip: { defaultProps: { radius: "sm", position: "bottom", offset: 0 } },
    Avatar: { defaultProps: { size: "sm", radius: "xl" } },
    Timeline: { defaultProps: { bulletSize: 30, lineWidth: 1, radius: "xs" } },
    ScrollArea: {
      defaultProps: { type: "hover", scrollbars: "y", scrollbarSize: 7, scrollHideDelay: 0 },
    },
    Switch: { defaultProps: { radius: "sm", withThumbIndicator: false } },
    Checkbox: { defaultProps: { size: "12px", radius: "xs" } },
    Button: { defaultProps: { radius: "xl", size: "sm", justify: "space-between" } },
    TextInput: {
      defaultProps: {
        size: "xs",
        autoComplete: "off",
        autoCorrect: "off",
        autoCapitalize: "off",
        spellCheck: false,
      },
    },
    NumberInput: { defaultProps: { size: "xs", autoComplete: "off" } },
    PinInput: {
      defaultProps: {
        autoComplete: "off",
        autoCorrect: "off",
        autoCapitalize: "off",
        spellCheck: false,
      },
    },
  },
});

export const cssVariablesResolver: CSSVariablesResolver = () => ({
  variables: {
    "--border-thickness": "1px",
    "--menu-icon-thickness": "1.5px",
    "--button-icon-thickness": "1px",
  },
  // The focus ring keeps at least 3:1 against every colour it is drawn on: ember 6 is too light
  // for the light scheme's backgrounds and fills, so that scheme takes the darker ember 4.
  light: {
    "--mantine-color-body": "var(--mantine-color-razur-0)",
    "--mantine-color-text": "var(--mantine-color-void-0)",
    "--focus-ring-color": "var(--mantine-color-ember-4)",
  },
  dark: {
    "--mantine-color-body": "var(--mantine-color-void-3)",
    "--mantine-color-text": "var(--mantine-color-razur-0)",
    "--focus-ring-color": "var(--mantine-color-ember-6)",
  },
});
