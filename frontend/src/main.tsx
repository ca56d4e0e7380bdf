// The kit goes on the page first; the application then draws from it.
import { installKit } from './kit';
import './screens/screens.css';
import { render } from 'preact';
import { startBridge } from './bridge';
import { App } from './screens/App';

installKit();
startBridge();
render(<App />, document.getElementById('app')!);
