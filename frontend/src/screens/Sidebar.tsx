import { useState } from 'preact/hooks';
import { call } from '../bridge';
import { kit } from '../kit';
import { EmptyArt, LogoMark, Wordmark } from '../kit/art';
import type { Phone } from '../logic/records';
import { codeOf, errorText, text } from '../texts';

export function phoneName(p: Pick<Phone, 'name' | 'host'>): string {
  return p.name || p.host;
}

/** The row's meta line: how the phone is reached, or that it was not seen. */
export function phoneMeta(p: Pick<Phone, 'online' | 'usb' | 'transport' | 'host'>): string {
  if (!p.online) return text('devices.offline');
  if (p.usb) return text('devices.meta.usb');
  return text(p.transport === 'cable' ? 'devices.meta.cable' : 'devices.meta.wifi', { address: p.host });
}

export interface SidebarProps {
  phones: Phone[];
  searching: boolean;
  openKey: string;
  onDiscover: () => void;
  onChoose: (p: Phone) => void;
  onAdded: (p: Phone) => void;
}

export function Sidebar({ phones, searching, openKey, onDiscover, onChoose, onAdded }: SidebarProps) {
  const { Button, DeviceRow, Notice } = kit();
  const [address, setAddress] = useState('');
  const [adding, setAdding] = useState(false);
  const [addError, setAddError] = useState('');

  async function add(e: Event) {
    e.preventDefault();
    if (adding || address.trim() === '') return;
    setAdding(true);
    setAddError('');
    try {
      // Sent as typed: the application trims it.
      const phone = await call<Phone>('AddAddress', address);
      setAddress('');
      onAdded(phone);
    } catch (err) {
      setAddError(codeOf(err));
    } finally {
      setAdding(false);
    }
  }

  return (
    <aside class="devices" aria-label={text('devices.heading')}>
      <div class="brand">
        <LogoMark size={40} />
        <Wordmark height={28} />
      </div>
      <h2 class="label" id="devices-heading">{text('devices.heading')}</h2>
      {phones.length === 0 ? (
        <div class="empty">
          <EmptyArt width={200} />
          <div class="title">{text('devices.empty.title')}</div>
          <p class="body-sm muted">{searching ? text('devices.searching') : text('devices.empty.body')}</p>
        </div>
      ) : (
        <ul class="phones" aria-labelledby="devices-heading">
          {phones.map((p) => (
            <li key={p.key}>
              <DeviceRow
                className={p.key === openKey ? 'is-open' : undefined}
                transport={p.transport}
                name={phoneName(p)}
                meta={phoneMeta(p)}
                connected={p.paired && p.online}
                action={
                  <Button
                    variant={p.paired ? 'secondary' : 'primary'}
                    aria-label={`${text(p.paired ? 'devices.open' : 'devices.connect')} ${phoneName(p)}`}
                    onClick={() => onChoose(p)}
                  >
                    {text(p.paired ? 'devices.open' : 'devices.connect')}
                  </Button>
                }
              />
            </li>
          ))}
        </ul>
      )}
      <Button variant="secondary" icon="wifi" disabled={searching} onClick={onDiscover}>
        {searching ? text('devices.searching') : text('devices.look')}
      </Button>
      <form class="stack add" onSubmit={add}>
        <div class="field">
          <label class="label" for="add-address">{text('devices.add.label')}</label>
          <div class="row">
            <input
              id="add-address"
              class="input grow"
              type="text"
              spellcheck={false}
              autocomplete="off"
              autocapitalize="off"
              placeholder={text('devices.add.placeholder')}
              value={address}
              onInput={(e) => setAddress((e.target as HTMLInputElement).value)}
              aria-describedby="add-hint"
            />
            <Button variant="secondary" type="submit" disabled={adding || address.trim() === ''}>
              {text('devices.add.button')}
            </Button>
          </div>
        </div>
        <p class="body-sm muted" id="add-hint">{text('devices.add.hint')}</p>
        {addError ? <Notice tone="danger">{errorText(addError)}</Notice> : null}
      </form>
    </aside>
  );
}
