// Every word the screens show, by key, in US English. Screens only join these texts
// with blanks and punctuation; a failure's code becomes words only here.
import { formatCount } from './kit/format';

export const TEXTS: Readonly<Record<string, string>> = {
  // Sidebar: phones nearby and adding by address.
  'devices.heading': 'Phones nearby',
  'devices.empty.title': 'No phone connected yet',
  'devices.empty.body': 'Open Quaylark on your phone, then join the same Wi-Fi or plug in a data cable.',
  'devices.searching': 'Looking for phones on this Wi-Fi…',
  'devices.look': 'Look again',
  'devices.open': 'Open',
  'devices.connect': 'Connect',
  'devices.offline': 'Not seen on this network',
  'devices.meta.wifi': 'Wi-Fi · {address}',
  'devices.meta.cable': 'USB cable · {address}',
  'devices.meta.usb': 'USB cable',
  'devices.add.label': 'Add by address',
  'devices.add.placeholder': '192.168.1.20',
  'devices.add.button': 'Add',
  'devices.add.hint': "The address is on the phone, under This phone's address.",

  // Home screen.
  'home.headline': 'Move your photos,',
  'home.headline.highlight': 'free your phone',
  'step.label': 'Step {n}',
  'step1.title': 'Connect your phone',
  'step1.desc': 'A data cable or the same Wi-Fi.',
  'step2.title': 'Pick photos',
  'step2.desc': 'All of them, just the new ones, or your own pick.',
  'step3.title': 'Move them',
  'step3.desc': 'Every file is checked with SHA-256 before it counts as safe.',
  'step4.title': 'Free your phone',
  'step4.desc': "Optional: delete what is safe. It goes to the phone's Trash for 30 days.",

  // Pairing dialog.
  'pair.title': 'Pair with {name}',
  'pair.body': 'Type the pairing code your phone shows. A new one comes every 5 minutes.',
  'pair.code': 'Pairing code',
  'pair.fingerprint': 'Certificate {fp}…',
  'pair.submit': 'Pair',
  'pair.working': 'Pairing…',
  'pair.cancel': 'Cancel',
  'pair.failed': "Couldn't pair",

  // Phone screen: headline, loading, filter.
  'phone.headline': 'Photos on',
  'phone.loading': 'Reading the library on your phone…',
  'phone.failed': "Couldn't open your phone",
  'phone.retry': 'Try again',
  'phone.pairAgain': 'Pair again',
  'phone.filter': 'Show',
  'phone.filter.all': 'All',
  'phone.filter.new': 'New',
  'phone.filter.safe': 'Safe',
  'phone.filter.deleted': 'Deleted',
  'phone.empty': 'Nothing to show here.',

  // Summary lines and tiles.
  'summary.safeUpTo': 'Every photo taken up to {date} is safe on this laptop.',
  'summary.nothingSafe': 'Counting from the oldest photo, nothing is safe on this laptop yet.',
  'summary.notSafe': 'Not safe yet: {name}, taken {date}.',
  'summary.deletedUpTo': 'Every photo taken up to {date} is safe on this laptop and deleted from your phone.',
  'summary.nothingDeleted': 'Counting from the oldest photo, nothing is deleted from your phone yet.',
  'summary.deletedOnPhone.one': '1 of them was deleted on the phone itself, not by Quaylark.',
  'summary.deletedOnPhone.other': '{n} of them were deleted on the phone itself, not by Quaylark.',
  'tile.deletedOnPhone': 'deleted on the phone itself',
  'tile.open': 'Open',
  'tile.showInFolder': 'Show in folder',

  // Free card: keep window and deletion.
  'free.title': 'Free your phone',
  'free.keep': 'Keep on phone',
  'free.keep.0': 'Only photos not safe yet',
  'free.keep.1': 'The last month',
  'free.keep.2': 'The last 2 months',
  'free.keep.3': 'The last 3 months',
  'free.keep.6': 'The last 6 months',
  'free.keep.12': 'The last year',
  'free.keep.since': 'Photos since a date',
  'free.since': 'Since',
  'free.keepNote': 'Photos taken since {date} stay on your phone; older ones that are safe can go, oldest first.',
  'free.keepNone': 'Every photo that is safe on this laptop can go, oldest first. Photos not safe yet always stay.',
  'free.notSafeOld.one': '1 older photo is not safe yet, so it stays. Move it first.',
  'free.notSafeOld.other': '{n} older photos are not safe yet, so they stay. Move them first.',
  'free.nothing': 'Nothing to delete: every safe photo is inside what you keep.',

  // Folder and moving.
  'folder.label': 'Save to',
  'folder.none': 'No folder yet',
  'folder.choose': 'Choose folder',
  'folder.change': 'Change folder',
  'move.one': 'Move 1 photo',
  'move.other': 'Move {n} photos',
  'move.noFolder': 'Choose a folder first.',
  'move.allSafe': 'Everything here is already safe on this laptop.',
  'move.selected': '{n} picked',
  'move.clear': 'Clear pick',
  'move.hint': 'Nothing picked: the new photos move. Click photos to pick your own.',

  // Transfer.
  'transfer.pause': 'Pause',
  'transfer.resume': 'Resume',
  'transfer.retry': 'Try again',
  'transfer.stopped': 'The transfer stopped',
  'transfer.failedTitle': 'Some photos were not copied',
  'transfer.failedBody':
    "{n} did not match the phone's file, so they are not safe and stay on the phone. Try again to copy them once more.",

  // Deletion.
  'delete.one': 'Delete 1 from phone',
  'delete.other': 'Delete {n} from phone',
  'delete.confirm.title': 'Delete {n} from your phone?',
  'delete.confirm.body':
    "Only photos this laptop has verified with SHA-256 are deleted. They go to your phone's Trash for 30 days, and your phone asks you to confirm first.",
  'delete.confirm.body.ios':
    'Only photos this laptop has verified with SHA-256 are deleted. They go to Recently Deleted on your iPhone for 30 days, and your iPhone asks you to confirm first.',
  'delete.cancel': 'Keep them',
  'delete.waiting': 'Confirm on your phone',
  'delete.waitingBody': 'Your phone shows its own question. Quaylark waits up to 2 minutes.',
  'delete.done.one': "1 photo moved to your phone's Trash",
  'delete.done.other': "{n} photos moved to your phone's Trash",
  'delete.done.body': 'You can get them back from Trash for 30 days.',
  'delete.done.one.ios': '1 photo moved to Recently Deleted',
  'delete.done.other.ios': '{n} photos moved to Recently Deleted',
  'delete.done.body.ios': 'You can get them back from Recently Deleted in Photos for 30 days.',
  'delete.kept': '{n} stayed on the phone because they were not verified on this laptop.',
  'delete.gone': '{n} were no longer on the phone.',
  'delete.changed.one': '1 stayed on the phone because its copy on this laptop changed after it was verified.',
  'delete.changed.other': '{n} stayed on the phone because their copies on this laptop changed after they were verified.',
  'delete.checking': 'Checking copies… {n} of {total}',
  'delete.checkingBody': "Quaylark reads every copy back from this laptop's disk before your phone lets go of a photo.",
  'delete.stop': 'Stop checking',
  'delete.failed': 'Nothing was deleted',
  'delete.partial.one': "1 photo moved to your phone's Trash; the rest stayed on the phone",
  'delete.partial.other': "{n} photos moved to your phone's Trash; the rest stayed on the phone",
  'delete.partial.one.ios': '1 photo moved to Recently Deleted; the rest stayed on the phone',
  'delete.partial.other.ios': '{n} photos moved to Recently Deleted; the rest stayed on the phone',

  // The desktop window: its notification when a job ends in the background, and the
  // question before it closes during a job.
  'notify.safe.one': '1 photo safe on this laptop',
  'notify.safe.other': '{n} photos safe on this laptop',
  'notify.safe.body': "Every copy matched your phone's own SHA-256.",
  'notify.failed.one': "1 photo did not match the phone's file and stays on the phone. Open Quaylark to try again.",
  'notify.failed.other': "{n} did not match the phone's file and stay on the phone. Open Quaylark to try again.",
  'close.title': 'Stop and close Quaylark?',
  'close.transfer': 'Photos are still moving. Closing stops the transfer; the next one picks up where it stopped.',
  'close.delete':
    'Your phone is still answering the delete. If you close now, what it deletes shows as deleted on the phone itself.',
  'close.stop': 'Stop and close',
  'close.keep': 'Keep Quaylark open',

  // Settings card.
  'settings.label': 'This phone',
  'settings.autoDelete': 'Delete from phone once safe',
  'settings.autoDelete.desc':
    "After each transfer, ask your phone to delete what this laptop verified with SHA-256, except the photos you keep on the phone. It goes to the phone's Trash (Recently Deleted on iPhone) for 30 days, and your phone asks you first.",
  'settings.forget': 'Forget this phone',
  'settings.forget.desc': 'Your copied photos stay in their folder. To move photos again, pair once more.',

  // Error codes.
  'error.bad_request': 'Quaylark asked for something the phone did not understand. Open the phone again.',
  'error.unknown_phone': 'That phone is no longer in the list. Look again.',
  'error.address': 'Type an address like 192.168.1.20 or 192.168.1.20:41820.',
  'error.unreachable':
    "Can't find your phone. Put both on the same Wi-Fi, or plug in a data cable: turn on USB tethering on Android, or unlock your iPhone and tap Trust.",
  'error.other_version': 'This phone runs another version of Quaylark. Update both apps.',
  'error.code_typing': 'A pairing code is 8 letters and digits, like 7K3M-9QX2.',
  'error.bad_code': 'That is not the code on the phone. Check it and type it again.',
  'error.locked': 'Too many wrong codes. Wait a minute, then try again.',
  'error.wrong_certificate':
    'This is not the phone you paired with, or someone is in between. Pair again on a network you trust.',
  'error.not_paired': 'Your phone forgot this laptop. Pair again with the code on the phone.',
  'error.no_destination': 'Choose a folder on this laptop first.',
  'error.disk_full': 'There is not enough free space in that folder. Free some space or choose another folder.',
  'error.disk': "Quaylark can't write to that folder. Check that the drive is connected, then resume.",
  'error.busy': 'A transfer is already running. Wait for it or pause it.',
  'error.nothing_to_move': 'Pick at least one photo.',
  'error.no_transfer': 'There is no transfer to pause or resume.',
  'error.delete_off':
    'Deleting is turned off on the phone. Turn on Delete from phone once safe in Quaylark on the phone, then try again.',
  'error.delete_unsupported':
    'This phone has no Trash (Android 8 to 10), so Quaylark does not delete on it. Delete photos yourself once they are safe.',
  'error.cancelled': 'The delete was cancelled on the phone, or nobody answered in 2 minutes.',
  'error.stopped': 'You stopped the check of the copies: what was not checked stayed on the phone.',
  'error.delete_busy': 'The phone is still asking about another delete. Answer it on the phone first.',
  'error.not_found': 'A photo is no longer on the phone. Open the phone again to refresh the list.',
  'error.connection':
    'Lost the connection to your phone. Keep Quaylark open on the phone and on the same network, then resume.',
  'error.unknown': 'Something went wrong. Try again.',
};

export type Values = Record<string, string | number | null | undefined>;

/** Fills each {word} from values; a placeholder without a value stays as it is. */
export function fill(template: string, values: Values = {}): string {
  return template.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name: string) => {
    const v = Object.prototype.hasOwnProperty.call(values, name) ? values[name] : undefined;
    return v === undefined || v === null ? whole : String(v);
  });
}

/** The key's text with its placeholders filled. */
export function text(key: string, values?: Values): string {
  const t = TEXTS[key];
  // Every key a screen asks for is in the table; a missing one shows itself rather than nothing.
  return fill(t ?? key, values);
}

/** The ".one" text for exactly 1, else the ".other" text with n as a formatted count. */
export function countText(count: number, oneKey: string, otherKey: string, values?: Values): string {
  return count === 1 ? text(oneKey, values) : text(otherKey, { ...values, n: formatCount(count) });
}

/** The words for a failure's code, or the general words when the code has none. */
export function errorText(code: string): string {
  const key = `error.${code}`;
  return Object.prototype.hasOwnProperty.call(TEXTS, key) ? TEXTS[key] : TEXTS['error.unknown'];
}

/**
 * The code of a failed call: the value itself when it is text, or an error's message,
 * when that is one or more lower-case letters and underscores; "unknown" otherwise.
 */
export function codeOf(failure: unknown): string {
  let s = '';
  if (typeof failure === 'string') s = failure;
  else if (failure instanceof Error) s = failure.message;
  return /^[a-z_]+$/.test(s) ? s : 'unknown';
}
