import type { RefObject } from 'preact';
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { call, thumbUrl } from '../bridge';
import { kit } from '../kit';
import { formatCount } from '../kit/format';
import { formatDate } from '../logic/dates';
import {
  afterTransferDeletable,
  checkingWords,
  deletionNoticeOf,
  filters,
  keptWords,
  keepChoice,
  keepMonthsOffered,
  libraryView,
  markDeleted,
  moveBlocked,
  thumbPath,
  tileState,
  todayUTC,
  toMove,
  type DeletionNotice,
  type Filter,
} from '../logic/library';
import type { AutoDeletion } from '../logic/marks';
import type { CheckingEvent, DeleteResult, Item, Mark, Opened, Phone, Progress, Summary } from '../logic/records';
import { codeOf, countText, errorText, text } from '../texts';
import { Gallery } from './Gallery';
import { LibraryTile } from './LibraryTile';
import { Modal } from './Modal';
import { TileMenu } from './TileMenu';

export interface PhoneScreenProps {
  phone: Phone;
  progress: Progress | null;
  marks: ReadonlyMap<string, Mark>;
  autoDeletion: AutoDeletion | null;
  /** The last "checking" event of this phone's deletions, or none. */
  checking: CheckingEvent | null;
  scroller: RefObject<HTMLElement>;
  onPairAgain: () => void;
  onChanged: (p: Phone) => void;
  onForgotten: () => void;
}

type LoadState = 'loading' | 'ready' | 'error';

/** The summary is asked for at most this often while a transfer runs. */
const summaryEveryMs = 2000;

export function summaryLines(summary: Summary, filter: Filter): string[] {
  const lines: string[] = [];
  if (filter === 'all' || filter === 'safe') {
    let line = summary.safeUpTo
      ? text('summary.safeUpTo', { date: formatDate(summary.safeUpTo) })
      : text('summary.nothingSafe');
    if (summary.notSafe) {
      line += ` ${text('summary.notSafe', {
        name: summary.notSafe.name || summary.notSafe.id,
        date: formatDate(summary.notSafe.created),
      })}`;
    }
    lines.push(line);
  }
  if (filter === 'all' || filter === 'deleted') {
    let line = summary.deletedUpTo
      ? text('summary.deletedUpTo', { date: formatDate(summary.deletedUpTo) })
      : text('summary.nothingDeleted');
    if (summary.deletedOnPhone > 0) {
      line += ` ${countText(summary.deletedOnPhone, 'summary.deletedOnPhone.one', 'summary.deletedOnPhone.other')}`;
    }
    lines.push(line);
  }
  return lines;
}

export function PhoneScreen(props: PhoneScreenProps) {
  const { phone, progress, marks, autoDeletion, checking, scroller, onPairAgain, onChanged, onForgotten } = props;
  const { Button, Card, Headline, Notice, Segmented, Switch, TransferProgress } = kit();
  const id = phone.id;

  const [loadState, setLoadState] = useState<LoadState>('loading');
  const [loadError, setLoadError] = useState('');
  const [deleteCap, setDeleteCap] = useState('');
  const [items, setItems] = useState<Item[]>([]);
  const [summary, setSummary] = useState<Summary | null>(null);
  const lastSummaryAt = useRef(0);
  const [filter, setFilter] = useState<Filter>('all');
  const [picked, setPicked] = useState<string[]>([]);
  const [actionError, setActionError] = useState('');
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [pending, setPending] = useState<string[] | null>(null);
  const [deleting, setDeleting] = useState(false);
  const [notice, setNotice] = useState<DeletionNotice | null>(null);
  // The person stopped the running deletion's check of the copies.
  const stopped = useRef(false);
  const [since, setSince] = useState(phone.keepSince);

  // Results that arrive after the screen was replaced are dropped.
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);
  const loadStateNow = useRef(loadState);
  loadStateNow.current = loadState;

  const refreshSummary = useCallback(() => {
    lastSummaryAt.current = Date.now();
    call<Summary>('Summary', id).then(
      (s) => alive.current && setSummary(s),
      () => {},
    );
  }, [id]);

  const load = useCallback(async () => {
    setLoadState('loading');
    setLoadError('');
    try {
      const opened = await call<Opened>('Open', id);
      if (!alive.current) return;
      setDeleteCap(opened?.delete ?? '');
      const list = await call<Item[]>('ListAssets', id);
      if (!alive.current) return;
      setItems(list ?? []);
      setLoadState('ready');
      refreshSummary();
    } catch (err) {
      if (!alive.current) return;
      setLoadError(codeOf(err));
      setLoadState('error');
    }
  }, [id, refreshSummary]);

  // Loads when created, and again for every automatic deletion the frame reports.
  useEffect(() => {
    if (autoDeletion) {
      const { deleted, changed, error } = autoDeletion;
      setNotice({ deleted, kept: 0, changed, gone: 0, error });
    }
    void load();
  }, [autoDeletion?.seq]);

  // The summary follows the transfer: at once when it stops, at most every 2 s while it runs.
  const lastProgress = useRef(progress ? `${progress.done}/${progress.state}` : '');
  useEffect(() => {
    const now = progress ? `${progress.done}/${progress.state}` : '';
    if (now === lastProgress.current) return;
    lastProgress.current = now;
    if (!progress || loadStateNow.current !== 'ready') return;
    if (progress.state !== 'running' || Date.now() - lastSummaryAt.current > summaryEveryMs) refreshSummary();
  }, [progress?.done, progress?.state]);

  const cutoff = phone.keepCutoff;
  const view = useMemo(() => libraryView(items, marks, cutoff), [items, marks, cutoff]);
  const pickedSet = useMemo(() => new Set(picked), [picked]);
  const itemById = useMemo(() => new Map(items.map((it) => [it.id, it])), [items]);
  const running = progress?.state === 'running';
  const ios = phone.os === 'ios';
  const moving = toMove(picked, view);
  const blocked = moveBlocked(phone, moving);
  const afterDeletable = afterTransferDeletable(progress, notice, itemById, cutoff);
  const unsupported = deleteCap === 'unsupported';
  const choice = keepChoice(phone);

  async function act(fn: () => Promise<unknown>) {
    setActionError('');
    try {
      await fn();
    } catch (err) {
      if (alive.current) setActionError(codeOf(err));
    }
  }

  const move = () =>
    act(async () => {
      setNotice(null);
      await call('Start', id, moving);
      if (alive.current) setPicked([]);
    });

  const chooseFolder = () =>
    act(async () => {
      const folder = await call<string>('ChooseFolder', id, phone.destination || '');
      if (folder) onChanged({ ...phone, destination: folder });
    });

  const setKeep = (months: number, date: string) =>
    act(async () => {
      const p = await call<Phone>('SetKeep', id, months, date);
      onChanged(p);
    });

  function onKeepChoice(value: string) {
    if (value === 'since') {
      const date = since || todayUTC();
      setSince(date);
      void setKeep(0, date);
    } else {
      void setKeep(Number(value), '');
    }
  }

  const setAutoDelete = (on: boolean) =>
    act(async () => {
      await call('SetAutoDelete', id, on);
      onChanged({ ...phone, autoDelete: on });
    });

  const forget = () =>
    act(async () => {
      await call('Forget', id);
      onForgotten();
    });

  const [menu, setMenu] = useState<{ item: Item; x: number; y: number } | null>(null);
  const onMenu = useCallback((item: Item, x: number, y: number) => setMenu({ item, x, y }), []);

  const onTile = useCallback(
    (item: Item) => {
      if (item.gone) {
        void act(() => call('OpenPhoto', id, item.id));
        return;
      }
      setPicked((p) => (p.includes(item.id) ? p.filter((x) => x !== item.id) : [...p, item.id]));
    },
    [id],
  );

  async function confirmDelete() {
    if (!pending || deleting) return;
    setDeleting(true);
    stopped.current = false;
    // Stopped by the person here, "cancelled" is their own doing, not the phone's.
    const own = (code: string) => (stopped.current && code === 'cancelled' ? 'stopped' : code);
    try {
      const result = await call<DeleteResult>('Delete', id, pending);
      if (!alive.current) return;
      const { deleted, notice: n } = deletionNoticeOf(result);
      setItems((list) => markDeleted(list, deleted));
      setPicked((p) => p.filter((x) => !deleted.has(x)));
      setNotice({ ...n, error: own(n.error) });
      refreshSummary();
    } catch (err) {
      if (!alive.current) return;
      setNotice({ deleted: 0, kept: 0, changed: 0, gone: 0, error: own(codeOf(err)) });
    } finally {
      if (alive.current) {
        setDeleting(false);
        setPending(null);
      }
    }
  }

  const deleteLabel = (n: number) => countText(n, 'delete.one', 'delete.other');
  const filtered = view.lists[filter];

  const renderTile = (item: Item, thumb: boolean) => (
    <LibraryTile
      key={item.id}
      item={item}
      state={tileState(item, pickedSet, marks)}
      src={thumb ? thumbUrl(thumbPath(id, item.id)) : undefined}
      onPick={onTile}
      onMenu={onMenu}
    />
  );

  return (
    <div class="stack phone-screen">
      <Headline size="lg" highlight={phone.name} after=".">
        {text('phone.headline')}
      </Headline>

      {loadState === 'loading' ? <p class="body muted">{text('phone.loading')}</p> : null}
      {loadState === 'error' ? (
        <Notice
          tone="danger"
          title={text('phone.failed')}
          action={
            loadError === 'not_paired' ? (
              <Button onClick={onPairAgain}>{text('phone.pairAgain')}</Button>
            ) : (
              <Button variant="secondary" onClick={() => void load()}>
                {text('phone.retry')}
              </Button>
            )
          }
        >
          {errorText(loadError)}
        </Notice>
      ) : null}

      <Card className="stack move-card">
        <div class="folder">
          <div class="folder-text">
            <span class="label">{text('folder.label')}</span>
            {phone.destination ? (
              <span class="mono folder-path">{phone.destination}</span>
            ) : (
              <span class="body muted">{text('folder.none')}</span>
            )}
          </div>
          <Button variant="secondary" icon="folder" onClick={chooseFolder}>
            {text(phone.destination ? 'folder.change' : 'folder.choose')}
          </Button>
        </div>
        <div class="row wrap">
          <Button
            size="lg"
            iconEnd="arrow-up-right"
            disabled={loadState !== 'ready' || running || blocked !== ''}
            onClick={move}
          >
            {countText(moving.length, 'move.one', 'move.other')}
          </Button>
          <p class="body-sm muted grow">
            {blocked
              ? text(blocked)
              : picked.length === 0
                ? text('move.hint')
                : text('move.selected', { n: formatCount(picked.length) })}
          </p>
        </div>
        {actionError ? <Notice tone="danger">{errorText(actionError)}</Notice> : null}
      </Card>

      {progress ? (
        <section class="stack" aria-label="Transfer">
          <TransferProgress
            state={progress.state}
            done={progress.done}
            total={progress.total}
            bytesDone={progress.bytesTotal > 0 ? progress.bytesDone : undefined}
            bytesTotal={progress.bytesTotal > 0 ? progress.bytesTotal : undefined}
            file={progress.file || undefined}
            speed={progress.speed}
            freedBytes={afterDeletable.length > 0 && !unsupported ? progress.freedBytes : 0}
            action={
              <Button variant="danger" icon="trash" onClick={() => setPending(afterDeletable)}>
                {deleteLabel(afterDeletable.length)}
              </Button>
            }
          />
          {running ? (
            <div class="row">
              <Button variant="secondary" icon="pause" onClick={() => act(() => call('Pause'))}>
                {text('transfer.pause')}
              </Button>
            </div>
          ) : null}
          {progress.state === 'paused' && !progress.error ? (
            <div class="row">
              <Button icon="play" onClick={() => act(() => call('Resume'))}>
                {text('transfer.resume')}
              </Button>
            </div>
          ) : null}
          {progress.state === 'paused' && progress.error ? (
            <Notice
              tone="danger"
              title={text('transfer.stopped')}
              action={
                <Button icon="play" onClick={() => act(() => call('Resume'))}>
                  {text('transfer.resume')}
                </Button>
              }
            >
              {errorText(progress.error)}
            </Notice>
          ) : null}
          {progress.state === 'failed' ? (
            <Notice
              tone="danger"
              title={text('transfer.failedTitle')}
              action={
                <Button onClick={() => act(() => call('Resume'))}>{text('transfer.retry')}</Button>
              }
            >
              {text('transfer.failedBody', { n: formatCount(progress.failed?.length ?? 0) })}
            </Notice>
          ) : null}
          {progress.state === 'verified' && unsupported ? <Notice tone="info">{errorText('delete_unsupported')}</Notice> : null}
          {!deleting && checkingWords(checking) ? (
            // The automatic deletion after the transfer reads the copies back first.
            <Notice
              tone="info"
              title={checkingWords(checking)}
              action={
                <Button variant="secondary" onClick={() => act(() => call('StopDelete', id))}>
                  {text('delete.stop')}
                </Button>
              }
            >
              {text('delete.checkingBody')}
            </Notice>
          ) : null}
        </section>
      ) : null}

      {notice ? (
        notice.error && notice.deleted === 0 ? (
          <Notice tone="danger" title={text('delete.failed')}>
            {errorText(notice.error)}
          </Notice>
        ) : (
          // What went; after a deletion that stopped part-way, also why the rest did not.
          <Notice
            tone={notice.error ? 'danger' : 'success'}
            title={countText(
              notice.deleted,
              `${notice.error ? 'delete.partial' : 'delete.done'}.one${ios ? '.ios' : ''}`,
              `${notice.error ? 'delete.partial' : 'delete.done'}.other${ios ? '.ios' : ''}`,
            )}
          >
            {[
              notice.error ? errorText(notice.error) : '',
              text(ios ? 'delete.done.body.ios' : 'delete.done.body'),
              ...keptWords(notice),
            ]
              .filter(Boolean)
              .join(' ')}
          </Notice>
        )
      ) : null}

      {loadState === 'ready' && !unsupported ? (
        <Card className="stack free-card">
          <span class="label">{text('free.title')}</span>
          <div class="row wrap keep-row">
            <div class="field">
              <label class="label" for="keep-choice">{text('free.keep')}</label>
              <select
                id="keep-choice"
                class="input input-select"
                value={choice}
                disabled={running || deleting}
                onChange={(e) => onKeepChoice((e.target as HTMLSelectElement).value)}
              >
                {keepMonthsOffered.map((m) => (
                  <option key={m} value={String(m)}>
                    {text(`free.keep.${m}`)}
                  </option>
                ))}
                <option value="since">{text('free.keep.since')}</option>
              </select>
            </div>
            {choice === 'since' ? (
              <div class="field">
                <label class="label" for="keep-since">{text('free.since')}</label>
                <input
                  id="keep-since"
                  class="input"
                  type="date"
                  value={since}
                  disabled={running || deleting}
                  onChange={(e) => {
                    const value = (e.target as HTMLInputElement).value;
                    setSince(value);
                    if (value) void setKeep(0, value);
                  }}
                />
              </div>
            ) : null}
          </div>
          <p class="body-sm muted">
            {[
              cutoff ? text('free.keepNote', { date: formatDate(cutoff) }) : text('free.keepNone'),
              view.oldNotSafe > 0 ? countText(view.oldNotSafe, 'free.notSafeOld.one', 'free.notSafeOld.other') : '',
            ]
              .filter(Boolean)
              .join(' ')}
          </p>
          <div class="row wrap">
            <Button
              variant="danger"
              icon="trash"
              disabled={running || deleting || view.deletable.length === 0}
              onClick={() => setPending(view.deletable)}
            >
              {deleteLabel(view.deletable.length)}
            </Button>
            {view.deletable.length === 0 ? <p class="body-sm muted grow">{text('free.nothing')}</p> : null}
          </div>
        </Card>
      ) : null}

      {loadState === 'ready' ? (
        <section class="stack library" aria-label={text('phone.filter')}>
          <div class="row wrap between">
            <Segmented
              label={text('phone.filter')}
              value={filter}
              onChange={(v) => setFilter(v as Filter)}
              options={filters.map((f) => ({ value: f, label: text(`phone.filter.${f}`), count: view.counts[f] }))}
            />
            <div class="row wrap">
              {picked.length > 0 ? (
                <Button variant="secondary" icon="x" onClick={() => setPicked([])}>
                  {text('move.clear')}
                </Button>
              ) : null}
              <Button
                variant="secondary"
                icon="phone"
                aria-expanded={settingsOpen ? 'true' : 'false'}
                aria-controls="phone-settings"
                onClick={() => setSettingsOpen((o) => !o)}
              >
                {text('settings.label')}
              </Button>
            </div>
          </div>
          {summary ? (
            <div class="stack summary">
              {summaryLines(summary, filter).map((line) => (
                <p class="body muted" key={line}>
                  {line}
                </p>
              ))}
            </div>
          ) : null}
          {settingsOpen ? (
            <Card className="stack settings-card" id="phone-settings">
              <Switch
                checked={phone.autoDelete}
                label={text('settings.autoDelete')}
                description={text('settings.autoDelete.desc')}
                onChange={(on) => void setAutoDelete(on)}
              />
              <div class="row wrap">
                <Button variant="secondary" disabled={running} onClick={forget}>
                  {text('settings.forget')}
                </Button>
                <p class="body-sm muted grow">{text('settings.forget.desc')}</p>
              </div>
            </Card>
          ) : null}
          {filtered.length === 0 ? (
            <p class="body muted">{text('phone.empty')}</p>
          ) : (
            <Gallery items={filtered} scroller={scroller} renderTile={renderTile} />
          )}
        </section>
      ) : null}

      {menu ? (
        <TileMenu
          x={menu.x}
          y={menu.y}
          onOpen={() => void act(() => call('OpenPhoto', id, menu.item.id))}
          onShow={() => void act(() => call('ShowPhoto', id, menu.item.id))}
          onClose={() => setMenu(null)}
        />
      ) : null}
      {pending ? (
        <Modal
          id="delete"
          title={text('delete.confirm.title', { n: formatCount(pending.length) })}
          onClose={() => {
            if (!deleting) setPending(null);
          }}
        >
          <p class="body muted">{text(ios ? 'delete.confirm.body.ios' : 'delete.confirm.body')}</p>
          {deleting && checkingWords(checking) ? (
            <Notice tone="info" title={checkingWords(checking)}>
              {text('delete.checkingBody')}
            </Notice>
          ) : deleting ? (
            <Notice tone="info" title={text('delete.waiting')}>
              {text('delete.waitingBody')}
            </Notice>
          ) : null}
          <div class="row wrap">
            <Button variant="danger" icon="trash" disabled={deleting} onClick={confirmDelete}>
              {deleteLabel(pending.length)}
            </Button>
            {deleting && checkingWords(checking) ? (
              <Button
                variant="secondary"
                onClick={() => {
                  stopped.current = true;
                  void act(() => call('StopDelete', id));
                }}
              >
                {text('delete.stop')}
              </Button>
            ) : (
              <Button variant="secondary" disabled={deleting} onClick={() => setPending(null)}>
                {text('delete.cancel')}
              </Button>
            )}
          </div>
        </Modal>
      ) : null}
    </div>
  );
}
