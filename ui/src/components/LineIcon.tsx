import { useEffect, useState, type ComponentType } from "react";
import dynamicIconImports from "lucide-react/dynamicIconImports";
import type { LucideProps } from "lucide-react";

type IconComponent = ComponentType<LucideProps>;

const loaded = new Map<string, IconComponent>();
const pending = new Map<string, Promise<IconComponent | null>>();
const reportedUnknown = new Set<string>();

const imports = dynamicIconImports as Record<string, () => Promise<{ default: IconComponent }>>;

export function loadLineIcon(name: string): Promise<IconComponent | null> {
  const known = loaded.get(name);
  if (known) return Promise.resolve(known);
  let load = pending.get(name);
  if (!load) {
    const importer = Object.prototype.hasOwnProperty.call(imports, name) ? imports[name] : undefined;
    if (!importer) {
      if (!reportedUnknown.has(name)) {
        reportedUnknown.add(name);
        console.error(`Unknown icon: ${name}`);
      }
      return Promise.resolve(null);
    }
    load = importer().then(
      (module) => {
        loaded.set(name, module.default);
        return module.default;
      },
      (err) => {
        console.error(`Failed to load icon ${name}:`, err);
        pending.delete(name);
        return null;
      },
    );
    pending.set(name, load);
  }
  return load;
}

// Draws a line icon named at run time; nothing (and no room) until it has arrived or when unknown.
export function LineIcon({ name, ...props }: { name: string } & LucideProps) {
  const [icon, setIcon] = useState<{ name: string; Component: IconComponent } | null>(() => {
    const known = loaded.get(name);
    return known ? { name, Component: known } : null;
  });

  useEffect(() => {
    let current = true;
    if (loaded.has(name)) {
      setIcon({ name, Component: loaded.get(name)! });
      return;
    }
    void loadLineIcon(name).then((Component) => {
      if (current && Component) setIcon({ name, Component });
    });
    return () => {
      current = false;
    };
  }, [name]);

  if (!icon || icon.name !== name) return null;
  const { Component } = icon;
  return <Component {...props} />;
}
