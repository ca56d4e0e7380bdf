// The kit's public face: every component and the two formatters on window.Quaylark.
// The application reads its components from there each time it draws.
import './kit.css';
import * as components from './components';
import { formatBytes, formatCount } from './format';
import { Icon, iconNames } from './icons';

export const kitMembers = {
  Headline: components.Headline,
  Button: components.Button,
  Chip: components.Chip,
  Badge: components.Badge,
  Card: components.Card,
  Switch: components.Switch,
  Segmented: components.Segmented,
  DeviceRow: components.DeviceRow,
  TransferProgress: components.TransferProgress,
  PhotoTile: components.PhotoTile,
  Notice: components.Notice,
  Icon,
  iconNames,
  formatCount,
  formatBytes,
};

export type Kit = typeof kitMembers;

declare global {
  interface Window {
    Quaylark?: Partial<Kit> & Record<string, unknown>;
  }
}

/** Puts the kit on window.Quaylark, keeping whatever else is already there. */
export function installKit(): Kit {
  const target = (window.Quaylark ??= {});
  Object.assign(target, kitMembers);
  return target as Kit;
}

/** The kit as the page holds it now. */
export function kit(): Kit {
  return (window.Quaylark as Kit | undefined) ?? installKit();
}
