import { useEffect, useState, type KeyboardEvent, type ReactNode } from "react";
import { ActionIcon, Avatar, Box, Group, ScrollArea, Stack, Switch, Text, TextInput, Tooltip } from "@mantine/core";
import { IconCircleFilled } from "@tabler/icons-react";
import {
  Award, Camera, CaseSensitive, Check, LogOut, Package, Pen, RefreshCw, RotateCwSquare, User, UserPen, X,
} from "lucide-react";
import { authClient } from "../auth/authClient";
import { invoke } from "../ipc";
import { notifyError, notifySuccess } from "../notify";
import { useAppContext } from "../state/AppContext";
import { useProfileImagePreference } from "../hooks/useProfileImagePreference";
import { displayName, initials, sanitizeName } from "../lib/text";
import { LoyaltyForm } from "./LoyaltyForm";
import { ToolsTab } from "./ToolsTab";
import { UpdatesTab } from "./UpdatesTab";
import { UpdateBanner } from "./UpdateBanner";

const TABS: Array<{ label: string; value: string; icon: ReactNode }> = [
  { label: "Tools", value: "tools", icon: <Package size={16} strokeWidth="var(--menu-icon-thickness)" /> },
  {
    label: "Updates",
    value: "updates",
    icon: <RotateCwSquare size={16} strokeWidth="var(--menu-icon-thickness)" />,
  },
  { label: "Loyalty", value: "loyalty", icon: <Award size={16} strokeWidth="var(--menu-icon-thickness)" /> },
];

type PictureState = "checking" | "available" | "missing";

// Loads the user's picture off-page to learn whether the avatar can show it.
function usePictureProbe(image: string | null | undefined, onFailure: () => void): PictureState {
  const [state, setState] = useState<PictureState>("checking");
  useEffect(() => {
    if (!image) {
      setState("missing");
      return;
    }
    let current = true;
    setState("checking");
    const probe = new window.Image();
    probe.onload = () => current && setState("available");
    probe.onerror = () => {
      if (!current) return;
      setState("missing");
      onFailure();
    };
    probe.src = image;
    return () => {
      current = false;
    };
    // The failure action only stores a preference; a new one must not start a new probe.
  }, [image]);
  return state;
}

// Tabs and the avatar are not buttons; Enter and Space work them as they would a button.
function onActivationKey(event: KeyboardEvent, action: () => void) {
  if (event.key !== "Enter" && event.key !== " ") return;
  event.preventDefault();
  action();
}

export async function signOutAndReload() {
  try {
    await invoke("delete_user_identity_command", {});
  } catch (err) {
    console.error("Failed to delete user identity:", err);
  }
  try {
    await authClient.signOut();
  } catch (err) {
    // The identity is gone already; the reload shows the sign-in screen either way.
    console.error("Failed to sign out:", err);
  }
  window.location.reload();
}

interface MainPanelProps {
  nav: string;
  handleClick: (value: string) => void;
  updateReady: boolean;
  onInstall: () => void;
}

export function MainPanel({ nav, handleClick, updateReady, onInstall }: MainPanelProps) {
  const { hasUpdates, sessionData, refreshAll } = useAppContext();
  const user = sessionData.user;
  const name = displayName(user);
  const [version, setVersion] = useState("");
  const [editing, setEditing] = useState(false);
  const [editedName, setEditedName] = useState(
    typeof user.customerName === "string" ? user.customerName : "",
  );
  const [hovered, setHovered] = useState(false);
  const [useProfileImage, setUseProfileImage] = useProfileImagePreference();
  const picture = usePictureProbe(user.image, () => setUseProfileImage(false));

  useEffect(() => {
    invoke<string>("plugin:app|version", {}).then((text) => {
      if (typeof text === "string") setVersion(text);
    }, () => {});
  }, []);

  const anyUpdate = Object.values(hasUpdates).some((flag) => flag === true);

  const save = async () => {
    setEditing(false);
    const trimmed = sanitizeName(editedName).trim();
    if (trimmed === "") return;
    try {
      const answer = await authClient.updateUser({ customerName: trimmed } as never);
      if (answer.error !== null && answer.error !== undefined) throw answer.error;
      notifySuccess("Name successfully updated.");
    } catch (err) {
      console.error("Failed to update name:", err);
      notifyError("Failed to update your name.");
    }
  };

  const toggleEditing = () => {
    if (editing) {
      setEditing(false);
      setEditedName(name);
    } else {
      setEditing(true);
    }
  };

  let avatarContent: ReactNode;
  let avatarSrc: string | null = null;
  if (hovered && editing) {
    avatarContent = <X size={16} color="var(--mantine-color-ember-6)" strokeWidth={1.5} />;
  } else if (hovered) {
    avatarContent =
      name === "" ? (
        <UserPen size={16} color="var(--mantine-color-ember-6)" strokeWidth={1.5} />
      ) : (
        <Pen size={12} color="var(--mantine-color-ember-6)" strokeWidth={2} />
      );
  } else {
    if (useProfileImage && user.image) avatarSrc = user.image;
    avatarContent = name !== "" ? initials(name) : <User size={16} strokeWidth={1.5} />;
  }

  const year = new Date().getFullYear();
  const footerText = `${version !== "" ? `v${version} ` : ""}© ${year} Jorv Studio. All rights reserved.`;

  return (
    <Stack w={570} h="100vh" p={0} gap={0} justify="space-between" style={{ flex: "none" }}>
      <Stack gap={0}>
        <Group
          className="panel-title-container"
          h={50}
          pr={15}
          wrap="nowrap"
          align="center"
          justify={editing ? "flex-end" : "space-between"}
          gap={0}
        >
          {!editing && (
            <Group gap={0} wrap="nowrap" style={{ flex: 1, alignSelf: "stretch" }} role="tablist">
              {TABS.map((tab) => (
                <Group
                  key={tab.value}
                  className="menu-item focus-ring"
                  data-active={nav === tab.value ? "true" : "false"}
                  role="tab"
                  tabIndex={0}
                  aria-selected={nav === tab.value}
                  onKeyDown={(event) => onActivationKey(event, () => handleClick(tab.value))}
                  pt={11}
                  pb={13}
                  gap={8}
                  justify="center"
                  wrap="nowrap"
                  style={{ flex: 1, alignSelf: "stretch" }}
                  onClick={() => handleClick(tab.value)}
                >
                  <Box pos="relative" style={{ display: "flex" }}>
                    {tab.icon}
                    {tab.value === "updates" && anyUpdate && (
                      <IconCircleFilled
                        size={8}
                        color="var(--mantine-color-ember-6)"
                        data-testid="update-mark"
                        style={{ position: "absolute", right: -1, bottom: -1 }}
                      />
                    )}
                  </Box>
                  <Text fz="md" component="p" m={0}>
                    {tab.label}
                  </Text>
                </Group>
              ))}
            </Group>
          )}
          <Group gap={8} wrap="nowrap" w={editing ? "60%" : undefined} justify="flex-end">
            {editing ? (
              <>
                <TextInput
                  style={{ flex: 1 }}
                  mr={8}
                  value={editedName}
                  aria-label="Display name"
                  placeholder="Display name"
                  onChange={(event) => setEditedName(sanitizeName(event.currentTarget.value))}
                  onKeyDown={(event) => {
                    if (event.key === "Enter") void save();
                  }}
                  rightSectionWidth={20}
                  rightSection={
                    <Group gap={5} wrap="nowrap" mr={-10}>
                      <ActionIcon size={14} aria-label="Save name" onClick={() => void save()}>
                        <Check size={14} />
                      </ActionIcon>
                    </Group>
                  }
                />
                <Tooltip label="Log out">
                  <ActionIcon aria-label="Log out" onClick={() => void signOutAndReload()}>
                    <LogOut size={16} strokeWidth={1.5} />
                  </ActionIcon>
                </Tooltip>
                {picture === "available" && (
                  <Switch
                    mr={5}
                    checked={useProfileImage}
                    aria-label="Show profile picture"
                    onChange={(event) => setUseProfileImage(event.currentTarget.checked)}
                    thumbIcon={
                      useProfileImage ? (
                        <Camera size={13} strokeWidth={2} />
                      ) : (
                        <CaseSensitive size={13} strokeWidth={2} />
                      )
                    }
                  />
                )}
              </>
            ) : (
              <ActionIcon aria-label="Refresh" className="ring-inside" onClick={refreshAll}>
                <RefreshCw size={16} strokeWidth={1.5} />
              </ActionIcon>
            )}
            <Box
              data-testid="avatar"
              className="focus-ring"
              role="button"
              tabIndex={0}
              aria-label={editing ? "Close profile editing" : "Edit profile"}
              onKeyDown={(event) => onActivationKey(event, toggleEditing)}
              style={{ cursor: "pointer", display: "flex", borderRadius: "50%" }}
              onMouseEnter={() => setHovered(true)}
              onMouseLeave={() => setHovered(false)}
              onClick={toggleEditing}
            >
              <Avatar src={avatarSrc} alt={name}>
                {avatarContent}
              </Avatar>
            </Box>
          </Group>
        </Group>
        <Box style={{ display: nav === "tools" ? undefined : "none" }} data-testid="tab-tools">
          <ToolsTab />
        </Box>
        <Box style={{ display: nav === "updates" ? undefined : "none" }} data-testid="tab-updates">
          <UpdatesTab />
        </Box>
        <Box style={{ display: nav === "loyalty" ? undefined : "none" }} data-testid="tab-loyalty">
          <ScrollArea h={334} mb={-1}>
            <Box p={20} h={334} style={{ boxSizing: "border-box" }}>
              <LoyaltyForm />
            </Box>
          </ScrollArea>
        </Box>
      </Stack>
      <Group
        className="footer"
        px={15}
        py={0}
        w="100%"
        justify="space-between"
        wrap="nowrap"
        style={{ flex: 1, zIndex: 1, boxSizing: "border-box" }}
      >
        {updateReady && <UpdateBanner onInstall={onInstall} />}
        {/* Beside the update banner the row is too narrow for both; this line gives way. */}
        <Text
          ta="right"
          fz={10}
          ff='"DM Mono"'
          opacity={0.6}
          truncate="end"
          title={footerText}
          style={{ flex: 1, minWidth: 0 }}
          data-testid="footer-text"
        >
          {footerText}
        </Text>
      </Group>
    </Stack>
  );
}
