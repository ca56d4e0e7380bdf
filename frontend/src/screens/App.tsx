import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { call, on, serveDesktop } from '../bridge';
import { TransferFeed } from '../logic/feed';
import { endWords } from '../logic/ended';
import { autoDeletionOf, bookOf, emptyMarks, mergeMarks, type AutoDeletion, type MarkBook } from '../logic/marks';
import type { CheckingEvent, DeleteEvent, Mark, Phone, Progress } from '../logic/records';
import { codeOf } from '../texts';
import { CloseQuestion } from './CloseQuestion';
import { Home } from './Home';
import { PairDialog } from './PairDialog';
import { PhoneScreen } from './PhoneScreen';
import { Sidebar } from './Sidebar';

export interface FrameOptions {
  /** How often the phones are searched for while no transfer runs. */
  searchEveryMs?: number;
}

const emptyMarkMap: ReadonlyMap<string, Mark> = new Map<string, Mark>();

export function App({ searchEveryMs = 30_000 }: FrameOptions) {
  const [phones, setPhones] = useState<Phone[]>([]);
  const [searching, setSearching] = useState(false);
  const [open, setOpen] = useState<Phone | null>(null);
  const [target, setTarget] = useState<Phone | null>(null);
  const [pairGen, setPairGen] = useState(0);
  const [pairing, setPairing] = useState(false);
  const [pairError, setPairError] = useState('');
  const [progress, setProgress] = useState<Progress | null>(null);
  const [book, setBook] = useState<MarkBook>(emptyMarks);
  const [autoDeletion, setAutoDeletion] = useState<AutoDeletion | null>(null);
  const [checking, setChecking] = useState<CheckingEvent | null>(null);
  const scroller = useRef<HTMLElement>(null);
  // The desktop window's question before it closes during a job: what runs, or nothing.
  const [closing, setClosing] = useState('');
  const phonesNow = useRef(phones);
  phonesNow.current = phones;

  // The periodic search reads whether a transfer runs at the moment it fires.
  const running = progress?.state === 'running';
  const runningNow = useRef(running);
  runningNow.current = running;

  const refreshPhones = useCallback(() => {
    call<Phone[]>('Phones').then(
      (list) => setPhones(list ?? []),
      () => {},
    );
  }, []);

  const discover = useCallback(() => {
    setSearching(true);
    call<Phone[]>('Discover')
      .then(
        (list) => setPhones(list ?? []),
        () => {},
      )
      .finally(() => setSearching(false));
  }, []);

  useEffect(() => {
    // The progress asked for holds every mark; an event, what changed since the one before.
    const feed = new TransferFeed(
      () => call<Progress | null>('Progress'),
      (p, whole) => {
        setBook((b) => (whole ? bookOf(p) : mergeMarks(b, p)));
        setProgress(p);
      },
    );
    refreshPhones();
    feed.refresh();
    discover();
    const timer = window.setInterval(() => {
      if (!runningNow.current) discover();
    }, searchEveryMs);
    let seq = 0;
    const offTransfer = on('transfer', (p: Progress) => feed.event(p));
    const offDelete = on('delete', (e: DeleteEvent) => setAutoDeletion(autoDeletionOf(e, ++seq)));
    const offChecking = on('checking', (e: CheckingEvent) => setChecking(e));
    // What happened while the event stream was down is asked for again.
    const offReconnect = on('reconnect', () => {
      refreshPhones();
      feed.refresh();
    });
    const offDesktop = serveDesktop({
      endWords: (kind, payload) =>
        endWords(kind, payload, (device) => phonesNow.current.some((p) => p.id === device && p.os === 'ios')),
      askClose: (reason) => {
        setClosing(reason === 'delete' ? 'delete' : 'transfer');
        return true;
      },
    });
    return () => {
      window.clearInterval(timer);
      offTransfer();
      offDelete();
      offChecking();
      offReconnect();
      offDesktop();
    };
  }, []);

  const choose = useCallback(
    (p: Phone) => {
      if (p.paired) {
        setOpen(p);
        refreshPhones();
      } else {
        setPairError('');
        setTarget(p);
      }
    },
    [refreshPhones],
  );

  const onAdded = useCallback(
    (p: Phone) => {
      refreshPhones();
      choose(p);
    },
    [refreshPhones, choose],
  );

  async function pair(code: string) {
    if (!target) return;
    setPairing(true);
    setPairError('');
    try {
      const phone = await call<Phone>('Pair', target.key, code);
      // Opens the phone even when the dialog was closed while the call was in flight.
      setTarget(null);
      setPairGen((g) => g + 1);
      refreshPhones();
      setOpen(phone);
    } catch (err) {
      setPairError(codeOf(err));
    } finally {
      setPairing(false);
    }
  }

  const closePairing = useCallback(() => {
    setTarget(null);
    setPairError('');
  }, []);

  const openId = open?.id ?? '';
  const mine = <T extends { device: string }>(x: T | null) => (x && open && x.device === open.id ? x : null);

  return (
    <div class="shell">
      <Sidebar
        phones={phones}
        searching={searching}
        openKey={open?.key ?? ''}
        onDiscover={discover}
        onChoose={choose}
        onAdded={onAdded}
      />
      <main class="content" ref={scroller}>
        {open ? (
          <PhoneScreen
            key={`${openId}\u0000${pairGen}`}
            phone={open}
            progress={mine(progress)}
            marks={open && book.device === open.id ? book.marks : emptyMarkMap}
            autoDeletion={mine(autoDeletion)}
            checking={mine(checking)}
            scroller={scroller}
            onPairAgain={() => {
              setPairError('');
              setTarget(open);
            }}
            onChanged={(p) => {
              setOpen(p);
              refreshPhones();
            }}
            onForgotten={() => {
              setOpen(null);
              refreshPhones();
            }}
          />
        ) : (
          <Home />
        )}
      </main>
      {target ? <PairDialog target={target} onClose={closePairing} onPair={pair} pairing={pairing} error={pairError} /> : null}
      {closing ? <CloseQuestion reason={closing} onKeep={() => setClosing('')} /> : null}
    </div>
  );
}
