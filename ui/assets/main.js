// The page's script. It reaches the backend only through window.quorvane:
//   invoke(command, args) -> Promise (resolves with the JSON answer, rejects with the error text)
//   listen(event, handler) -> function that stops listening; handler receives { payload }
const statusLine = document.getElementById('app-status');
const eventLog = document.getElementById('event-log');

const REQUEST_EVENTS = ['new-meeting-requested', 'direct-record-requested', 'stop-recording-requested'];

function showEvent(name) {
  const item = document.createElement('li');
  item.textContent = name;
  eventLog.prepend(item);
  while (eventLog.children.length > 20) eventLog.lastElementChild.remove();
}

async function start() {
  if (!window.quorvane) {
    statusLine.textContent = 'The command bridge is not available.';
    return;
  }
  for (const name of REQUEST_EVENTS) window.quorvane.listen(name, () => showEvent(name));
  try {
    const recording = await window.quorvane.invoke('is_meeting_recording');
    statusLine.textContent = recording ? 'Recording a meeting.' : 'Ready.';
  } catch (error) {
    statusLine.textContent = String(error);
  }
}

start();
