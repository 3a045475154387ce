// Build-time settings of the page. The API base address comes from the build environment so that
// tests can point the page at a fake service.
const rawApiBase: string = import.meta.env.VITE_API_BASE_URL || "https://api.jorvstudio.co";

export const API_BASE_URL = rawApiBase.replace(/\/+$/, "");
export const AUTH_BASE_URL = `${API_BASE_URL}/auth`;
export const DOCS_BASE_URL: string = (
  import.meta.env.VITE_DOCS_BASE_URL || "https://docs.jorvstudio.co"
).replace(/\/+$/, "");
export const SUPPORT_EMAIL = "support@jorvstudio.co";
export const MAKER_SITE_URL = "https://jorvstudio.co";
export const MARKETPLACE_NAME = "Kitmarket";
export const MARKETPLACE_DOMAIN = "kitmarket.com";
