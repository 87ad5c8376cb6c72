#!/usr/bin/env python3
"""`stars-bot sandbox --web` in a real browser: Debian's chromium, driven by chromedriver through
Selenium. On a desktop screen (1280×800): a preset top-up and a typed one, by clicking and typing
as a person does, the invoice's back button, a paid invoice's button, the balance and payments in
the operator's panel, a second user kept across a reload, and the bot's texts shown as text. On a
phone (390×844, and a look at 360×740): a top-up through the payment sheet and the operator's
panel a tap away. At each size every button shown is the element at its own centre and nothing
reaches past the screen's edges. Saves a screenshot of each size under --artifacts; with
--update-docs the desktop one also as docs/sandbox-web.png, the picture the README shows.

Fails, never skips, when the browser is missing: scripts/install-deps.sh installs it."""

import argparse
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

WAIT = 20  # seconds for anything the bot does

TOP_UP = "💳 Пополнить баланс"
STARS = "⭐ Telegram Stars"
CUSTOM = "✏️ Ввести свою сумму"
PAY = "⭐ Оплатить"
BACK = "⬅️ Назад"


def fail(text):
    print("FAIL: " + text, file=sys.stderr)
    sys.exit(1)


def browser_or_fail():
    missing = [name for name in ("chromium", "chromedriver") if shutil.which(name) is None]
    try:
        import selenium  # noqa: F401
    except ImportError:
        missing.append("python3-selenium (for " + sys.executable + ")")
    if missing:
        fail("the browser test needs " + ", ".join(missing) + ": run scripts/install-deps.sh")


class Sandbox:
    """The program, started in a folder of its own; its page's address read from its output."""

    def __init__(self, bot, folder):
        self.output_path = folder / "sandbox-output.txt"
        self.output = open(self.output_path, "w+", encoding="utf-8")
        self.process = subprocess.Popen(
            [bot, "sandbox", "--web", "--listen", "127.0.0.1:0"], cwd=folder,
            stdin=subprocess.DEVNULL, stdout=self.output, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            found = re.search(r"Open (http://127\.0\.0\.1:\d+/) in a browser", self.text())
            if found:
                self.url = found.group(1)
                return
            if self.process.poll() is not None:
                break
            time.sleep(0.1)
        fail("the sandbox printed no address:\n" + self.text())

    def text(self):
        return self.output_path.read_text(encoding="utf-8")

    def stop(self):
        """Ctrl-C, as a person ends it; the exit code."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        try:
            return self.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return None


def start_browser(profile):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    options.add_argument("--headless=new")
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to run as root otherwise
    options.add_argument("--window-size=1280,800")
    options.add_argument("--user-data-dir=" + str(profile))
    options.add_argument("--disable-dev-shm-usage")
    options.add_argument("--disable-gpu")
    options.add_argument("--lang=en-US")  # the page speaks Russian whatever the browser's language
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(executable_path=shutil.which("chromedriver")), options=options)


class Page:
    def __init__(self, driver):
        from selenium.common.exceptions import StaleElementReferenceException
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait

        self.driver = driver
        self.by = By
        # A message the bot edits is drawn anew: an element found a moment before may be gone.
        self.stale = StaleElementReferenceException
        self.wait = WebDriverWait(driver, WAIT, ignored_exceptions=[StaleElementReferenceException])

    def until(self, what, condition):
        try:
            return self.wait.until(lambda driver: condition())
        except Exception as error:  # a timeout, with what was on the page
            messages = [node.text for node in self.driver.find_elements(self.by.CSS_SELECTOR, ".message")]
            fail("waited for " + what + " (" + type(error).__name__ + "); the chat shows:\n" +
                 "\n---\n".join(messages))

    def messages(self, kind="bot"):
        return self.driver.find_elements(self.by.CSS_SELECTOR, ".message." + kind)

    def bot_text_shown(self, text):
        return self.until("a bot message with «" + text + "»",
                          lambda: any(text in node.text for node in self.messages()))

    def click_button(self, label):
        """The newest button with this label, as a person clicks the one they see last."""
        def newest():
            buttons = [node for node in self.driver.find_elements(self.by.CSS_SELECTOR, ".keyboard .button")
                       if node.text.strip() == label]
            return buttons[-1] if buttons else None
        def clicked():
            button = newest()
            if button is None:
                return False
            try:
                button.click()
            except self.stale:
                return False
            return True
        self.until("a button «" + label + "» to click", clicked)

    def type_text(self, text):
        from selenium.webdriver.common.keys import Keys
        box = self.driver.find_element(self.by.ID, "text")
        box.send_keys(text)
        box.send_keys(Keys.ENTER)

    def balance_is(self, text):
        self.until("the balance " + text,
                   lambda: self.driver.find_element(self.by.ID, "balance").text == text)

    def newest_invoice(self, title):
        def find():
            invoices = [node for node in self.driver.find_elements(self.by.CSS_SELECTOR, ".message.invoice")
                        if title in node.text]
            return invoices[-1] if invoices else None
        return self.until("the invoice «" + title + "»", find)

    def pay_invoice(self, invoice):
        invoice.find_element(self.by.CSS_SELECTOR, ".button.pay").click()
        confirm = self.until("the payment sheet",
                             lambda: self.driver.find_element(self.by.ID, "pay-confirm")
                             if self.driver.find_element(self.by.ID, "pay-confirm").is_displayed() else None)
        confirm.click()

    def payment_rows(self):
        return [row.text for row in self.driver.find_elements(self.by.CSS_SELECTOR, "#payments tbody tr")]

    def select_user(self, name):
        tab = [node for node in self.driver.find_elements(self.by.CSS_SELECTOR, ".user-tab") if node.text == name]
        if not tab:
            fail("no user tab «" + name + "»")
        tab[0].click()
        self.until("the chat of " + name,
                   lambda: name in self.driver.find_element(self.by.ID, "chat-user").text and self.messages())

    def clear_toasts(self):
        self.driver.execute_script("document.getElementById('toasts').replaceChildren()")

    def screen(self, width, height):
        """The page as on a screen of this size; a narrow one as a phone's (touch, its viewport)."""
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 700})
        self.until("the page at %d px" % width,
                   lambda: self.driver.execute_script("return innerWidth") == width)

    def check_layout(self, what, within="body"):
        """Nothing shown reaches past the viewport, the page itself never scrolls, and every button
        and field shown under `within` is the element at its own centre, big enough for a finger."""
        problems = self.driver.execute_script(LAYOUT_SCRIPT, within)
        if problems:
            fail("the layout of " + what + " at " + str(self.driver.execute_script("return innerWidth")) +
                 " px:\n" + "\n".join(problems))

    def save(self, artifacts, name):
        self.clear_toasts()  # they fade anyway; the picture shows the page
        self.driver.save_screenshot(str(artifacts / name))


# Run in the page: a list of what is wrong, empty when nothing is.
LAYOUT_SCRIPT = """
const within = document.querySelector(arguments[0]);
const width = document.documentElement.clientWidth, height = document.documentElement.clientHeight;
const problems = [];
const name = (node) => node ? node.tagName.toLowerCase() + (node.id ? "#" + node.id : "") +
    (node.className && typeof node.className === "string" ? "." + node.className.split(" ").join(".") : "") +
    (node.textContent ? " «" + node.textContent.trim().slice(0, 30) + "»" : "") : "nothing";
const shown = (node) => {
  const box = node.getBoundingClientRect();
  return box.width > 0 && box.height > 0 && getComputedStyle(node).visibility !== "hidden";
};
if (document.documentElement.scrollWidth > width) {
  problems.push("the page is " + document.documentElement.scrollWidth + " px wide");
}
if (document.documentElement.scrollHeight > height) {
  problems.push("the page is " + document.documentElement.scrollHeight + " px high");
}
for (const node of document.body.querySelectorAll("*")) {
  if (!shown(node)) continue;
  const box = node.getBoundingClientRect();
  if (box.left < -0.5 || box.right > width + 0.5) {
    problems.push(name(node) + " spans " + Math.round(box.left) + " to " + Math.round(box.right));
  }
}
for (const node of within.querySelectorAll("button, a.button, input")) {
  if (!shown(node)) continue;
  node.scrollIntoView({block: "center", inline: "nearest"});
  const box = node.getBoundingClientRect();
  if (box.width < 24 || box.height < 24) {
    problems.push(name(node) + " is " + Math.round(box.width) + "×" + Math.round(box.height) + " px");
  }
  const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
  if (hit !== node && !node.contains(hit)) problems.push(name(node) + " lies under " + name(hit));
}
const list = document.getElementById("messages");
list.scrollTop = list.scrollHeight;
return problems;
"""


def check_refusals(url):
    """What a page of another site can send: a rebound host name, a form post, a foreign Origin."""
    import http.client
    import urllib.parse

    address = urllib.parse.urlsplit(url)
    cases = [
        ("GET", "/", {"Host": "rebound.example:%d" % address.port}, None, 421),
        ("POST", "/api/send", {"Content-Type": "text/plain"}, '{"user":1001,"text":"hi"}', 403),
        ("POST", "/api/send", {"Content-Type": "application/json", "Origin": "http://rebound.example"},
         '{"user":1001,"text":"hi"}', 403),
        ("GET", "/events?user=999", {}, None, 400),
        ("POST", "/api/press", {"Content-Type": "application/json"},
         '{"user":1001,"message_id":999,"data":"pay_stars"}', 400),  # a button gone is the person's
        ("GET", "/", {}, None, 200),
        ("GET", "/favicon.ico", {}, None, 200),
        ("GET", "/favicon.svg", {}, None, 200),
    ]
    for method, path, headers, body, status in cases:
        connection = http.client.HTTPConnection(address.hostname, address.port, timeout=WAIT)
        connection.request(method, path, body=body, headers=headers)
        response = connection.getresponse()
        response.read()
        connection.close()
        if response.status != status:
            fail("%s %s with %s: %d, not %d" % (method, path, headers, response.status, status))


def open_amounts(page):
    page.click_button(TOP_UP)
    page.bot_text_shown("Выберите способ оплаты")
    page.click_button(STARS)
    page.bot_text_shown("Выберите сумму пополнения")


def paid_button_shows_paid(page, invoice_title):
    """A paid invoice's pay button says so, and opens no payment sheet any more."""
    def paid_button():
        buttons = page.newest_invoice(invoice_title).find_elements(page.by.CSS_SELECTOR, ".button.pay")
        return buttons[0] if buttons and buttons[0].text == "✓ Оплачено" else None
    page.until("the paid invoice's button to show it is paid", paid_button).click()
    page.until("the notice that it is paid",
               lambda: any("Счёт оплачен" in node.text
                           for node in page.driver.find_elements(page.by.CSS_SELECTOR, ".toast")))
    if page.driver.find_element(page.by.ID, "pay-sheet").is_displayed():
        fail("a paid invoice's button opened the payment sheet")


def desktop(page, sandbox, artifacts):
    check_refusals(sandbox.url)
    page.screen(1280, 800)
    page.driver.get(sandbox.url)
    page.bot_text_shown("Добро пожаловать")
    page.balance_is("0.00 ₽")
    if page.driver.find_element(page.by.TAG_NAME, "html").get_attribute("lang") != "ru":
        fail("the page does not say it is in Russian")

    # A preset amount: the menu, the invoice with its price in Stars at the rate, the payment.
    open_amounts(page)
    page.click_button("500 ₽")
    invoice = page.newest_invoice("Пополнение баланса на 500 ₽")
    if "250 ⭐" not in invoice.text or "2 ₽ за ⭐" not in invoice.text:
        fail("the invoice shows no price in Stars at its rate:\n" + invoice.text)
    invoice.find_element(page.by.CSS_SELECTOR, ".button.pay").click()
    page.until("the payment sheet", lambda: page.driver.find_element(page.by.ID, "pay-sheet").is_displayed())
    sheet = page.driver.find_element(page.by.ID, "pay-sheet").text
    if "Оплата" not in sheet or "Оплатить 250 ⭐" not in sheet or "Отмена" not in sheet:
        fail("the payment sheet is not in Russian:\n" + sheet)
    page.check_layout("the payment sheet", "#pay-sheet")
    page.driver.find_element(page.by.ID, "pay-confirm").click()
    page.bot_text_shown("Оплата прошла успешно")
    page.until("the payment in the chat",
               lambda: any("Вы оплатили 250 ⭐" in node.text for node in page.messages("service")))
    paid_button_shows_paid(page, "Пополнение баланса на 500 ₽")
    page.balance_is("500.00 ₽")
    page.until("the payment in the panel", lambda: len(page.payment_rows()) == 1 and "500.00" in page.payment_rows()[0])
    bars = [bar for bar in page.driver.find_elements(page.by.CSS_SELECTOR, "#chart rect.bar")
            if float(bar.get_attribute("height")) > 0]
    if len(bars) != 1:
        fail("the chart shows %d days with credits, not 1" % len(bars))

    # A typed amount, its invoice's back button, then typed again and paid.
    page.type_text("/start")
    page.until("a second start screen", lambda: sum("Добро пожаловать" in node.text for node in page.messages()) >= 1)
    open_amounts(page)
    page.click_button(CUSTOM)
    page.bot_text_shown("Введите сумму пополнения")
    page.type_text("300")
    invoice = page.newest_invoice("Пополнение баланса на 300 ₽")
    if "150 ⭐" not in invoice.text:
        fail("the typed amount's invoice is not 150 ⭐:\n" + invoice.text)
    invoice.find_elements(page.by.CSS_SELECTOR, ".keyboard .button")[-1].click()  # ⬅️ Назад
    page.until("the invoice gone after Back",
               lambda: not [node for node in page.driver.find_elements(page.by.CSS_SELECTOR, ".message.invoice")
                            if "на 300 ₽" in node.text])
    page.bot_text_shown("Выберите сумму пополнения")
    page.click_button(CUSTOM)
    page.bot_text_shown("Введите сумму пополнения")
    page.type_text("300")
    page.pay_invoice(page.newest_invoice("Пополнение баланса на 300 ₽"))
    page.until("the second notice",
               lambda: sum("Оплата прошла успешно" in node.text for node in page.messages()) == 2)
    page.balance_is("800.00 ₽")
    page.until("both payments in the panel", lambda: len(page.payment_rows()) == 2)

    # Another user: a chat of their own, their own balance, everyone's payments in the panel;
    # what they type is shown as text, never read as markup. A reload keeps them chosen.
    page.select_user("Анна")
    page.bot_text_shown("Добро пожаловать")
    page.balance_is("0.00 ₽")
    if len(page.payment_rows()) != 2:
        fail("the panel lost the other user's payments")
    page.type_text("<b>bold?</b>")
    page.until("the typed markup shown as text",
               lambda: any(node.text.startswith("<b>bold?</b>") for node in page.messages("user")))
    if page.driver.find_elements(page.by.CSS_SELECTOR, "#messages b"):
        fail("a typed text was rendered as markup")
    page.driver.refresh()
    page.until("Анна's chat again after a reload",
               lambda: "Анна" in page.driver.find_element(page.by.ID, "chat-user").text and
               any(node.text.startswith("<b>bold?</b>") for node in page.messages("user")))

    page.select_user("Вы")
    page.balance_is("800.00 ₽")
    page.bot_text_shown("Оплата прошла успешно")
    page.check_layout("the chat and the panel")
    page.save(artifacts, "sandbox-web-1280x800.png")


def phone(page, artifacts):
    page.screen(390, 844)
    if page.driver.find_element(page.by.ID, "panel").is_displayed():
        fail("the operator's panel takes room beside the chat at 390 px")
    page.select_user("Борис")
    page.bot_text_shown("Добро пожаловать")
    page.check_layout("the start screen")

    open_amounts(page)
    page.click_button("500 ₽")
    invoice = page.newest_invoice("Пополнение баланса на 500 ₽")
    invoice.find_element(page.by.CSS_SELECTOR, ".button.pay").click()
    page.until("the payment sheet", lambda: page.driver.find_element(page.by.ID, "pay-sheet").is_displayed())
    page.check_layout("the payment sheet", "#pay-sheet")
    page.save(artifacts, "sandbox-web-390x844-pay.png")
    page.driver.find_element(page.by.ID, "pay-confirm").click()
    page.bot_text_shown("Оплата прошла успешно")
    paid_button_shows_paid(page, "Пополнение баланса на 500 ₽")
    page.check_layout("the chat after a payment")
    page.save(artifacts, "sandbox-web-390x844.png")

    # The panel, a tap away, in the chat's place; and back to the chat and its text box.
    page.driver.find_element(page.by.ID, "open-panel").click()
    page.until("the operator's panel", lambda: page.driver.find_element(page.by.ID, "panel").is_displayed())
    if page.driver.find_element(page.by.ID, "chat").is_displayed():
        fail("the chat stays beside the panel at 390 px")
    page.balance_is("500.00 ₽")
    page.check_layout("the operator's panel")
    page.save(artifacts, "sandbox-web-390x844-panel.png")
    page.driver.find_element(page.by.ID, "close-panel").click()
    page.until("the chat again", lambda: page.driver.find_element(page.by.ID, "chat").is_displayed())
    page.type_text("/start")
    page.until("the typed /start and the start screen after it",
               lambda: any(node.text.startswith("/start") for node in page.messages("user")) and
               "Добро пожаловать" in page.messages()[-1].text)

    page.screen(360, 740)
    page.check_layout("the chat")
    page.save(artifacts, "sandbox-web-360x740.png")


def browser_errors(driver):
    """What the page's console reported as errors: a script's, a file not found (404)."""
    return [entry["message"] for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bot", required=True, help="the stars-bot program")
    parser.add_argument("--artifacts", required=True, help="folder for the screenshots")
    parser.add_argument("--update-docs", action="store_true",
                        help="also save the desktop screenshot as docs/sandbox-web.png")
    arguments = parser.parse_args()
    browser_or_fail()

    artifacts = pathlib.Path(arguments.artifacts)
    artifacts.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="sandbox-web-") as folder_name:
        folder = pathlib.Path(folder_name)
        sandbox = Sandbox(str(pathlib.Path(arguments.bot).resolve()), folder)
        driver = None
        try:
            driver = start_browser(folder / "profile")
            page = Page(driver)
            try:
                desktop(page, sandbox, artifacts)
                phone(page, artifacts)
            finally:
                driver.save_screenshot(str(artifacts / "sandbox-web-last.png"))  # where it stopped
            errors = browser_errors(driver)
            if errors:
                fail("the page's console has errors:\n" + "\n".join(errors))
            if arguments.update_docs:
                docs = pathlib.Path(__file__).resolve().parents[2] / "docs" / "sandbox-web.png"
                shutil.copyfile(artifacts / "sandbox-web-1280x800.png", docs)
        finally:
            if driver is not None:
                driver.quit()
            code = sandbox.stop()
            shutil.copyfile(sandbox.output_path, artifacts / "sandbox-web-output.txt")
            if (folder / "sandbox.log").exists():
                shutil.copyfile(folder / "sandbox.log", artifacts / "sandbox-web.log")
        if code != 0:
            fail("the sandbox exited with %s:\n%s" % (code, sandbox.text()))
        if "Sandbox stopped." not in sandbox.text():
            fail("the sandbox did not say it stopped:\n" + sandbox.text())
    print("OK: the page in chromium; screenshots in " + str(artifacts))


if __name__ == "__main__":
    main()
