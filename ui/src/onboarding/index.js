// The onboarding dialog, the permission check and the audio-permission help.
import { openDialogs } from '../shell/dom.js';
import { on, provide, registerScreen } from '../shell/hooks.js';
import { openOnboarding, renderOnboarding, renderOnboardingModels, wireOnboarding } from './onboarding.js';
import { checkPermissions, openAudioPermissions, recheckPermissions, renderMicrophoneReadiness, wirePermissions } from './permissions.js';

provide('checkPermissions', checkPermissions);
provide('openOnboarding', openOnboarding);
provide('openAudioPermissions', openAudioPermissions);

const renderAll = () => {
  renderOnboardingModels();
  renderOnboarding();
};
on('onboardingModels', renderAll);
on('onboarding', renderAll);
on('recordButton', renderOnboarding);
on('meetingView', renderOnboarding);
on('windowFocus', () => {
  if (openDialogs().some((d) => d.id === 'onboarding-dialog' || d.id === 'audio-permissions-dialog')) recheckPermissions();
});

registerScreen({
  name: 'onboarding',
  wire() {
    wirePermissions();
    wireOnboarding();
    renderMicrophoneReadiness();
    renderAll();
  },
});
