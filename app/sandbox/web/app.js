// The sandbox page: a Telegram-like chat per user, kept live by server-sent events from
// /events, and an operator's panel. Every text from the bot is put in as text (textContent,
// text nodes), never as markup. The page speaks Russian, as the bot does.
"use strict";

// The chosen user, kept by a reload: in the address (#user=1002), and for the next visit.
const kUserKey = "stars-sandbox-user";

const state = {
  users: [],
  starPrice: "",
  user: null,
  events: null,
  shown: new Map(), // message id -> {json, element}
  invoice: null, // the invoice the payment sheet is open for
};

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

async function post(path, body) {
  const response = await fetch(path, {
    method: "POST",
    headers: {"Content-Type": "application/json"},
    body: JSON.stringify(Object.assign({user: state.user}, body)),
  });
  const answer = await response.json().catch(() => ({}));
  if (!response.ok) throw new Error(answer.error || response.statusText);
  return answer;
}

function toast(text, alert) {
  const node = element("div", alert ? "toast alert" : "toast", text);
  document.getElementById("toasts").append(node);
  setTimeout(() => node.remove(), alert ? 6000 : 3500);
}

// The text as text nodes, each ⭐ drawn by the page: a machine without a colour emoji font would
// show the bot's most important sign as an empty box.
function appendText(node, text) {
  const parts = String(text).split("⭐");
  parts.forEach((part, index) => {
    if (index > 0) {
      node.append(element("span", "star", "⭐"));  // the sign stays in the text, drawn over
    }
    if (part) node.append(document.createTextNode(part));
  });
  return node;
}

function textElement(tag, className, text) {
  return appendText(element(tag, className), text);
}

function time(unix) {
  const date = new Date(unix * 1000);
  return String(date.getHours()).padStart(2, "0") + ":" + String(date.getMinutes()).padStart(2, "0");
}

// --- The chat

function buttonElement(message, button) {
  if (button.url) {
    const link = textElement("a", "button link", button.text);
    link.href = button.url;
    link.target = "_blank";
    link.rel = "noopener noreferrer";
    link.title = button.url;
    return link;
  }
  if (button.pay && message.invoice && message.invoice.paid) {
    // As Telegram turns the button of a paid invoice into its receipt.
    const paid = textElement("button", "button pay paid", "✓ Оплачено");
    paid.type = "button";
    paid.title = "Счёт оплачен";
    paid.addEventListener("click", () => toast("Счёт оплачен: " + message.invoice.price + "."));
    return paid;
  }
  const node = textElement("button", "button", button.text);
  node.type = "button";
  if (button.pay) {
    node.classList.add("pay");
    node.addEventListener("click", () => openPaySheet(message));
  } else if (button.data !== undefined) {
    node.addEventListener("click", () => press(message.id, button.data, node));
  } else {
    node.disabled = true;
    node.title = "Такую кнопку (" + button.kind + ") песочница нажать не может";
  }
  return node;
}

function messageElement(message) {
  const service = message.payment !== undefined || message.refund !== undefined;
  const node = element("div", "message " + (service ? "service" : message.from));
  node.dataset.id = message.id;
  const bubble = element("div", "bubble");
  if (message.payment !== undefined) {
    appendText(bubble, "Вы оплатили " + message.payment);
  } else if (message.refund !== undefined) {
    appendText(bubble, "Возвращено " + message.refund);
  } else if (message.invoice) {
    const invoice = message.invoice;
    node.classList.add("invoice");
    const art = element("div", "invoice-art");
    art.append(element("span", "star big", "⭐"));
    bubble.append(art);
    bubble.append(textElement("div", "invoice-title", invoice.title));
    bubble.append(textElement("div", "invoice-description", invoice.description));
    bubble.append(textElement("div", "invoice-price", invoice.price));
    if (invoice.currency === "XTR" && state.starPrice) {
      bubble.append(textElement("div", "invoice-rate", state.starPrice + " за ⭐"));
    }
  } else {
    if (message.photo) bubble.append(element("div", "photo", "[photo]"));
    if (message.text !== undefined) appendText(bubble, message.text);
  }
  const meta = element("span", "meta", (message.edited ? "изменено " : "") + time(message.date));
  bubble.append(meta);
  node.append(bubble);
  if (message.buttons && message.buttons.length > 0) {
    const keyboard = element("div", "keyboard");
    for (const row of message.buttons) {
      const line = element("div", "keyboard-row");
      for (const button of row) line.append(buttonElement(message, button));
      keyboard.append(line);
    }
    node.append(keyboard);
  }
  return node;
}

// Messages come, change and go as the emulator has them: each is rebuilt only when it changed.
function renderChat(chat) {
  const list = document.getElementById("messages");
  const nearBottom = list.scrollHeight - list.scrollTop - list.clientHeight < 80;
  const present = new Set(chat.messages.map((message) => message.id));
  for (const [id, shown] of state.shown) {
    if (!present.has(id)) {
      shown.element.remove();
      state.shown.delete(id);
    }
  }
  let previous = null;
  let added = false;
  for (const message of chat.messages) {
    const text = JSON.stringify(message);
    let shown = state.shown.get(message.id);
    if (!shown || shown.json !== text) {
      const node = messageElement(message);
      if (shown) {
        shown.element.replaceWith(node);
      } else {
        added = true;
      }
      shown = {json: text, element: node};
      state.shown.set(message.id, shown);
    }
    const expected = previous ? previous.nextSibling : list.firstChild;
    if (expected !== shown.element) list.insertBefore(shown.element, expected);
    previous = shown.element;
  }
  if (added || nearBottom) list.scrollTop = list.scrollHeight;
}

async function press(messageId, data, node) {
  node.disabled = true;
  try {
    const answer = await post("/api/press", {message_id: messageId, data: data});
    if (answer.text) toast(answer.text, answer.alert);
  } catch (error) {
    toast(error.message, true);
  } finally {
    node.disabled = false;
  }
}

function openPaySheet(message) {
  state.invoice = message;
  document.getElementById("pay-title").replaceChildren(appendText(element("span"), message.invoice.title));
  document.getElementById("pay-description").replaceChildren(appendText(element("span"), message.invoice.description));
  document.getElementById("pay-price").replaceChildren(appendText(element("span"), message.invoice.price));
  const confirm = document.getElementById("pay-confirm");
  confirm.replaceChildren(appendText(element("span"), "Оплатить " + message.invoice.price));
  confirm.disabled = false;
  document.getElementById("pay-sheet").hidden = false;
}

function closePaySheet() {
  state.invoice = null;
  document.getElementById("pay-sheet").hidden = true;
}

// What the person is told of a payment, by the server's outcome; the whole story (the charge
// id too) is the sandbox's log.
const kPaymentOutcomes = {
  paid: "Оплачено: бот подтвердил pre-checkout.",
  declined: "Бот отклонил pre-checkout; ничего не списано.",
  unanswered: "Бот не ответил на pre-checkout вовремя; ничего не списано.",
  refused: "Оплатить нельзя: счёт уже оплачен или удалён.",
};

// As Telegram does: the bot's pre-checkout answer first, then the payment.
async function confirmPayment() {
  if (!state.invoice) return;
  const confirm = document.getElementById("pay-confirm");
  confirm.disabled = true;
  confirm.textContent = "Оплата…";
  try {
    const outcome = await post("/api/pay", {message_id: state.invoice.id});
    toast(kPaymentOutcomes[outcome.outcome] || outcome.text, !outcome.paid);
  } catch (error) {
    toast(error.message, true);
  }
  closePaySheet();
}

async function sendText(event) {
  event.preventDefault();
  const input = document.getElementById("text");
  const text = input.value.trim();
  if (!text) return;
  input.value = "";
  try {
    await post("/api/send", {text: text});
  } catch (error) {
    toast(error.message, true);
  }
}

// --- The operator's panel

function renderPanel(panel) {
  const user = state.users.find((candidate) => candidate.id === state.user);
  document.getElementById("balance-user").textContent = user ? user.name + " (" + user.id + ")" : "";
  document.getElementById("balance").textContent = panel.balance === null ? "ещё нет в базе" : panel.balance + " ₽";
  const body = document.querySelector("#payments tbody");
  body.replaceChildren();
  const payments = panel.payments.slice().reverse();
  for (const payment of payments.slice(0, 25)) {
    const row = element("tr");
    if (Number(payment.user) === state.user) row.className = "mine";
    row.append(element("td", "", payment.id), element("td", "", payment.user),
               element("td", "amount", payment.amount), element("td", "", payment.time));
    body.append(row);
  }
  document.getElementById("no-payments").hidden = payments.length > 0;
  renderChart(panel.payments);
}

// The last seven days up to the newest payment (or today), a bar each.
function renderChart(payments) {
  const svg = document.getElementById("chart");
  const ns = "http://www.w3.org/2000/svg";
  const totals = new Map();
  for (const payment of payments) {
    const day = payment.time.slice(0, 10);
    totals.set(day, (totals.get(day) || 0) + Number(payment.amount));
  }
  const newest = [...totals.keys()].sort().pop();
  const end = newest ? new Date(newest + "T00:00:00Z") : new Date();
  const days = [];
  for (let back = 6; back >= 0; --back) {
    const day = new Date(end.getTime() - back * 86400000).toISOString().slice(0, 10);
    days.push({day: day, total: totals.get(day) || 0});
  }
  const top = Math.max(1, ...days.map((entry) => entry.total));
  svg.replaceChildren();
  const width = 320, height = 150, base = 128, room = 100, slot = width / days.length;
  const axis = document.createElementNS(ns, "line");
  axis.setAttribute("x1", 0); axis.setAttribute("x2", width);
  axis.setAttribute("y1", base); axis.setAttribute("y2", base);
  axis.setAttribute("stroke", "#d4d4d8");
  svg.append(axis);
  days.forEach((entry, index) => {
    const barHeight = (entry.total / top) * room;
    const x = index * slot + slot * 0.2;
    const bar = document.createElementNS(ns, "rect");
    bar.setAttribute("class", "bar");
    bar.setAttribute("x", x);
    bar.setAttribute("y", base - barHeight);
    bar.setAttribute("width", slot * 0.6);
    bar.setAttribute("height", barHeight);
    bar.setAttribute("rx", 3);
    svg.append(bar);
    const label = document.createElementNS(ns, "text");
    label.setAttribute("x", index * slot + slot / 2);
    label.setAttribute("y", height - 6);
    label.setAttribute("text-anchor", "middle");
    label.textContent = entry.day.slice(5);
    svg.append(label);
    if (entry.total > 0) {
      const value = document.createElementNS(ns, "text");
      value.setAttribute("class", "value");
      value.setAttribute("x", index * slot + slot / 2);
      value.setAttribute("y", base - barHeight - 4);
      value.setAttribute("text-anchor", "middle");
      value.textContent = String(Math.round(entry.total * 100) / 100);
      svg.append(value);
    }
  });
}

// --- Users

// On a narrow screen the panel takes the chat's place; on a wide one both are shown anyway.
function showPanel(open) {
  document.querySelector("main").classList.toggle("panel-open", open);
  document.getElementById("open-panel").setAttribute("aria-expanded", String(open));
}

function savedUser() {
  const fromAddress = /^#user=(\d+)$/.exec(location.hash);
  let stored = null;
  try {
    stored = localStorage.getItem(kUserKey);
  } catch (error) {
    // Storage can be off; the address still keeps the user.
  }
  for (const candidate of [fromAddress && fromAddress[1], stored]) {
    const user = state.users.find((known) => String(known.id) === candidate);
    if (user) return user.id;
  }
  return state.users[0].id;
}

function selectUser(id) {
  state.user = id;
  history.replaceState(null, "", "#user=" + id);
  try {
    localStorage.setItem(kUserKey, String(id));
  } catch (error) {
    // As above.
  }
  for (const tab of document.querySelectorAll(".user-tab")) {
    tab.classList.toggle("active", Number(tab.dataset.user) === id);
  }
  const user = state.users.find((candidate) => candidate.id === id);
  document.getElementById("chat-user").textContent = "бот · пишет " + (user ? user.name : id);
  state.shown.clear();
  document.getElementById("messages").replaceChildren();
  closePaySheet();
  if (state.events) state.events.close();
  state.events = new EventSource("/events?user=" + id);
  state.events.onmessage = (event) => {
    const update = JSON.parse(event.data);
    if (update.chat.user !== state.user) return;
    renderChat(update.chat);
    renderPanel(update.panel);
  };
}

async function start() {
  const about = await (await fetch("/api/about")).json();
  state.users = about.users;
  state.starPrice = about.star_price;
  document.getElementById("rate").replaceChildren(appendText(element("span"), "1 ⭐ = " + about.star_price));
  const nav = document.getElementById("users");
  for (const user of state.users) {
    const tab = element("button", "user-tab", user.name);
    tab.type = "button";
    tab.dataset.user = user.id;
    tab.title = "пользователь " + user.id;
    tab.addEventListener("click", () => selectUser(user.id));
    nav.append(tab);
  }
  document.getElementById("composer").addEventListener("submit", sendText);
  document.getElementById("pay-confirm").addEventListener("click", confirmPayment);
  document.getElementById("pay-cancel").addEventListener("click", closePaySheet);
  document.getElementById("open-panel").addEventListener("click", () => showPanel(true));
  document.getElementById("close-panel").addEventListener("click", () => showPanel(false));
  selectUser(savedUser());
  document.getElementById("text").focus();
}

start();
