import { call, openURL } from './backend.js';
import { errorText, formatBytes, formatDate, formatSpeed } from './format.js';

const STATS_INTERVAL_MS = 1000;

// Said while the keyring asks the user to store the sign-in, and once when
// it could not be stored.
export const KEYRING_ASKING = 'чтобы запомнить вход, система спросит пароль связки ключей';
export const NOT_REMEMBERED = 'вход не будет запомнен: связка ключей недоступна — в следующий раз войдите снова';
const ACCOUNT_INTERVAL_MS = 300000;

// Backend answers are only trusted to be JSON; anything that is not an object
// counts as an absent record.
function record(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : null;
}

function text(value) {
  if (typeof value === 'string') return value;
  if (typeof value === 'number' && Number.isFinite(value)) return String(value);
  return '';
}

export function createController(doc, { siteUrl }) {
  const byId = (id) => doc.getElementById(id);

  const authView = byId('auth');
  const appView = byId('app');
  const loginForm = byId('login-form');
  const loginEmail = byId('login-email');
  const loginPass = byId('login-pass');
  const loginError = byId('login-error');
  const loginBtn = byId('login-btn');
  const loginBtnText = loginBtn.querySelector('.btn-text');
  const dot = byId('status-dot');
  const stateText = byId('status-text');
  const serverInfo = byId('server-info');
  const actionBtn = byId('action-btn');
  const btnText = actionBtn.querySelector('.btn-text');
  const modeToggle = byId('mode-toggle');
  const nodeRow = byId('node-row');
  const nodeSelect = byId('node-select');
  const stats = byId('stats');
  const speedDown = byId('speed-down');
  const speedUp = byId('speed-up');
  const sessionDown = byId('session-down');
  const sessionUp = byId('session-up');
  const trafficLimit = byId('traffic-limit');
  const acctEmail = byId('acct-email');
  const acctSub = byId('acct-sub');
  const logoutLink = byId('logout-link');
  const keyringNotice = byId('keyring-notice');

  let isConnected = false;
  let isBusy = false;
  // true or false as the site last said; null while it has said nothing
  // (a site that cannot be reached is no expired subscription)
  let isSubscriptionActive = null;
  let statsTimer = null;
  let accountTimer = null;

  function setStateText(word) {
    stateText.textContent = word;
    stateText.dataset.text = word;
  }

  function setActionText(word) {
    btnText.textContent = word;
    btnText.dataset.text = word;
  }

  function showNotice(words, kind) {
    keyringNotice.textContent = words;
    keyringNotice.dataset.kind = kind;
    keyringNotice.classList.toggle('warn', kind === 'failed');
    keyringNotice.classList.remove('hidden');
  }

  function hideNotice() {
    keyringNotice.classList.add('hidden');
    keyringNotice.classList.remove('warn');
    keyringNotice.textContent = '';
    delete keyringNotice.dataset.kind;
  }

  // The backend says a failed save once; the notice stays until clicked.
  function renderKeyring(acc) {
    if (acc.not_remembered) showNotice(NOT_REMEMBERED, 'failed');
    else if (acc.remembering) showNotice(KEYRING_ASKING, 'asking');
    else if (keyringNotice.dataset.kind === 'asking') hideNotice();
  }

  function showSignIn() {
    hideNotice();
    stopStatsPolling();
    stopAccountRefresh();
    appView.classList.add('hidden');
    authView.classList.remove('hidden');
  }

  function showMain() {
    authView.classList.add('hidden');
    appView.classList.remove('hidden');
  }

  function renderAccount(value) {
    const acc = record(value);
    if (!acc) return;
    renderKeyring(acc);
    acctEmail.textContent = text(acc.email);
    const lastError = text(acc.last_error);
    if (lastError) {
      // The site was not asked or did not answer: the subscription stays as
      // last known, and the line says why it is not fresh.
      acctSub.textContent = lastError;
      acctSub.classList.add('inactive');
      if (!isConnected) setActionText(actionWord());
      return;
    }
    isSubscriptionActive = Boolean(acc.active);
    if (isSubscriptionActive) {
      const until = formatDate(acc.subscription_until);
      acctSub.textContent = until ? `до ${until}` : 'активна';
      acctSub.classList.remove('inactive');
    } else {
      acctSub.textContent = 'подписка неактивна';
      acctSub.classList.add('inactive');
    }
    if (!isConnected) setActionText(actionWord());
  }

  // ПРОДЛИТЬ only when the site said the subscription is inactive.
  function actionWord() {
    return isSubscriptionActive === false ? 'ПРОДЛИТЬ' : 'CONNECT';
  }

  async function refreshAccount() {
    let acc;
    try {
      acc = await call('Account');
    } catch {
      return;
    }
    if (!record(acc) || !acc.logged_in) showSignIn();
    else renderAccount(acc);
  }

  function startAccountRefresh() {
    stopAccountRefresh();
    accountTimer = setInterval(refreshAccount, ACCOUNT_INTERVAL_MS);
  }

  function stopAccountRefresh() {
    if (accountTimer !== null) clearInterval(accountTimer);
    accountTimer = null;
  }

  function renderStatus(value) {
    const st = record(value);
    if (!st) return;
    isConnected = Boolean(st.connected);
    modeToggle.classList.toggle('disabled', isConnected);
    nodeRow.classList.toggle('disabled', isConnected);
    if (isConnected) {
      dot.className = 'dot connected';
      setStateText('ONLINE');
      stateText.classList.add('online');
      const node = text(st.active_node);
      const host = text(st.server_host);
      const port = text(st.server_port);
      if (node) serverInfo.textContent = node;
      else if (host && port && Number(port) !== 0) serverInfo.textContent = `${host} · :${port}`;
      else serverInfo.textContent = '';
      actionBtn.classList.add('online');
      setActionText('DISCONNECT');
      stats.classList.remove('hidden');
    } else {
      const lastError = text(st.last_error);
      dot.className = 'dot disconnected';
      setStateText(lastError ? 'ERROR' : 'OFFLINE');
      stateText.classList.remove('online');
      serverInfo.textContent = lastError;
      actionBtn.classList.remove('online');
      setActionText(actionWord());
      stats.classList.add('hidden');
    }
  }

  // A core that stopped by itself is shown at once, not left as ONLINE.
  async function checkCore() {
    let st;
    try {
      st = await call('Status');
    } catch {
      return;
    }
    if (isConnected && !isBusy && record(st) && !st.connected) renderStatus(st);
  }

  async function pollStats() {
    if (!isConnected) return;
    checkCore();
    let value;
    try {
      value = await call('GetStats');
    } catch (failure) {
      console.warn('stats poll failed:', failure);
      return;
    }
    const s = record(value);
    // An answer that lands after a disconnect would overwrite the reset speeds.
    if (!s || !isConnected) return;
    setText(speedDown, formatSpeed(s.speed_down));
    setText(speedUp, formatSpeed(s.speed_up));
    setText(sessionDown, formatBytes(s.session_down));
    setText(sessionUp, formatBytes(s.session_up));
    setText(trafficLimit, s.limit_bytes ? formatBytes(s.limit_bytes) : '∞');
  }

  // Writing a figure replaces its text node and repaints it even when the
  // figure is the same, which an idle connection makes every second.
  function setText(element, value) {
    if (element.textContent !== value) element.textContent = value;
  }

  function startStatsPolling() {
    stopStatsPolling();
    pollStats();
    statsTimer = setInterval(pollStats, STATS_INTERVAL_MS);
  }

  function stopStatsPolling() {
    if (statsTimer !== null) clearInterval(statsTimer);
    statsTimer = null;
    speedDown.textContent = '0 KB/s';
    speedUp.textContent = '0 KB/s';
  }

  function markMode(mode) {
    for (const opt of modeToggle.querySelectorAll('.mode-opt')) {
      opt.classList.toggle('active', opt.dataset.mode === mode);
    }
  }

  async function loadMode() {
    try {
      markMode(await call('Mode'));
    } catch {
      // the toggle keeps what it shows
    }
  }

  async function loadNodes() {
    let nodes;
    let selected;
    try {
      nodes = await call('Nodes');
      selected = await call('SelectedNode');
    } catch {
      return;
    }
    const options = [new Option('АВТО', '')];
    if (Array.isArray(nodes)) {
      for (const node of nodes) {
        const n = record(node);
        if (n) options.push(new Option(text(n.label), text(n.key)));
      }
    }
    nodeSelect.replaceChildren(...options);
    nodeSelect.value = text(selected);
  }

  function openSite(url) {
    openURL(url).catch(() => {});
  }

  // Shows the account state after a failed connect or disconnect.
  async function rereadAccount() {
    try {
      const acc = await call('Account');
      if (!record(acc) || !acc.logged_in) showSignIn();
      else renderAccount(acc);
    } catch {
      // keep what is shown
    }
  }

  async function afterSignIn(statusCall) {
    showMain();
    loadMode();
    loadNodes();
    const st = await statusCall();
    renderStatus(st);
    if (record(st) && st.connected) startStatsPolling();
    startAccountRefresh();
  }

  async function start() {
    try {
      const acc = await call('Account');
      if (record(acc) && acc.logged_in) {
        renderAccount(acc);
        await afterSignIn(() => call('Status'));
      } else {
        showSignIn();
      }
    } catch (failure) {
      console.warn('init failed:', failure);
      showSignIn();
    }
  }

  async function onLoginSubmit(event) {
    event.preventDefault();
    if (isBusy) return;
    const email = loginEmail.value.trim();
    const password = loginPass.value;
    if (!email || !password) return;
    isBusy = true;
    loginBtn.disabled = true;
    loginError.textContent = '';
    const previousLabel = loginBtnText.textContent;
    loginBtnText.textContent = 'ВХОД…';
    try {
      const acc = await call('Login', email, password);
      loginPass.value = '';
      renderAccount(acc);
      await afterSignIn(() => call('Status'));
      // The keyring's question comes now, with the main view and the notice
      // saying what it is for; the page stays usable meanwhile.
      if (record(acc) && acc.remembering) refreshAccount();
    } catch (failure) {
      loginError.textContent = errorText(failure);
    } finally {
      isBusy = false;
      loginBtn.disabled = false;
      loginBtnText.textContent = previousLabel || 'ВОЙТИ';
    }
  }

  async function onLogout(event) {
    event.preventDefault();
    if (isBusy) return;
    isBusy = true;
    try {
      await call('Logout');
    } catch {
      // signing out locally matters more than the backend's answer
    }
    isConnected = false;
    isSubscriptionActive = null;
    isBusy = false;
    showSignIn();
    loginError.textContent = '';
  }

  async function onAction() {
    if (isBusy) return;
    if (!isConnected && isSubscriptionActive === false) {
      await refreshAccount();
      if (isSubscriptionActive === false) {
        openSite(siteUrl);
        return;
      }
      // another guarded action may have started while the account was read
      if (isBusy) return;
    }
    const wasConnected = isConnected;
    isBusy = true;
    actionBtn.disabled = true;
    dot.className = 'dot connecting';
    setStateText(wasConnected ? 'STOPPING' : 'CONNECTING');
    try {
      if (wasConnected) {
        await call('Disconnect');
        stopStatsPolling();
      } else {
        await call('Connect');
        startStatsPolling();
      }
      const st = await call('Status');
      // Without a record the transitional display would stay for good.
      renderStatus(record(st) ?? {});
    } catch (failure) {
      renderStatus({ connected: false, last_error: errorText(failure) });
      await rereadAccount();
    } finally {
      isBusy = false;
      actionBtn.disabled = false;
    }
  }

  async function onModeClick(event) {
    const mode = event.currentTarget.dataset.mode;
    if (isBusy || isConnected) return;
    isBusy = true;
    try {
      await call('SetMode', mode);
      markMode(mode);
    } catch {
      await loadMode();
    } finally {
      isBusy = false;
    }
  }

  async function onNodeChange() {
    if (isConnected) {
      try {
        nodeSelect.value = text(await call('SelectedNode'));
      } catch {
        // leave the select as it is
      }
      return;
    }
    call('SetNode', nodeSelect.value).catch(() => {});
  }

  function onExtLinkClick(event) {
    event.preventDefault();
    openSite(event.currentTarget.dataset.url || siteUrl);
  }

  function onFocus() {
    if (!appView.classList.contains('hidden')) refreshAccount();
  }

  loginForm.addEventListener('submit', onLoginSubmit);
  logoutLink.addEventListener('click', onLogout);
  keyringNotice.addEventListener('click', hideNotice);
  for (const link of doc.querySelectorAll('.ext-link')) link.addEventListener('click', onExtLinkClick);
  actionBtn.addEventListener('click', onAction);
  for (const opt of modeToggle.querySelectorAll('.mode-opt')) opt.addEventListener('click', onModeClick);
  nodeSelect.addEventListener('change', onNodeChange);

  return { start, onFocus };
}
