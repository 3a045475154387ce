import { useCallback, useEffect, useRef, useState } from "react";
import { FOCUS_GAINED_EVENT, FOCUS_LOST_EVENT, MAIN_WINDOW, invoke, listen } from "../ipc";
import { notifyError, notifySuccess } from "../notify";

export const CHECK_INTERVAL_MS = 3_600_000;
export const MIN_CHECK_GAP_MS = 300_000;

// The shell's update handle: a resource id with the update's details.
type UpdateHandle = { rid: number } & Record<string, unknown>;
type DownloadedUpdate = { update: UpdateHandle; bytesRid: unknown };

function resourceId(value: unknown): unknown {
  if (value !== null && typeof value === "object" && "rid" in value) {
    return (value as { rid: unknown }).rid;
  }
  return value;
}

let nextChannelId = 1;

export function useAppUpdater(): { updateReady: boolean; installAndRelaunch: () => Promise<void> } {
  const [updateReady, setUpdateReady] = useState(false);
  const downloadedUpdate = useRef<DownloadedUpdate | null>(null);
  const lastCheckTime = useRef(0);
  const pendingCheck = useRef<Promise<UpdateHandle | null> | null>(null);

  const checkAndDownload = useCallback(async (): Promise<UpdateHandle | null> => {
    const update = await invoke<UpdateHandle | null>("plugin:updater|check", {});
    lastCheckTime.current = Date.now();
    if (update) {
      // Progress messages are not shown; the channel only satisfies the operation's shape.
      const bytes = await invoke<unknown>("plugin:updater|download", {
        onEvent: `__CHANNEL__:${nextChannelId++}`,
        rid: update.rid,
      });
      downloadedUpdate.current = { update, bytesRid: resourceId(bytes) };
      setUpdateReady(true);
    }
    return update ?? null;
  }, []);

  const runUpdateCheck = useCallback(
    async (forced: boolean) => {
      if (!forced && Date.now() - lastCheckTime.current < MIN_CHECK_GAP_MS) return;
      if (!pendingCheck.current) {
        const run = checkAndDownload();
        pendingCheck.current = run;
        const clear = () => {
          if (pendingCheck.current === run) pendingCheck.current = null;
        };
        run.then(clear, clear);
      }
      const running = pendingCheck.current;
      if (!forced) {
        running.catch(() => {});
        return;
      }
      try {
        const update = await running;
        if (!update) notifySuccess("You\u2019re on the latest version.");
      } catch {
        notifyError("Couldn\u2019t check for updates.");
      }
    },
    [checkAndDownload],
  );

  useEffect(() => {
    let active = true;
    const unlisteners: Array<() => void> = [];
    const keep = (pending: Promise<() => void>) => {
      pending.then(
        (unlisten) => {
          if (active) unlisteners.push(unlisten);
          else unlisten();
        },
        (err) => console.error("Could not listen for a shell event:", err),
      );
    };

    void runUpdateCheck(false);
    const timer = setInterval(() => void runUpdateCheck(false), CHECK_INTERVAL_MS);
    keep(listen("check-for-updates", () => void runUpdateCheck(true)));
    keep(listen(FOCUS_GAINED_EVENT, () => void runUpdateCheck(false), MAIN_WINDOW));
    // Losing the focus starts nothing.
    keep(listen(FOCUS_LOST_EVENT, () => {}, MAIN_WINDOW));

    return () => {
      active = false;
      clearInterval(timer);
      for (const unlisten of unlisteners) unlisten();
    };
  }, [runUpdateCheck]);

  const installAndRelaunch = useCallback(async () => {
    const kept = downloadedUpdate.current;
    if (kept) {
      try {
        await invoke("plugin:updater|install", {
          updateRid: kept.update.rid,
          bytesRid: kept.bytesRid,
        });
      } catch {
        // The restart follows in every case; the next check downloads the update again.
      }
    }
    await invoke("plugin:process|restart", {});
  }, []);

  return { updateReady, installAndRelaunch };
}
