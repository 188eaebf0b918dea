// Speech models: status, download, selection and the information dialog.
import { byId } from '../shell/dom.js';
import { on, provide, registerScreen } from '../shell/hooks.js';
import { speechModels } from './facts.js';
import { showModelInfo, wireModelInfo } from './model_info.js';
import { refreshModels, wirePlacement } from './placement.js';
import {
  cancelModelDownload, downloadModel, renderModelState, renderSettingsModelCards, selectModel, wireSettingsModelCards,
} from './model_state.js';

provide('speechModels', speechModels);
provide('downloadModel', downloadModel);
provide('cancelModelDownload', cancelModelDownload);
provide('selectModel', selectModel);
provide('showModelInfo', showModelInfo);
provide('refreshModels', refreshModels);
// A model folder placed or removed while Quorvane runs shows when the user comes back.
on('windowFocus', () => refreshModels());
on('modelState', renderModelState);
on('recordButton', renderSettingsModelCards);
on('meetingView', renderSettingsModelCards);

registerScreen({
  name: 'models',
  wire() {
    wireModelInfo();
    wireSettingsModelCards();
    wirePlacement();
    for (const id of ['settings-download-model-button', 'onboarding-download-model-button']) {
      byId(id)?.addEventListener('click', () => downloadModel());
    }
    for (const id of ['settings-cancel-model-button', 'onboarding-cancel-model-button']) {
      byId(id)?.addEventListener('click', () => cancelModelDownload());
    }
  },
});
