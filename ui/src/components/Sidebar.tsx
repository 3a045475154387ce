import { useEffect, useRef, useState } from "react";
import { Box, Image, Stack, Switch, useComputedColorScheme, useMantineColorScheme } from "@mantine/core";
import { Moon, Sun } from "lucide-react";
import logomarkLight from "../assets/logomark-light.png";
import logomarkDark from "../assets/logomark-dark.png";

export function Sidebar() {
  const { setColorScheme } = useMantineColorScheme();
  // Until the system preference has been read after mount, "auto" counts as light.
  const resolved = useComputedColorScheme("light", { getInitialValueInEffect: true });
  const [on, setOn] = useState(resolved === "dark");
  const timer = useRef<ReturnType<typeof setTimeout>>();

  useEffect(() => setOn(resolved === "dark"), [resolved]);
  useEffect(() => () => clearTimeout(timer.current), []);

  const change = (checked: boolean) => {
    setOn(checked);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setColorScheme(checked ? "dark" : "light"), 150);
  };

  return (
    <Stack
      className="sidebar"
      w={70}
      h="100vh"
      pt={15}
      pb={18}
      align="center"
      justify="space-between"
      gap={0}
      style={{ flex: "none", boxSizing: "border-box" }}
    >
      <Box
        className="logo"
        w={40}
        h={40}
        style={{
          borderRadius: "var(--mantine-radius-md)",
          display: "flex",
          alignItems: "center",
          justifyContent: "center",
          boxSizing: "border-box",
        }}
      >
        <Image
          src={resolved === "light" ? logomarkLight : logomarkDark}
          w={25}
          alt=""
          draggable={false}
        />
      </Box>
      <Switch
        checked={on}
        onChange={(event) => change(event.currentTarget.checked)}
        aria-label="Dark colour scheme"
        thumbIcon={on ? <Moon size={12} strokeWidth={2} /> : <Sun size={12} strokeWidth={2} />}
      />
    </Stack>
  );
}
