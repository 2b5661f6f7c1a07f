// A small admin page: checks the local server's health, takes a new server
// through its first run (how it runs, then its owner), signs in against the
// local API and shows the server at a glance. The token lives in this tab's
// session storage only.

const API = "/api/v1";
const TOKEN_KEY = "plivon.admin.token";
const USER_KEY = "plivon.admin.user";

const $ = (id) => document.getElementById(id);

// The server's own window gives its pages the command bridge; a browser
// elsewhere has only the HTTP API.
const bridge = window.plivon && typeof window.plivon.invoke === "function" ? window.plivon : null;

function errorText(err) {
  if (err instanceof Error) return err.message;
  if (typeof err === "string") return err;
  if (err && typeof err === "object") return err.error || err.message || JSON.stringify(err);
  return String(err);
}

function show(el, visible) {
  el.hidden = !visible;
}

// The words that run a command on this server from its machine, as the
// server was started (its data folder, and its user under a service
// manager); plain "plivon-server call" until the server has said.
let callWords = "plivon-server call";

async function loadCallWords() {
  try {
    const res = await fetch("/admin/server-call.json", { cache: "no-store" });
    if (res.ok) {
      const body = await res.json();
      if (typeof body.call === "string" && body.call) callWords = body.call;
    }
  } catch {
    // The plain words stay.
  }
  $("mode-command-local").textContent = `${callWords} set_app_mode '{"mode":"local"}'`;
  $("mode-command-cloud").textContent = `${callWords} set_app_mode '{"mode":"cloud"}'`;
}

async function checkHealth() {
  const status = $("health");
  try {
    // A server that takes the connection but no longer answers is as
    // unreachable as one that refuses it.
    const res = await fetch(`${API}/health`, { cache: "no-store", signal: AbortSignal.timeout(5000) });
    if (!res.ok) throw new Error(`HTTP ${res.status}`);
    const body = await res.json();
    status.textContent = body.status === "ok" ? "Running" : `Status: ${body.status}`;
    status.className = "status ok";
    $("health-drawer").textContent = body.cash_drawer ? "Supported" : "Not supported";
    $("health-nonlatin").textContent = body.non_latin_print ? "Supported" : "Not supported";
    show($("health-detail"), true);
  } catch (err) {
    status.textContent = `Not reachable (${err.message})`;
    status.className = "status down";
    show($("health-detail"), false);
  }
}

function deviceInfo() {
  let id = localStorage.getItem("plivon.admin.device");
  if (!id) {
    id = crypto.randomUUID();
    localStorage.setItem("plivon.admin.device", id);
  }
  return { name: "Admin panel", identifier: id };
}

// What the first run needs, once the server has said: until then no form
// shows. needsSetup: no owner exists yet. appMode: how the server runs
// (null when not chosen yet; undefined when this page cannot ask, in a
// browser). modeRefused: a browser's set-up was refused for want of a mode.
let loaded = false;
let needsSetup = false;
let appMode;
let modeRefused = false;

async function checkSetup() {
  try {
    const res = await fetch(`${API}/auth/local-setup-status`, { cache: "no-store" });
    if (res.ok) needsSetup = Boolean((await res.json()).needs_setup);
  } catch {
    needsSetup = false;
  }
  if (bridge) {
    try {
      appMode = await bridge.invoke("get_app_mode");
    } catch (err) {
      appMode = null;
      showModeError(`Could not read how this server runs: ${errorText(err)}`);
    }
  }
  // The commands the first run may show name this server as it was started.
  await callWordsLoaded;
  loaded = true;
  renderSession();
}

// The mode must be chosen before the first owner: the local set-up exists
// only for a standalone server, and a linked one gets its owner by pairing.
function modeNeeded() {
  if (!needsSetup) return false;
  if (bridge) return appMode !== "local";
  return modeRefused;
}

function renderSession() {
  const token = sessionStorage.getItem(TOKEN_KEY);
  const user = sessionStorage.getItem(USER_KEY) || "";
  const signedIn = Boolean(token);
  const choosing = !signedIn && loaded && modeNeeded();
  show($("loading-card"), !signedIn && !loaded);
  show($("mode-card"), choosing);
  show($("mode-choices"), choosing && Boolean(bridge));
  show($("mode-commands"), choosing && !bridge);
  show($("setup-card"), !signedIn && loaded && needsSetup && !choosing);
  show($("signin-card"), !signedIn && loaded && !needsSetup);
  show($("session-card"), signedIn);
  show($("signout"), signedIn);
  show($("who"), signedIn);
  $("who").textContent = user;
  $("session").textContent = signedIn ? `Signed in as ${user}.` : "";
  // Standalone is the usual choice: Return takes it.
  if (choosing && bridge && !$("mode-card").contains(document.activeElement)) $("mode-local").focus();
  if (signedIn) loadOverview(token);
}

function showModeError(text) {
  $("mode-error").textContent = text;
  show($("mode-error"), Boolean(text));
}

async function chooseMode(mode) {
  showModeError("");
  try {
    await bridge.invoke("set_app_mode", { mode });
    appMode = mode;
  } catch (err) {
    showModeError(`Could not set how this server runs: ${errorText(err)}`);
    return;
  }
  renderSession();
  if (mode === "cloud") await startPairing();
}

let pairingTimer = null;

async function startPairing() {
  clearTimeout(pairingTimer);
  show($("pairing"), false);
  try {
    const code = await bridge.invoke("device_pair_start", {});
    $("pairing-code").textContent = code.user_code;
    $("pairing-status").textContent = "Approve this code in the cloud's admin panel; this page waits for it.";
    show($("pairing"), true);
    pairingTimer = setTimeout(pollPairing, Math.max(1, Number(code.interval) || 5) * 1000);
  } catch (err) {
    showModeError(`Pairing could not start: ${errorText(err)}`);
  }
}

async function pollPairing() {
  try {
    const state = await bridge.invoke("device_pair_poll", {});
    if (state.status === "pending") {
      pairingTimer = setTimeout(pollPairing, 5000);
      return;
    }
    if (state.status !== "approved") {
      $("pairing-status").textContent = `The code was ${state.status}; choose again to get a new one.`;
      return;
    }
    $("pairing-status").textContent = "Approved: downloading the outlet…";
    await bridge.invoke("device_pair_finish", { businessId: state.business_id, outletId: state.outlet_id });
    needsSetup = false;
    renderSession();
  } catch (err) {
    showModeError(`Pairing failed: ${errorText(err)}`);
  }
}

async function getJson(path, token) {
  const res = await fetch(`${API}${path}`, {
    cache: "no-store",
    headers: { Authorization: `Bearer ${token}` },
  });
  if (!res.ok) throw new Error(`HTTP ${res.status}`);
  return res.json();
}

function when(stamp) {
  if (!stamp) return "";
  const date = new Date(stamp);
  return Number.isNaN(date.getTime()) ? String(stamp) : date.toLocaleString();
}

// What a manager needs at a glance; each line says so when it cannot be had.
async function loadOverview(token) {
  const version = document.querySelector('meta[name="plivon-version"]');
  $("ov-version").textContent = version ? version.content : "unknown";
  getJson("/server/qr", token)
    .then((qr) => {
      $("ov-outlet").textContent = qr.outlet_name;
      $("ov-address").textContent = qr.url;
    })
    .catch((err) => {
      $("ov-outlet").textContent = $("ov-address").textContent = `Not available (${errorText(err)})`;
    });
  getJson("/sync/status", token)
    .then((sync) => {
      let text;
      if (appMode === "local") text = "Standalone: this server does not sync with the cloud";
      else if (sync.sync_in_progress) text = "Syncing now";
      else if (sync.last_error) text = `Last sync failed: ${sync.last_error}`;
      else text = sync.last_pull_at ? `Last pulled ${when(sync.last_pull_at)}` : "Not synced yet";
      $("ov-sync").textContent = `${text}; ${sync.pending_sync_count} change(s) waiting to be sent`;
    })
    .catch((err) => {
      $("ov-sync").textContent = `Not available (${errorText(err)})`;
    });
  if (!bridge) {
    $("ov-backup").textContent =
      `Shown in the server's window, or on the server: ${callWords} get_backup_config`;
    return;
  }
  try {
    const backup = await bridge.invoke("get_backup_config");
    if (!backup.enabled) $("ov-backup").textContent = "Backups are turned off";
    else $("ov-backup").textContent = backup.last_backup_at ? when(backup.last_backup_at) : "None yet";
  } catch (err) {
    $("ov-backup").textContent = `Not available (${errorText(err)})`;
  }
}

async function postJson(path, body) {
  const res = await fetch(`${API}${path}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  const text = await res.text();
  let reply = {};
  try { reply = JSON.parse(text); } catch { reply = { error: text }; }
  return { res, reply };
}

async function signInWith(username, password) {
  const body = { tenant_id: "", username, password, device_info: deviceInfo() };
  const { res, reply } = await postJson("/auth/signin", body);
  if (!res.ok || !reply.token) throw new Error(reply.error || reply.message || `HTTP ${res.status}`);
  sessionStorage.setItem(TOKEN_KEY, reply.token);
  sessionStorage.setItem(USER_KEY, (reply.user && (reply.user.name || reply.user.email)) || username);
  renderSession();
}

async function setUp(event) {
  event.preventDefault();
  const form = event.currentTarget;
  const error = $("setup-error");
  show(error, false);
  const body = {
    business_name: form.business_name.value.trim(),
    owner_name: form.owner_name.value.trim(),
    owner_email: form.owner_email.value.trim(),
    password: form.password.value,
  };
  if (form.bill_number_prefix.value.trim()) body.bill_number_prefix = form.bill_number_prefix.value.trim();
  try {
    const { res, reply } = await postJson("/auth/local-setup", body);
    if (!res.ok) {
      const text = reply.error || reply.message || `HTTP ${res.status}`;
      // A browser cannot ask the mode beforehand: the refusal says it.
      if (!bridge && /standalone mode/.test(text)) {
        modeRefused = true;
        showModeError(`Set-up failed: ${text}`);
        renderSession();
        return;
      }
      throw new Error(text);
    }
    needsSetup = false;
    await signInWith(body.owner_email, body.password);
    form.password.value = "";
  } catch (err) {
    error.textContent = `Set-up failed: ${err.message}`;
    show(error, true);
  }
}

async function signIn(event) {
  event.preventDefault();
  const form = event.currentTarget;
  const error = $("signin-error");
  show(error, false);
  try {
    await signInWith(form.username.value.trim(), form.password.value);
    form.password.value = "";
  } catch (err) {
    error.textContent = `Sign-in failed: ${err.message}`;
    show(error, true);
  }
}

async function signOut() {
  const token = sessionStorage.getItem(TOKEN_KEY);
  sessionStorage.removeItem(TOKEN_KEY);
  sessionStorage.removeItem(USER_KEY);
  renderSession();
  if (token) {
    try {
      await fetch(`${API}/auth/signout`, {
        method: "POST",
        headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
        body: "{}",
      });
    } catch {
      // Signing out locally is enough; the server keeps no token list.
    }
  }
}

$("setup").addEventListener("submit", setUp);
$("signin").addEventListener("submit", signIn);
$("signout").addEventListener("click", signOut);
$("mode-local").addEventListener("click", () => chooseMode("local"));
$("mode-cloud").addEventListener("click", () => chooseMode("cloud"));
// A page coming back into view checks at once rather than showing what it
// saw before.
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "visible") checkHealth();
});
renderSession();
const callWordsLoaded = loadCallWords();
checkSetup();
checkHealth();
setInterval(checkHealth, 10000);
