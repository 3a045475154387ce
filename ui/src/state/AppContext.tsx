import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import { authClient, type AuthSession } from "../auth/authClient";
import { invoke } from "../ipc";
import type { ReleaseEntry, Tool, ToolState } from "./types";

export interface AppContextValue {
  tools: Tool[];
  toolsLoading: boolean;
  toolsError: string | null;
  toolStates: Record<string, ToolState>;
  releases: Record<string, ReleaseEntry[]>;
  hasUpdates: Record<string, boolean>;
  sessionData: AuthSession;
  updateToolState: (prefix: string, patch: ToolState) => void;
  refreshAll: () => void;
  // Prefixes with an install, update or uninstall in flight; shared by both tabs.
  busyTools: ReadonlySet<string>;
  runToolCommand: (prefix: string, work: () => Promise<void>) => Promise<void>;
}

const AppContext = createContext<AppContextValue | null>(null);

export function latestRelease(list: ReleaseEntry[] | undefined): ReleaseEntry | undefined {
  return list?.find((entry) => entry.latest === true);
}

function isUnauthorized(rejection: unknown): boolean {
  return typeof rejection === "string" && (rejection === "UNAUTHORIZED" || rejection.includes("401"));
}

export async function checkInstalled(prefix: string): Promise<string | null> {
  try {
    const version = await invoke<string | null>("check_tool_installed_command", {
      request: { prefix },
    });
    if (typeof version === "string" && version !== "") {
      console.log(`Extension ${prefix} installed (version ${version})`);
    } else {
      console.log(`Extension ${prefix} not installed`);
    }
    return version ?? null;
  } catch (err) {
    console.error("Failed to check if extension is installed:", err);
    return null;
  }
}

export async function fetchReleases(prefix: string): Promise<ReleaseEntry[]> {
  console.log(`Fetching releases for ${prefix}...`);
  try {
    const reply = await invoke<{ data?: ReleaseEntry[] | null } | null>("get_releases_command", {
      request: { prefix },
    });
    console.log(`Fetched releases for ${prefix}:`, reply?.data);
    return Array.isArray(reply?.data) ? reply.data : [];
  } catch (err) {
    console.error(`Failed to fetch releases for ${prefix}:`, err);
    return [];
  }
}

export function useTools() {
  const session = authClient.useSession();
  const userId = (session.data as AuthSession | null)?.user?.id;

  const [tools, setTools] = useState<Tool[]>([]);
  const [toolsLoading, setToolsLoading] = useState(true);
  const [toolsStatesLoading, setToolsStatesLoading] = useState(false);
  const [toolsError, setToolsError] = useState<string | null>(null);
  const [toolStates, setToolStates] = useState<Record<string, ToolState>>({});
  const [releases, setReleases] = useState<Record<string, ReleaseEntry[]>>({});
  const [hasUpdates, setHasUpdates] = useState<Record<string, boolean>>({});
  const [refreshCounter, setRefreshCounter] = useState(0);
  const releasesRef = useRef(releases);
  releasesRef.current = releases;
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  // Catalog load.
  useEffect(() => {
    if (!userId) {
      setTools([]);
      return;
    }
    setToolsLoading(true);
    setToolsError(null);
    invoke<Tool[]>("get_tools_command", { request: {} }).then(
      (list) => {
        console.log("Fetched tools:", list);
        if (!alive.current) return;
        setTools(Array.isArray(list) ? [...list] : []);
        setToolsLoading(false);
      },
      async (rejection) => {
        console.error("Failed to load tools:", rejection);
        if (isUnauthorized(rejection)) {
          // A sign-out that gets no answer leaves the page as it is: reloading with the token
          // still valid would only refuse the catalog again.
          try {
            await authClient.signOut();
          } catch (err) {
            console.error("Failed to sign out:", err);
            return;
          }
          window.location.reload();
          return;
        }
        if (!alive.current) return;
        setTools([]);
        setToolsError(typeof rejection === "string" ? rejection : "Failed to fetch tools");
        setToolsLoading(false);
      },
    );
  }, [userId, refreshCounter]);

  // State load: follows every replacement of the catalog by a non-empty list.
  useEffect(() => {
    if (tools.length === 0) return;
    console.log("Tools changed, fetching states and releases...");
    setToolsStatesLoading(true);
    const listed = tools.filter((tool) => typeof tool.prefix === "string" && tool.prefix !== "");
    const loading: Record<string, ToolState> = {};
    for (const tool of listed) loading[tool.prefix] = { installed: null, loading: true };
    setToolStates(loading);

    void Promise.all(
      listed.map(async (tool) => {
        const [installed, list] = await Promise.all([
          checkInstalled(tool.prefix),
          fetchReleases(tool.prefix),
        ]);
        return { prefix: tool.prefix, installed, list };
      }),
    ).then((results) => {
      if (!alive.current) return;
      const states: Record<string, ToolState> = {};
      const releaseMap: Record<string, ReleaseEntry[]> = {};
      const updates: Record<string, boolean> = {};
      for (const { prefix, installed, list } of results) {
        states[prefix] = { installed, loading: false };
        releaseMap[prefix] = list;
        const latest = latestRelease(list);
        updates[prefix] = installed !== null && latest !== undefined && latest.version !== installed;
      }
      setToolStates(states);
      setReleases(releaseMap);
      setHasUpdates(updates);
      setToolsStatesLoading(false);
    });
  }, [tools]);

  const updateToolState = useCallback((prefix: string, patch: ToolState) => {
    setToolStates((old) => ({ ...old, [prefix]: { ...old[prefix], ...patch } }));
    if ("installed" in patch) {
      const latest = latestRelease(releasesRef.current[prefix]);
      if (latest) {
        const installed = patch.installed ?? null;
        setHasUpdates((old) => ({
          ...old,
          [prefix]: installed !== null && installed !== latest.version,
        }));
      }
    }
  }, []);

  const refreshData = useCallback(() => setRefreshCounter((n) => n + 1), []);

  return {
    tools,
    toolsLoading,
    toolsStatesLoading,
    toolsError,
    toolStates,
    releases,
    hasUpdates,
    updateToolState,
    refreshData,
  };
}

export function AppProvider({
  sessionData,
  children,
}: {
  sessionData: AuthSession;
  children: ReactNode;
}) {
  const state = useTools();
  const [busyTools, setBusyTools] = useState<ReadonlySet<string>>(new Set());
  const busyRef = useRef(new Set<string>());

  // One command per tool at a time: a second click while one runs is ignored.
  const runToolCommand = useCallback(async (prefix: string, work: () => Promise<void>) => {
    if (busyRef.current.has(prefix)) return;
    busyRef.current.add(prefix);
    setBusyTools(new Set(busyRef.current));
    try {
      await work();
    } finally {
      busyRef.current.delete(prefix);
      setBusyTools(new Set(busyRef.current));
    }
  }, []);

  const value: AppContextValue = {
    tools: state.tools,
    toolsLoading: state.toolsLoading || state.toolsStatesLoading,
    toolsError: state.toolsError,
    toolStates: state.toolStates,
    releases: state.releases,
    hasUpdates: state.hasUpdates,
    sessionData,
    updateToolState: state.updateToolState,
    refreshAll: state.refreshData,
    busyTools,
    runToolCommand,
  };
  return <AppContext.Provider value={value}>{children}</AppContext.Provider>;
}

export function useAppContext(): AppContextValue {
  const value = useContext(AppContext);
  if (!value) throw new Error("useAppContext must be used within an AppProvider");
  return value;
}
