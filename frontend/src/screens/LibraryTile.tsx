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
}

/**
 * One item of the library grid. It draws again only when its own item, state or image
 * changed, so a transfer's progress or a small scroll redraws a handful of tiles, not all.
 */
export class LibraryTile extends Component<LibraryTileProps> {
  shouldComponentUpdate(next: LibraryTileProps): boolean {
    const p = this.props;
    return p.item !== next.item || p.state !== next.state || p.src !== next.src || p.onPick !== next.onPick;
  }

  private pick = () => this.props.onPick(this.props.item);

  render({ item, state, src }: LibraryTileProps) {
    const { PhotoTile } = kit();
    return (
      <PhotoTile
        state={state}
        src={src}
        alt={tileLabel(item)}
        duration={item.kind === 'video' ? formatDuration(item.duration) : undefined}
        onClick={this.pick}
      />
    );
  }
}
