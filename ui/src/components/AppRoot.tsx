import { useEffect, useState } from "react";
import { Box, Group } from "@mantine/core";
import { useSession } from "../auth/authClient";
import { useNetworkStatus } from "../hooks/useNetworkStatus";
import { useAppUpdater } from "../hooks/useAppUpdater";
import { AppProvider } from "../state/AppContext";
import { MainPanel } from "./MainPanel";
import { Sidebar } from "./Sidebar";
import { SignInView } from "./SignInView";

function withoutToken(session: unknown): unknown {
  if (!session || typeof session !== "object") return session;
  const record = session as { session?: Record<string, unknown> };
  if (!record.session || typeof record.session !== "object") return session;
  const { token: _token, ...rest } = record.session;
  return { ...record, session: rest };
}

export function AppRoot() {
  const [nav, setNav] = useState("tools");
  const { data: session } = useSession();
  const { networkStatus } = useNetworkStatus();
  const { updateReady, installAndRelaunch } = useAppUpdater();

  useEffect(() => {
    console.log("Session Data:", withoutToken(session));
  }, [session]);

  const offline = session !== null && networkStatus !== null && networkStatus.online !== true;
  const onInstall = () => void installAndRelaunch();

  return (
    <Box pos="relative">
      <Group gap={0} wrap="nowrap" align="stretch">
        {session && !offline ? (
          <AppProvider key={session.session?.token ?? ""} sessionData={session}>
            <Sidebar />
            <MainPanel nav={nav} handleClick={setNav} updateReady={updateReady} onInstall={onInstall} />
          </AppProvider>
        ) : (
          <SignInView networkStatus={networkStatus} updateReady={updateReady} onInstall={onInstall} />
        )}
      </Group>
    </Box>
  );
}
