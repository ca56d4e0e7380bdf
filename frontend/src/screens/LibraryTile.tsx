import { Component } from 'preact';
import { kit } from '../kit';
import { formatDuration } from '../logic/dates';
import type { TileState } from '../logic/library';
import type { Item } from '../logic/records';
import { text } from '../texts';

/** A tile's accessible label: its name (or date), and who deleted it when that was the phone. */
export function tileLabel(item: Item): string {
  const base = item.name || item.created;
  return item.goneBy === 'phone' ? `${base}, ${text('tile.deletedOnPhone')}` : base;
}

export interface LibraryTileProps {
  item: Item;
  state: TileState;
  /** The thumbnail's path, or nothing while none should be asked for. */
  src?: string;
  onPick: (item: Item) => void;
  /** A right click or the menu key on a tile whose copy is on this laptop, with where to open a menu. */
  onMenu?: (item: Item, x: number, y: number) => void;
}

/**
 * One item of the library grid. It draws again only when its own item, state or image
 * changed, so a transfer's progress or a small scroll redraws a handful of tiles, not all.
 */
export class LibraryTile extends Component<LibraryTileProps> {
  shouldComponentUpdate(next: LibraryTileProps): boolean {
    const p = this.props;
    return (
      p.item !== next.item || p.state !== next.state || p.src !== next.src || p.onPick !== next.onPick ||
      p.onMenu !== next.onMenu
    );
  }

  private pick = () => this.props.onPick(this.props.item);

  private menu = (e: MouseEvent) => {
    const { item, state, onMenu } = this.props;
    // Only a copy on this laptop has something to open or show; one moved in this
    // transfer is safe by its mark before the library is read again.
    if (!onMenu || !(item.safe || item.gone || state === 'verified')) return;
    e.preventDefault();
    // From the keyboard the event has no place of its own: the tile's middle.
    const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
    const fromKeys = e.clientX === 0 && e.clientY === 0;
    onMenu(item, fromKeys ? r.left + r.width / 2 : e.clientX, fromKeys ? r.top + r.height / 2 : e.clientY);
  };

  render({ item, state, src }: LibraryTileProps) {
    const { PhotoTile } = kit();
    return (
      <PhotoTile
        state={state}
        src={src}
        alt={tileLabel(item)}
        duration={item.kind === 'video' ? formatDuration(item.duration) : undefined}
        onClick={this.pick}
        onContextMenu={this.menu}
      />
    );
  }
}
