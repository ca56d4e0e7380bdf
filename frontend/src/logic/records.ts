// The records the application sends, as JSON with lower-camel-case keys that are always present.

export interface Phone {
  key: string;
  id: string;
  name: string;
  model: string;
  os: string;
  host: string;
  port: number;
  transport: string;
  usb: boolean;
  paired: boolean;
  online: boolean;
  fpPrefix: string;
  destination: string;
  autoDelete: boolean;
  keepMonths: number;
  keepSince: string;
  keepCutoff: string;
}

export interface Opened {
  phone: Phone;
  delete: string;
}

export interface Item {
  id: string;
  kind: string;
  name: string;
  created: string;
  duration: number | null;
  size: number;
  safe: boolean;
  gone: boolean;
  goneBy: string;
}

export interface Summary {
  safeUpTo: string;
  notSafe: Item | null;
  deletedUpTo: string;
  deletedOnPhone: number;
}

export type Mark = 'sending' | 'verified' | 'failed';

export interface Progress {
  device: string;
  state: string;
  done: number;
  total: number;
  bytesDone: number;
  bytesTotal: number;
  file: string;
  speed: number;
  failed: string[];
  safe: string[] | null;
  freedBytes: number;
  marks: Record<string, string> | null;
  error: string;
}

export interface DeleteResult {
  deleted: string[] | null;
  kept: Record<string, number> | null;
  freedBytes: number;
}

export interface DeleteEvent {
  device: string;
  result: DeleteResult | null;
  error: string;
}
