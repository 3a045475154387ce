import { Box, Button, Group, Loader, ScrollArea, Stack, Text, UnstyledButton } from "@mantine/core";
import { BookText, CircleArrowRight } from "lucide-react";
import { DOCS_BASE_URL } from "../config";
import { invoke, openUrl } from "../ipc";
import { notifyError, notifySuccess } from "../notify";
import { useAppContext } from "../state/AppContext";
import type { Tool } from "../state/types";
import { toolSlug } from "../lib/text";
import { LineIcon } from "./LineIcon";
import { TabMessage } from "./TabMessage";

export function docsAddress(name: string): string {
  return `${DOCS_BASE_URL}/${toolSlug(name)}/overview`;
}

export function ToolsTab() {
  const { tools, toolsLoading, toolsError } = useAppContext();
  if (toolsLoading) return <TabMessage lead={<Loader size="xs" />} text="Loading tools..." />;
  if (toolsError) {
    return <TabMessage text={"Error loading tools.\nPlease try refreshing or restarting the app."} />;
  }
  if (tools.length === 0) return <TabMessage text="No tools found." />;
  return (
    <ScrollArea h={334} mb={-1}>
      {tools.map((tool) => (
        <ToolCard key={tool.name} {...tool} />
      ))}
    </ScrollArea>
  );
}

export function ToolCard({ name, description, icon, version, prefix }: Tool) {
  const { toolStates, updateToolState, busyTools, runToolCommand } = useAppContext();
  const installed = (prefix ? toolStates[prefix]?.installed : null) ?? null;
  const isInstalled = installed !== null && installed !== "";
  const busy = busyTools.has(prefix);

  const install = async () => {
    try {
      await invoke("install_from_server_command", { request: { prefix } });
      console.log(`${name} v${version} successfully installed.`);
      notifySuccess(`${name} successfully installed.`);
      if (prefix) updateToolState(prefix, { installed: version });
    } catch (rejection) {
      notifyError(`Failed to install ${name}\n${String(rejection)}`);
      try {
        const found = await invoke<string | null>("check_tool_installed_command", {
          request: { prefix },
        });
        if (found !== null && found !== undefined) {
          try {
            await invoke("uninstall_tool_command", { request: { prefix } });
            console.log(`Partial install of ${name} (${prefix}) removed successfully.`);
          } catch (err) {
            console.error(`Failed to remove partial install of ${name} (${prefix}):`, err);
          }
        }
      } catch (err) {
        console.error(`Failed to check for a partial install of ${name} (${prefix}):`, err);
      }
      if (prefix) updateToolState(prefix, { installed: null });
    }
  };

  const uninstall = async () => {
    try {
      await invoke("uninstall_tool_command", { request: { prefix } });
      console.log(`${name} successfully uninstalled.`);
      notifySuccess(`${name} successfully uninstalled.`);
      if (prefix) updateToolState(prefix, { installed: null });
    } catch (rejection) {
      notifyError(`Failed to uninstall ${name}\n${String(rejection)}`);
    }
  };

  const act = () => void runToolCommand(prefix, isInstalled ? uninstall : install);

  return (
    <Box className="tool-card" data-testid={`tool-card-${name}`}>
      <Group h={66} p={15} gap={15} wrap="nowrap" align="flex-start" style={{ boxSizing: "border-box" }}>
        <LineIcon name={icon} size={25} strokeWidth={1.5} style={{ paddingTop: 2, flex: "none" }} />
        <Stack h={36} pt={2} gap={0} justify="space-between" style={{ flex: 1, minWidth: 0 }}>
          <Text fz={18} lh={1} truncate>
            {name}
          </Text>
          <Text fz={11} ff='"DM Mono"' opacity={0.6} truncate>
            {description}
          </Text>
        </Stack>
        <Group gap={8} wrap="nowrap" justify="flex-end" h="100%" style={{ flex: "none" }}>
          <Button
            onClick={act}
            data-busy={busy ? "true" : undefined}
            rightSection={<CircleArrowRight size={20} strokeWidth="var(--button-icon-thickness)" />}
          >
            {isInstalled ? "Uninstall" : "Install"}
          </Button>
          <UnstyledButton
            className="focus-ring"
            aria-label={`Documentation for ${name}`}
            style={{ display: "flex" }}
            onClick={() => void openUrl(docsAddress(name)).catch(() => {})}
          >
            <BookText size={16} strokeWidth={1.25} className="docs-icon" style={{ cursor: "pointer" }} />
          </UnstyledButton>
        </Group>
      </Group>
    </Box>
  );
}
