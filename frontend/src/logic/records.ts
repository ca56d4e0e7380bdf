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
  /** The failed ids once the job stopped; empty while it runs (failures travel as marks). */
  failed: string[];
  failedCount: number;
  safe: string[] | null;
  freedBytes: number;
  /** An event's: the marks set since the event before; Progress's: every mark. */
  marks: Record<string, string> | null;
  error: string;
  /** An event's number; Progress's: the number of the last event it includes. */
  seq: number;
}

export interface DeleteResult {
  deleted: string[] | null;
  kept: Record<string, number> | null;
  freedBytes: number;
  /** Why a deletion stopped after the phone had deleted some; empty when it ran to its end. */
  error: string;
}

export interface DeleteEvent {
  device: string;
  result: DeleteResult | null;
  error: string;
}

/** How far a deletion has read the copies back from the disk ("checking" event). */
export interface CheckingEvent {
  device: string;
  checked: number;
  total: number;
  /** The last of its deletion, also when it stopped before checking them all. */
  ended: boolean;
}
