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

function renderSession() {
  const token = sessionStorage.getItem(TOKEN_KEY);
  const user = sessionStorage.getItem(USER_KEY) || "";
  const signedIn = Boolean(token);
  show($("signin-card"), !signedIn);
  show($("session-card"), signedIn);
  show($("signout"), signedIn);
  show($("who"), signedIn);
  $("who").textContent = user;
  $("session").textContent = signedIn ? `Signed in as ${user}.` : "";
}

async function signIn(event) {
  event.preventDefault();
  const form = event.currentTarget;
  const error = $("signin-error");
  show(error, false);
  const body = {
    tenant_id: "",
    username: form.username.value.trim(),
    password: form.password.value,
    device_info: deviceInfo(),
  };
  try {
    const res = await fetch(`${API}/auth/signin`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    const text = await res.text();
    let reply = {};
    try { reply = JSON.parse(text); } catch { reply = { error: text }; }
    if (!res.ok || !reply.token) throw new Error(reply.error || reply.message || `HTTP ${res.status}`);
    sessionStorage.setItem(TOKEN_KEY, reply.token);
    sessionStorage.setItem(USER_KEY, (reply.user && (reply.user.name || reply.user.email)) || body.username);
    form.password.value = "";
    renderSession();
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

$("signin").addEventListener("submit", signIn);
$("signout").addEventListener("click", signOut);
renderSession();
checkHealth();
setInterval(checkHealth, 30000);
