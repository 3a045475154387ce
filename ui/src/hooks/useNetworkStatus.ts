import { useEffect, useState } from "react";
import { invoke } from "../ipc";

export interface NetworkStatus {
  online: boolean;
  serverUp: boolean | null;
  error: string | null;
}

interface ServerHealth {
  serverUp: boolean;
  error: string | null;
}

const ONLINE_DELAY_MS = 5000;
const OFFLINE_DELAY_MS = 5000;

export async function checkNetwork(): Promise<NetworkStatus> {
  if (typeof navigator !== "undefined" && navigator.onLine === false) {
    const result = { online: false, serverUp: null, error: "NO_NETWORK" };
    console.log("Network health:", result);
    return result;
  }
  try {
    const health = await invoke<ServerHealth>("check_server_health_command", {});
    const result = { online: true, serverUp: health?.serverUp ?? null, error: health?.error ?? null };
    console.log("Network health:", result);
    return result;
  } catch (err) {
    console.error("Failed to check server health:", err);
    return { online: true, serverUp: null, error: String(err) };
  }
}

// Checks one after another: the next check is scheduled only when the previous one has finished.
export function useNetworkStatus(): { networkStatus: NetworkStatus | null } {
  const [networkStatus, setNetworkStatus] = useState<NetworkStatus | null>(null);

  useEffect(() => {
    let mounted = true;
    let timer: ReturnType<typeof setTimeout> | undefined;

    const schedule = (delay: number) => {
      if (timer !== undefined) clearTimeout(timer);
      timer = setTimeout(run, delay);
    };

    async function run() {
      timer = undefined;
      const result = await checkNetwork();
      if (!mounted) return;
      setNetworkStatus(result);
      schedule(result.online ? ONLINE_DELAY_MS : OFFLINE_DELAY_MS);
    }

    void run();
    return () => {
      mounted = false;
      if (timer !== undefined) clearTimeout(timer);
    };
  }, []);

  return { networkStatus };
}
