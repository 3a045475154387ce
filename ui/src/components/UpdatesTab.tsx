import { useState } from "react";
import { Accordion, Box, Button, Group, Loader, ScrollArea, Stack, Text, Timeline } from "@mantine/core";
import { Check, CircleArrowDown, CircleArrowRight, CircleArrowUp, ClockFading, Frown, Loader as LoaderIcon, Star } from "lucide-react";
import { invoke } from "../ipc";
import { notifyError, notifySuccess } from "../notify";
import { latestRelease, useAppContext } from "../state/AppContext";
import { formatReleaseDate } from "../lib/text";
import { LineIcon } from "./LineIcon";
import { TabMessage } from "./TabMessage";

export function UpdatesTab() {
  const { tools, toolsLoading, toolsError, toolStates } = useAppContext();
  const [openCard, setOpenCard] = useState<string | null>(null);

  const withPrefix = tools.filter((tool) => typeof tool.prefix === "string" && tool.prefix !== "");
  const statesLoading = !toolsLoading && withPrefix.some((tool) => toolStates[tool.prefix]?.loading === true);
  const anyInstalled =
    !toolsLoading &&
    withPrefix.some((tool) => {
      const installed = toolStates[tool.prefix]?.installed;
      return typeof installed === "string" && installed !== "";
    });

  if (toolsLoading || statesLoading) {
    return <TabMessage lead={<Loader size="xs" />} text="Loading updates..." />;
  }
  if (toolsError) {
    return <TabMessage text={"Error loading updates.\nPlease try refreshing or restarting the app."} />;
  }
  if (tools.length === 0 || !anyInstalled) {
    return (
      <TabMessage
        lead={<Frown size={28} strokeWidth="var(--button-icon-thickness)" color="var(--mantine-color-ember-6)" />}
        text={"No tools installed.\nWhat are you waiting for?"}
      />
    );
  }
  return (
    <ScrollArea h={334} mb={-1}>
      <Accordion
        value={openCard}
        onChange={setOpenCard}
        chevron={null}
        unstyled
        transitionDuration={0}
      >
        {tools.map((tool) => (
          <InstalledToolCard
            key={tool.name}
            name={tool.name}
            icon={tool.icon}
            prefix={tool.prefix}
            open={openCard === tool.name}
          />
        ))}
      </Accordion>
    </ScrollArea>
  );
}

interface InstalledToolCardProps {
  name: string;
  icon: string;
  prefix: string;
  open?: boolean;
}

export function InstalledToolCard({ name, icon, prefix, open = false }: InstalledToolCardProps) {
  const { toolStates, releases, hasUpdates, updateToolState, runToolCommand } = useAppContext();
  const state = prefix ? toolStates[prefix] : undefined;
  const installed = state?.installed ?? null;
  const updateFlag = prefix ? hasUpdates[prefix] === true : false;
  const latest = latestRelease(prefix ? releases[prefix] : undefined)?.version;

  if (!prefix || typeof installed !== "string" || installed === "" || state?.loading === true) {
    return null;
  }

  const update = () => {
    if (!latest) return;
    void runToolCommand(prefix, async () => {
      try {
        await invoke("install_from_server_command", { request: { prefix } });
        notifySuccess(`${name} updated to v${latest}.`);
        updateToolState(prefix, { installed: latest });
      } catch (rejection) {
        notifyError(`Failed to install ${name}\n${String(rejection)}`);
      }
    });
  };

  return (
    <Accordion.Item value={name} className="tool-card" data-testid={`installed-card-${name}`}>
      <Group h={66} p={15} gap={15} wrap="nowrap" align="flex-start" style={{ boxSizing: "border-box" }}>
        <LineIcon name={icon} size={25} strokeWidth={1.5} style={{ marginTop: 2, flex: "none" }} />
        <Stack h={36} pt={2} gap={0} justify="space-between" style={{ flex: 1, minWidth: 0 }}>
          <Text fz={18} lh={1} truncate>
            {name}
          </Text>
          <Text fz={11} ff='"DM Mono"' opacity={0.6}>
            {updateFlag ? "Update available" : "Up to date"}
          </Text>
        </Stack>
        <Group gap={8} wrap="nowrap" justify="flex-end" style={{ flex: "none" }}>
          <Accordion.Control
            p={0}
            h="100%"
            w="auto"
            className="focus-ring"
            style={{
              borderRadius: "var(--mantine-radius-xl)",
              overflow: "hidden",
              background: "none",
              border: 0,
              font: "inherit",
              color: "inherit",
              cursor: "pointer",
            }}
          >
            <Button
              component="span"
              rightSection={
                open ? (
                  <CircleArrowUp size={20} strokeWidth="var(--button-icon-thickness)" />
                ) : (
                  <CircleArrowDown size={20} strokeWidth="var(--button-icon-thickness)" />
                )
              }
            >
              Changelog
            </Button>
          </Accordion.Control>
          {updateFlag && (
            <Button
              onClick={update}
              rightSection={<CircleArrowRight size={20} strokeWidth="var(--button-icon-thickness)" />}
            >
              {`Update to ${latest ?? ""}`}
            </Button>
          )}
        </Group>
      </Group>
      <Accordion.Panel>
        <Changelog prefix={prefix} installedVersion={installed} />
      </Accordion.Panel>
    </Accordion.Item>
  );
}

export function notesText(notes: unknown): string {
  const item = (value: unknown) => `- ${typeof value === "string" ? value : JSON.stringify(value)}`;
  if (Array.isArray(notes)) return notes.map(item).join("\n");
  return item(notes);
}

function releaseDateText(releasedAt: string | null): string {
  if (releasedAt === null || Number.isNaN(new Date(releasedAt).getTime())) return "";
  return formatReleaseDate(releasedAt);
}

export function Changelog({ prefix, installedVersion }: { prefix: string; installedVersion: string | null }) {
  const { releases } = useAppContext();
  const entries = releases[prefix] ?? [];
  const found = entries.findIndex((entry) => entry.version === installedVersion);
  const installedIndex = found >= 0 ? found : null;

  return (
    <Box px={15} pb={15} pt={5}>
      <Timeline
        active={installedIndex ?? -1}
        lineWidth={1}
        bulletSize={30}
        color="ember.6"
        data-testid={`changelog-${prefix}`}
      >
        {entries.map((entry, n) => {
          const isLatest = entry.latest === true;
          const isInstalled = entry.version === installedVersion;
          const isOlder = installedIndex !== null && n > installedIndex;
          const bullet = isLatest ? (
            <Star size={16} data-bullet="star" />
          ) : isInstalled ? (
            <Check size={16} data-bullet="check" />
          ) : isOlder ? (
            <ClockFading size={16} data-bullet="clock-fading" />
          ) : (
            <LoaderIcon size={16} data-bullet="loader" />
          );
          const title = `${entry.version}${isLatest ? " [latest]" : ""}${isInstalled ? " [installed]" : ""}`;
          const highlighted = installedIndex !== null && n < installedIndex;
          return (
            <Timeline.Item
              key={entry.version}
              bullet={bullet}
              lineVariant={n === 0 ? "solid" : "dashed"}
              data-line-highlighted={highlighted ? "true" : "false"}
              title={
                <Text ff='"DM Mono"' fz={13} fw={500} data-testid="release-title">
                  {title}
                </Text>
              }
            >
              <Text ff='"DM Mono"' fz={11} style={{ whiteSpace: "pre-line" }} data-testid="release-notes">
                {notesText(entry.notes)}
              </Text>
              <Text ff='"DM Mono"' fz={9} opacity={0.6} mt={6}>
                {releaseDateText(entry.releasedAt)}
              </Text>
            </Timeline.Item>
          );
        })}
      </Timeline>
    </Box>
  );
}
