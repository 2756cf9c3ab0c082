#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""velmora-server's page in a real browser: headless Chromium through
chromedriver and Selenium, against a velmora-server on loopback.

For each language (chosen through the browser's accepted languages) and with
JavaScript on and off, the page must come up under its own title (no warning
page of the browser in front of it), show the caller's address, and answer its
form: with JavaScript in place through the JSON API, without it through the
form route's result page. The server listens on 127.0.0.1, which the service
never checks (loopback stays a refused target), so every check ends at once as
refused and no traffic leaves loopback; the browser is kept on loopback too.

    server_page_browser_test.py VELMORA_SERVER

Exits 77 (skipped) when Chromium, its driver or Selenium is missing.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def skip(reason):
    print("SKIP: " + reason)
    sys.exit(SKIP)


if len(sys.argv) != 2:
    print(__doc__)
    sys.exit(2)
for program, package in ((CHROMIUM, "chromium"), (CHROMEDRIVER, "chromium-driver")):
    if not os.access(program, os.X_OK):
        skip(program + " is missing (Debian package " + package + ")")
try:
    from selenium import webdriver
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    skip("Selenium is missing for " + sys.executable + " (Debian package python3-selenium)")

# The page's texts that the test looks for, in each language.
TEXTS = {
    "en": {
        "accept": "en-US,en",
        "lang": "en",
        "title": "Velmora port check",
        "failed": "The check could not run",
        "refused": "This service does not connect to this address",
    },
    "zh": {
        "accept": "zh-TW,zh,en-US;q=0.5",
        "lang": "zh-Hant-TW",
        "title": "Velmora 連接埠檢查",
        "failed": "無法檢查",
        "refused": "這項服務不連到這個位址",
    },
}
WAIT = 30
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL: " + what)


class Server:
    """velmora-server on a free port of 127.0.0.1; its log is read all along."""

    def __init__(self, program):
        self.lines = []
        self.port = None
        self.process = subprocess.Popen(
            # Served under the name the browser uses, as behind a real name.
            [program, "--listen", "127.0.0.1:0", "--host", "127.0.0.1"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, text=True)
        self.ready = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()
        if not self.ready.wait(WAIT) or self.port is None:
            self.stop()
            raise RuntimeError("velmora-server did not start:\n" + "".join(self.lines))

    def _read(self):
        for line in self.process.stderr:
            self.lines.append(line)
            found = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
            if found:
                self.port = int(found.group(1))
                self.ready.set()
        self.ready.set()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def browser(language, javascript, profile):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in (
            "--headless=new", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
            "--user-data-dir=" + profile,
            # The browser only ever opens this test's loopback pages: no sandbox
            # (none is possible as root), and nothing of its own on the network:
            # every name fails to resolve, every address but loopback goes to a
            # proxy that is not there, and its background services stay off.
            "--no-sandbox",
            "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
            "--proxy-server=http://127.0.0.1:9", "--proxy-bypass-list=127.0.0.1",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-default-apps", "--disable-domain-reliability", "--no-pings",
            "--disable-client-side-phishing-detection", "--metrics-recording-only",
            # No warning page before a plain-HTTP page: HTTPS-First mode and the
            # automatic upgrades off (the service is plain HTTP behind its proxy).
            "--disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable,"
            "HttpsFirstModeV2ForTypicallySecureUsers,HttpsFirstModeIncognito,"
            "HttpsFirstModeForAdvancedProtectionUsers,OptimizationHints,MediaRouter"):
        options.add_argument(argument)
    prefs = {
        "intl.accept_languages": TEXTS[language]["accept"],
        "https_only_mode_enabled": False,
        "https_first_balanced_mode_enabled": False,
        "https_only_mode_auto_enabled": False,
    }
    if not javascript:
        prefs["profile.managed_default_content_settings.javascript"] = 2
    options.add_experimental_option("prefs", prefs)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)


def result_code(driver):
    boxes = driver.find_elements(By.ID, "result")
    return boxes[0].get_attribute("data-code") if boxes else None


def run_case(base, language, javascript):
    texts = TEXTS[language]
    case = language + (" with" if javascript else " without") + " JavaScript"
    profile = tempfile.mkdtemp(prefix="velmora-browser-")
    driver = browser(language, javascript, profile)
    try:
        driver.set_page_load_timeout(WAIT)
        driver.get(base + "/")
        check(driver.title == texts["title"], case + ": the title is ours, not a warning page's: " + repr(driver.title))
        check(driver.current_url == base + "/", case + ": the page stays on plain HTTP: " + driver.current_url)
        html = driver.find_element(By.TAG_NAME, "html")
        check(html.get_attribute("lang") == texts["lang"], case + ": lang " + repr(html.get_attribute("lang")))
        check(driver.find_element(By.ID, "address").text == "127.0.0.1",
              case + ": the address shown is " + repr(driver.find_element(By.ID, "address").text))
        check(not driver.find_element(By.ID, "result").is_displayed(), case + ": no result before a check")

        port = driver.find_element(By.ID, "port")
        port.clear()
        port.send_keys("8080")
        driver.find_element(By.CSS_SELECTOR, "#check button").click()
        try:
            if javascript:
                WebDriverWait(driver, WAIT).until(lambda d: result_code(d) == "refused-target")
            else:
                WebDriverWait(driver, WAIT).until(
                    lambda d: d.current_url == base + "/check" and result_code(d) == "refused-target")
        except TimeoutException:
            check(False, case + ": no refused-target result; at " + driver.current_url + ": " +
                  driver.page_source[:2000])
            return
        # With JavaScript the page asked the API and stayed where it was; without, the form was posted.
        check(driver.current_url == base + ("/" if javascript else "/check"), case + ": at " + driver.current_url)
        check(driver.title == texts["title"], case + ": result under our title: " + repr(driver.title))
        box = driver.find_element(By.ID, "result")
        check(box.is_displayed() and "bad" in box.get_attribute("class").split(), case + ": the result is shown")
        check(box.find_element(By.TAG_NAME, "h2").text == texts["failed"],
              case + ": heading " + repr(box.find_element(By.TAG_NAME, "h2").text))
        check(texts["refused"] in box.text, case + ": the reason in the page's language: " + repr(box.text))
        check("127.0.0.1" in box.text, case + ": the service's details name the address")
        check(driver.find_element(By.ID, "port").get_attribute("value") == "8080", case + ": the port is kept")

        # The page's own style and script pass its Content-Security-Policy.
        for entry in driver.get_log("browser"):
            message = entry.get("message", "")
            check("Content Security Policy" not in message and "Refused to" not in message,
                  case + ": the browser refused part of the page: " + message)
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


def main():
    server = Server(sys.argv[1])
    try:
        base = "http://127.0.0.1:%d" % server.port
        for language in ("en", "zh"):
            for javascript in (True, False):
                run_case(base, language, javascript)
    finally:
        server.stop()
    log = "".join(server.lines)
    check("result=refused-target" in log, "the server logged the refused checks:\n" + log)
    if failures:
        print("%d failed" % len(failures))
        return 1
    print("all browser checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
