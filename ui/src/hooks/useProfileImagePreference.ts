import { useCallback, useEffect, useState } from "react";

const KEY = "use-profile-image";

function read(): boolean {
  try {
    const raw = window.localStorage.getItem(KEY);
    return raw === null ? false : JSON.parse(raw) === true;
  } catch (err) {
    console.warn("Cannot read the profile image preference:", err);
    return false;
  }
}

function write(value: boolean) {
  try {
    window.localStorage.setItem(KEY, JSON.stringify(value));
  } catch (err) {
    console.warn("Cannot store the profile image preference:", err);
  }
}

// False at the first drawing; the stored value (or false) is read after mount and written back.
export function useProfileImagePreference(): [boolean, (value: boolean) => void] {
  const [value, setValue] = useState(false);
  useEffect(() => {
    const stored = read();
    write(stored);
    setValue(stored);
  }, []);
  const set = useCallback((next: boolean) => {
    write(next);
    setValue(next);
  }, []);
  return [value, set];
}
