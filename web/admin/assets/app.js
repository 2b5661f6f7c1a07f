// A small admin page: checks the local server's health and signs in against
// the local API. The token lives in this tab's session storage only.

const API = "/api/v1";
const TOKEN_KEY = "plivon.admin.token";
const USER_KEY = "plivon.admin.user";

const $ = (id) => document.getElementById(id);

function show(el, visible) {
  el.hidden = !visible;
}

async function checkHealth() {
  const status = $("health");
  try {
    const res = await fetch(`${API}/health`, { cache: "no-store" });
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

// Set when the server has no owner yet: the set-up form replaces sign-in.
let needsSetup = false;

async function checkSetup() {
  try {
    const res = await fetch(`${API}/auth/local-setup-status`, { cache: "no-store" });
    if (res.ok) needsSetup = Boolean((await res.json()).needs_setup);
  } catch {
    needsSetup = false;
  }
  renderSession();
}

function renderSession() {
  const token = sessionStorage.getItem(TOKEN_KEY);
  const user = sessionStorage.getItem(USER_KEY) || "";
  const signedIn = Boolean(token);
  show($("setup-card"), !signedIn && needsSetup);
  show($("signin-card"), !signedIn && !needsSetup);
  show($("session-card"), signedIn);
  show($("signout"), signedIn);
  show($("who"), signedIn);
  $("who").textContent = user;
  $("session").textContent = signedIn ? `Signed in as ${user}.` : "";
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
    if (!res.ok) throw new Error(reply.error || reply.message || `HTTP ${res.status}`);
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
renderSession();
checkSetup();
checkHealth();
setInterval(checkHealth, 30000);
