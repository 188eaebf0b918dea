// The page's one script module. Each screen registers itself when imported; start-up then wires
// every screen and loads the data.
import { applyStoredTheme, followSystemTheme } from './shell/theme.js';
import { startApp } from './shell/startup.js';
import './home/index.js';
import './meetings/index.js';
import './transcript/index.js';
import './notes/index.js';
import './recovery/index.js';
import './activity/index.js';
import './models/index.js';
import './onboarding/index.js';
import './settings/index.js';

applyStoredTheme();
followSystemTheme();
startApp();
