import { render } from 'preact';
import { applyLanguage, lang } from './lib/i18n.js';
import { installReloadGuard } from './lib/reload.js';
import { App } from './ui/App.jsx';
import './style.css';

installReloadGuard();
applyLanguage(lang.get());
render(<App />, document.getElementById('app'));
