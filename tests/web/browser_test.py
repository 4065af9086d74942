#!/usr/bin/python3
"""brenlo-web in a real browser: headless Chromium driven by chromedriver.

Run by web_browser_test with a server already up. It checks the station
list's states, finds the gap where the outage was on the day strip, clicks
an instant on the hour strip and watches the <audio> element play from it,
drags a span and downloads it, and saves a screenshot of a day page. It
prints "span FROM TO" for the download and "ok" at the end; any failed check
ends it with status 1.
"""
import argparse
import os
import re
import shutil
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def browser(download_dir, profile_dir):
    chromium = os.environ.get("BRENLO_CHROMIUM") or shutil.which("chromium")
    driver_path = os.environ.get("BRENLO_CHROMEDRIVER") or shutil.which("chromedriver")
    check(chromium and driver_path, "chromium and chromedriver are needed (apt-get install "
          "chromium chromium-driver)")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--autoplay-policy=no-user-gesture-required",
                 "--window-size=1280,1000", "--user-data-dir=" + profile_dir]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.add_experimental_option("prefs", {
        "download.default_directory": download_dir,
        "download.prompt_for_download": False,
    })
    driver = webdriver.Chrome(service=Service(executable_path=driver_path), options=options)
    driver.execute_cdp_cmd("Page.setDownloadBehavior",
                           {"behavior": "allow", "downloadPath": download_dir})
    driver.set_page_load_timeout(30)
    return driver


def check_states(driver, base, states):
    driver.get(base + "/")
    for pair in states.split(","):
        station, state = pair.split("=")
        cells = driver.find_elements(By.XPATH,
            "//tr[td/a[text()='%s']]/td[contains(@class,'state-cell')]" % station)
        check(len(cells) == 1, "station %s is not listed once" % station)
        badges = [b.text for b in cells[0].find_elements(By.CSS_SELECTOR, ".state")]
        check(state in badges, "station %s shows %s, not %s" % (station, badges, state))
        print("station %s: %s" % (station, " ".join(badges)), flush=True)


def strip_time(strip, x):
    start, end = float(strip.get_attribute("data-start")), float(strip.get_attribute("data-end"))
    left, width = float(strip.get_attribute("data-left")), float(strip.get_attribute("data-width"))
    return start + (x - left) / width * (end - start)


def clock_seconds(text):
    h, m, s = (int(part) for part in text.split(":"))
    return h * 3600 + m * 60 + s


def local_seconds(strip, t):
    """Seconds since local midnight of the instant t (ms), by the page's offsets."""
    minutes = 0
    for pair in strip.get_attribute("data-offsets").split(","):
        at, offset = (float(part) for part in pair.split(":"))
        if t >= at or minutes == 0:
            minutes = offset
    return int((t / 1000 + minutes * 60) % 86400)


def check_gap(driver, base, station, day, gap_from, gap_to):
    driver.get("%s/%s/%s" % (base, station, day))
    strip = driver.find_element(By.CSS_SELECTOR, "svg.strip")
    titles = [t.get_attribute("textContent")
              for t in strip.find_elements(By.CSS_SELECTOR, "rect.gap > title")]
    # A pixel of the day strip is over a minute, so the gap is found by what
    # its title says: it holds the outage's middle and is about as long.
    middle = local_seconds(strip, (gap_from + gap_to) / 2)
    outage = (gap_to - gap_from) / 1000
    holding = []
    for title in titles:
        m = re.match(r"Gap (\d\d:\d\d:\d\d) to (\d\d:\d\d:\d\d)", title)
        if m:
            a, b = clock_seconds(m.group(1)), clock_seconds(m.group(2))
            if a <= middle <= b and b - a <= outage + 10:
                holding.append(title)
    check(holding, "no gap of about %.0f s at the outage on the day strip; gaps: %s"
          % (outage, titles))
    print("day strip gap: %s" % holding[0], flush=True)


def element_centre_x(driver, element):
    box = driver.execute_script("const r = arguments[0].getBoundingClientRect();"
                                "return [r.left, r.width];", element)
    return box[0] + box[1] / 2


def click_to_play(driver, base, station, day, hour, at):
    driver.get("%s/%s/%s?hour=%d" % (base, station, day, hour))
    strip = driver.find_element(By.CSS_SELECTOR, "svg.strip")
    box = driver.execute_script("const r = arguments[0].getBoundingClientRect();"
                                "return [r.left, r.top, r.width, r.height];", strip)
    view = driver.execute_script("return arguments[0].viewBox.baseVal.width;", strip)
    start, end = float(strip.get_attribute("data-start")), float(strip.get_attribute("data-end"))
    left, width = float(strip.get_attribute("data-left")), float(strip.get_attribute("data-width"))
    x = (left + (at - start) / (end - start) * width) / view * box[2]
    y = box[3] * 0.45
    ActionChains(driver).move_to_element_with_offset(strip, x - box[2] / 2, y - box[3] / 2) \
        .click().perform()
    player = driver.find_element(By.ID, "player")
    WebDriverWait(driver, 30).until(
        lambda d: d.execute_script("return arguments[0].currentTime;", player) > 1.0)
    chosen = float(player.get_attribute("data-from"))
    playing = driver.execute_script("return !arguments[0].paused;", player)
    readout = driver.find_element(By.ID, "now-playing").text
    check(playing, "the player is paused")
    # A pixel of the hour strip is a few seconds.
    check(abs(chosen - at) < 15000, "clicked at %d, the player starts at %d" % (at, chosen))
    src = player.get_attribute("src")
    print("playing from %d (asked %d): %s; %s" % (chosen, at, readout, src), flush=True)
    check("Playing from" in readout, "no readout: " + readout)


def drag_and_download(driver, download_dir, at_from, at_to):
    strip = driver.find_element(By.CSS_SELECTOR, "svg.strip")
    box = driver.execute_script("const r = arguments[0].getBoundingClientRect();"
                                "return [r.left, r.top, r.width, r.height];", strip)
    view = driver.execute_script("return arguments[0].viewBox.baseVal.width;", strip)
    start, end = float(strip.get_attribute("data-start")), float(strip.get_attribute("data-end"))
    left, width = float(strip.get_attribute("data-left")), float(strip.get_attribute("data-width"))

    def offset(t):
        return (left + (t - start) / (end - start) * width) / view * box[2] - box[2] / 2

    y = box[3] * 0.45 - box[3] / 2
    ActionChains(driver).move_to_element_with_offset(strip, offset(at_from), y).click_and_hold() \
        .move_to_element_with_offset(strip, offset((at_from + at_to) / 2), y) \
        .move_to_element_with_offset(strip, offset(at_to), y).release().perform()
    span_from = driver.find_element(By.ID, "from").get_attribute("value")
    span_to = driver.find_element(By.ID, "to").get_attribute("value")
    check(span_from and span_to and span_from != span_to, "the drag chose no span")
    driver.execute_script("document.querySelector('#download-form select').value = 'flac';")
    driver.find_element(By.CSS_SELECTOR, "#download-form button").click()

    def downloaded(_):
        names = os.listdir(download_dir)
        done = [n for n in names if n.endswith(".flac")]
        return done and not [n for n in names if n.endswith(".crdownload")]
    WebDriverWait(driver, 60).until(downloaded)
    name = [n for n in os.listdir(download_dir) if n.endswith(".flac")][0]
    print("span %s %s" % (span_from, span_to), flush=True)
    print("downloaded %s" % os.path.join(download_dir, name), flush=True)


def screenshot(driver, base, station, day, path):
    driver.get("%s/%s/%s" % (base, station, day))
    driver.set_window_size(1280, 1000)
    height = driver.execute_script("return document.documentElement.scrollHeight;")
    driver.set_window_size(1280, min(max(height + 120, 700), 2400))
    driver.save_screenshot(path)
    print("screenshot %s" % path, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--states", required=True)
    parser.add_argument("--station", required=True)
    parser.add_argument("--day", required=True)
    parser.add_argument("--hour", type=int, required=True)
    parser.add_argument("--gap", nargs=2, type=float, required=True)
    parser.add_argument("--play", type=float, required=True)
    parser.add_argument("--span", nargs=2, type=float, required=True)
    parser.add_argument("--downloads", required=True)
    parser.add_argument("--screenshot-station", required=True)
    parser.add_argument("--screenshot-day", required=True)
    parser.add_argument("--screenshot", required=True)
    args = parser.parse_args()
    profile = tempfile.mkdtemp(prefix="brenlo-chromium-")
    driver = browser(args.downloads, profile)
    try:
        check_states(driver, args.url, args.states)
        check_gap(driver, args.url, args.station, args.day, *args.gap)
        click_to_play(driver, args.url, args.station, args.day, args.hour, args.play)
        drag_and_download(driver, args.downloads, *args.span)
        screenshot(driver, args.url, args.screenshot_station, args.screenshot_day, args.screenshot)
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
    print("ok", flush=True)


if __name__ == "__main__":
    main()
