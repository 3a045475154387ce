export interface Tool {
  name: string;
  description: string;
  icon: string;
  version: string;
  prefix: string;
  [key: string]: unknown;
}

export interface ReleaseEntry {
  version: string;
  notes: unknown;
  latest: boolean;
  releasedAt: string | null;
}

export interface ToolState {
  installed?: string | null;
  loading?: boolean;
}
