import { Component, type ErrorInfo, type ReactNode } from "react";
import { Button, Stack, Text } from "@mantine/core";
import { RotateCw } from "lucide-react";

interface State {
  failed: boolean;
}

// Without a boundary a fault while drawing unmounts the whole tree and leaves a blank window
// until restart; this keeps a way out on screen.
export class FrameErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { failed: false };

  static getDerivedStateFromError(): State {
    return { failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error("The window failed to draw:", error, info.componentStack ?? "");
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <Stack h="100vh" align="center" justify="center" gap={16} data-testid="frame-fault">
        <Text ff='"DM Mono"' fz="xs" opacity={0.6} ta="center" style={{ whiteSpace: "pre-line" }}>
          {"Something went wrong.\nReload the window to carry on."}
        </Text>
        <Button
          onClick={() => window.location.reload()}
          rightSection={<RotateCw size={20} strokeWidth="var(--button-icon-thickness)" />}
        >
          Reload
        </Button>
      </Stack>
    );
  }
}
